// plugin.json as GitHub's contents API sends it: the input is either the
// file's bytes (sent in base64, the usual road) or a whole answer. What is
// shown holds only the known keys, with plain values and texts of at most
// 500 characters.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "desktop/github/repo_survey.h"
#include "fuzz/check.h"

using namespace velmora::github;

namespace {

std::size_t code_points(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  nlohmann::json answer;
  if (data[0] & 1) {
    answer = nlohmann::json::parse(rest, nullptr, false);
    if (answer.is_discarded()) return 0;
  } else {
    std::string packed(sodium_base64_encoded_len(rest.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(packed.data(), packed.size(), reinterpret_cast<const unsigned char*>(rest.data()), rest.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    packed.pop_back();
    // GitHub breaks the text into lines; a blank anywhere must not matter.
    for (std::size_t at = (data[0] >> 1) + 1; at < packed.size(); at += (data[0] >> 1) + 61) packed.insert(at, "\n");
    answer = {{"encoding", "base64"}, {"content", packed}};
  }
  const auto shown = inspect::read_contents(answer);
  if (!shown) return 0;
  fuzz::check(shown->is_object());
  std::size_t last = 0;
  for (const auto& [key, value] : shown->items()) {
    const auto* place = std::find(std::begin(inspect::plugin_json_keys), std::end(inspect::plugin_json_keys), key);
    fuzz::check(place != std::end(inspect::plugin_json_keys));
    const auto index = static_cast<std::size_t>(place - std::begin(inspect::plugin_json_keys)) + 1;
    fuzz::check(index > last);
    last = index;
    fuzz::check(value.is_string() || value.is_boolean() || value.is_number());
    if (value.is_string()) fuzz::check(code_points(value.get<std::string>()) <= 500);
  }
  if (!(data[0] & 1)) fuzz::check(rest.size() <= inspect::max_plugin_json_bytes);
  return 0;
}
