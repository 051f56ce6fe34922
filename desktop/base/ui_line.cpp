/*
 * Takes a level word and a line of text and writes them to the log under the ui target. The word
 * is looked up in a fixed table, and the text is decoded one character at a time, blanked of
 * control characters, capped in length and encoded again. Because clean_ui_text writes code points
 * it has decoded itself, malformed bytes come out as U+FFFD.
 */
#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/utf8.h"

namespace velmora::logging {
namespace {

constexpr std::size_t kMaxCharacters = 2000;

// One UTF-8 character at `i`: its code point and length. A byte that does
// not start a valid sequence counts as one character, U+FFFD.
std::pair<char32_t, std::size_t> next_character(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  // A stray continuation byte, 0x80 to 0xbf, gets length 0 and is refused on the next line.
  std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (length == 0 || c > 0xf4 || i + length > s.size()) return {0xfffd, 1};
  // The shift leaves the lead byte's payload bits: 0x1f for length 2, 0x0f for 3, 0x07 for 4.
  char32_t cp = c & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0xfffd, 1};
  return {cp, length};
}

}  // namespace

std::string clean_ui_text(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxCharacters * 4));
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, length] = next_character(text, i);
    i += length;
    // Checked after a character was read, so a text of exactly 2000 characters stays whole and
    // only a 2001st brings the ellipsis.
    if (count == kMaxCharacters) {
      out += "\u2026";
      break;
    }
    ++count;
    bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
    append_utf8(out, control ? U' ' : cp);
  }
  return out;
}

Result<void> ui_line(std::string_view level_word, std::string_view text) {
  static constexpr std::pair<std::string_view, Level> levels[] = {
      {"error", Level::Error}, {"warn", Level::Warn}, {"info", Level::Info}, {"debug", Level::Debug}};
  for (auto [word, level] : levels) {
    if (word == level_word) {
      // A known level that is switched off still counts as success, and the text is then not
      // cleaned at all.
      if (enabled(level, targets::ui)) write(level, targets::ui, clean_ui_text(text));
      return {};
    }
  }
  return std::unexpected(Error(ErrorCode::InvalidInput, fmt::format("unknown log level \"{}\"", level_word)));
}

}  // namespace velmora::logging
