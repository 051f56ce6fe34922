// The update check's readers of outside text: version texts and the
// remembered state of update-check.json.
#include <nlohmann/json.hpp>

#include "desktop/base/package_facts.h"
#include "desktop/catalog/update_check.h"

namespace velmora::update {

// Reads in one pass: `part` is the number being filled, `digits` its length so far. "1.20.3" gives
// {1, 20, 3}. Leading zeros are taken, so "01.2.3" equals "1.2.3".
std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text) {
  std::array<std::uint32_t, 3> out{};
  std::size_t part = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      // Refuses an empty part, and a third dot before it could index past the array.
      if (digits == 0 || ++part > 2) return std::nullopt;
      digits = 0;
      continue;
    }
    if (c < '0' || c > '9' || ++digits > 5) return std::nullopt;
    out[part] = out[part] * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // "1.2" ends with part 1, "1.2." with no digits; both fail.
  if (part != 2 || digits == 0) return std::nullopt;
  return out;
}

std::optional<std::string> newer_version(std::string_view text) {
  const auto version = parse_version(text);
  const auto own = parse_version(main::kVersion);
  // Arrays compare number by number, so 1.10.0 is above 1.9.0, which a text comparison would deny.
  if (!version || !own || *version <= *own) return std::nullopt;
  return std::string(text);
}

Memory read_memory(std::string_view text) {
  Memory memory;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return {};
  for (const auto& [key, v] : value.items()) {
    if (key == "day" || key == "counted") {
      // One member of a wrong type discards those already read too.
      if (!v.is_string()) return {};
      (key == "day" ? memory.day : memory.counted) = v.get<std::string>();
    } else if (key == "latest") {
      if (v.is_string()) {
        memory.latest = v.get<std::string>();
      } else if (!v.is_null()) {
        return {};
      }
    }
  }
  return memory;
}

std::string memory_text(const Memory& memory) {
  nlohmann::ordered_json out;
  // ordered_json keeps the members in the order written here.
  out["day"] = memory.day;
  out["latest"] = memory.latest ? nlohmann::ordered_json(*memory.latest) : nlohmann::ordered_json(nullptr);
  out["counted"] = memory.counted;
  return ordered_json_text(out);
}

}  // namespace velmora::update
