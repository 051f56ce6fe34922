// What a device (or anything answering on its address) sends the desktop:
// the hello record, any answer with any status, the session answer and a
// point from a pairing answer. Nothing crashes, no message carries control
// characters, and what is accepted keeps its rules. Answers read before a
// signature can be checked are held to their small depth, signed ones to
// theirs: a value accepted is never nested deeper, and the bracket count
// agrees with the parser's tree.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/link/answers.h"
#include "desktop/link/crypto.h"
#include "desktop/link/spake2.h"
#include "fuzz/check.h"

using namespace velmora;
using namespace velmora::vornapi;

namespace {

bool clean(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // U+0080..U+009F are C2 80..C2 9F in UTF-8.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// Levels of arrays and objects in a parsed value (bounded: only values the
// depth check let through are measured).
std::size_t depth_of(const nlohmann::ordered_json& value) {
  std::size_t deepest = 0;
  if (value.is_array() || value.is_object()) {
    for (const auto& member : value) deepest = std::max(deepest, depth_of(member));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned status = (static_cast<unsigned>(data[0]) << 8 | data[1]) % 600u;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Ipv4 address{192, 168, 1, 20};

  Answer answer{static_cast<std::uint16_t>(status), std::string(body), sign_header_text(body), (data[0] & 1) != 0};
  fuzz::check(answer.sign.empty() || answer.sign == body);
  for (const std::size_t depth : {unsigned_answer_depth, signed_answer_depth}) {
    const bool within = nesting_within(body, depth);
    auto bounded = answer_error(answer, address, depth);
    if (bounded) {
      fuzz::check(within);
      fuzz::check(depth_of(*bounded) <= depth);
    }
    if (within && status >= 200 && status <= 299) {
      // Within the depth the bound changes nothing: the parser alone decides.
      fuzz::check(bounded.has_value() == !nlohmann::ordered_json::parse(body, nullptr, false).is_discarded());
    }
  }
  auto value = answer_error(answer, address, unsigned_answer_depth);
  if (value) {
    fuzz::check(status >= 200 && status <= 299);
    if (const auto hello = read_hello(*value, body)) {
      fuzz::check(value->is_object() || value->is_array());
      fuzz::check(clean_device_text(hello->name, 500).size() <= 500 * 4);
    }
    const std::string key(64, 'a');
    if (const auto opened = read_session_answer(*value, key, std::string(32, 'b'))) {
      fuzz::check(is_lower_hex(opened->id, 32) && is_lower_hex(opened->key, 64));
    }
  } else {
    fuzz::check(clean(value.error().message));
    fuzz::check(value.error().message.size() <= 600 * 4);
  }

  const std::string_view hex = body.substr(0, 64);
  if (const auto point = point_from_hex(hex)) fuzz::check(hex_lower(*point) == hex);
  const auto summary = request_summary(nlohmann::json::parse(body, nullptr, false));
  fuzz::check(clean(summary.id) && clean(summary.version) && clean(summary.folder) && clean(summary.drive));
  return 0;
}
