// How deep a JSON text nests, read before a parser builds a tree for it: a
// text from outside can nest deep enough that the tree alone costs far more
// than the text.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora {

// Whether the arrays and objects of a JSON text nest at most `max_depth`
// deep (brackets inside strings do not count). One pass, no allocation;
// the text need not be valid JSON.
inline bool nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace velmora
