// settings.json as any text: the text reader never takes more than the value
// reader would, and an accepted record written back reads as itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/commands/settings.h"

using velmora::commands::Settings;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = Settings::read_json(text);
  if (!read) return 0;
  // What the text reader accepts is one JSON value the value reader accepts alike.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  require(!value.is_discarded());
  const auto from_value = Settings::from_value(value);
  require(from_value && *from_value == *read);
  const auto again = Settings::read_json(read->file_text());
  require(again && *again == *read);
  const auto answer = Settings::read_json(read->to_json());
  require(answer && *answer == *read);
  return 0;
}
