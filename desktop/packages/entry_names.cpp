/*
 * Turns the raw bytes of an entry name into UTF-8, shows a name in a form fit for messages, and
 * judges whether it may become a path on a drive. unsafe_name_reason tests the name as a whole
 * first, then hands each part between slashes to component_reason, and the first reason met is the
 * answer. Counting and quoting work on code points and expect UTF-8, the form entry_name_text
 * returns.
 */
#include "desktop/packages/entry_names.h"

#include <array>

#include <fmt/format.h>

#include "desktop/packages/text.h"
#include "desktop/packages/unicode_text.h"

namespace velmora::package::zip {
namespace {

constexpr std::size_t component_limit = 255;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The stem before the first '.', without trailing blanks, in ASCII upper case.
bool is_device_name(std::string_view component) {
  // Only the part before the first dot counts: "nul .tar.gz" gives the stem "NUL" and is refused
  // like the bare name.
  std::string stem(component.substr(0, component.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (stem == device) return true;
  // Covers COM0 to COM9 and LPT0 to LPT9; "COM10" has five characters and passes.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

std::optional<std::string_view> component_reason(std::string_view component) {
  if (component.empty()) return "empty folder name";
  if (component == "." || component == "..") return "relative component";
  if (component.find_first_of("\"*:<>?\\|") != std::string_view::npos)
    return "character not allowed on the MPC drive";
  if (component.back() == '.' || component.back() == ' ') return "name ends with a dot or a space";
  if (is_device_name(component)) return "reserved device name";
  if (char_count(component) > component_limit) return "name too long";
  return std::nullopt;
}

}  // namespace

std::string entry_name_text(std::string_view raw) {
  return is_valid_utf8(raw) ? std::string(raw) : cp437_to_utf8(raw);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // UTF-8 continuation bytes have the bits 10xxxxxx and are skipped, so "é", the bytes C3 A9,
  // counts once.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (const char32_t c : utf8_code_points(name)) {
    // Each continue here goes on with the loop's next character, past the unprintable test below.
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (unicode_text::is_unprintable(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      append_utf8(out, c);
    }
  }
  return out + "\"";
}

std::optional<std::string_view> unsafe_name_reason(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name.front() == '/' || name.front() == '\\') return "absolute path";
  if (name.size() > 1 && name[1] == ':') return "drive letter";
  if (name.find('\\') != std::string_view::npos) return "backslash";
  for (const char32_t c : utf8_code_points(name))
    if (is_control(c)) return "control character";
  while (name.ends_with('/')) name.remove_suffix(1);
  // Trailing slashes are gone by now, so "a/b/" is judged as "a" and "b", while "a//b" still
  // yields an empty part and is refused.
  for (std::size_t begin = 0;;) {
    const std::size_t slash = name.find('/', begin);
    const auto component = name.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin);
    if (const auto reason = component_reason(component)) return reason;
    if (slash == std::string_view::npos) return std::nullopt;
    begin = slash + 1;
  }
}

}  // namespace velmora::package::zip
