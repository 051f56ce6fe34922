// How the names of zip entries are read and judged: the raw bytes as text,
// the quoted form of refusal messages and the strict name rules of a package
// written onto a drive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::package::zip {

// Code page 437 decoded to UTF-8; every byte maps to one character.
std::string cp437_to_utf8(std::string_view raw);

// The raw name as UTF-8 when it is valid UTF-8, else read as code page 437.
std::string entry_name_text(std::string_view raw);

// The number of code points of valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The name between double quotes: '"' and '\' escaped with a backslash,
// tab, CR, LF and NUL as \t \r \n \0, other characters that cannot be
// printed (controls, format characters, line and paragraph separators,
// unassigned code points) as \u{hex}.
std::string quoted_name(std::string_view name);

// Why the whole name may not be written onto an MPC drive ("absolute path",
// "backslash", "name too long", ...), or none when it may.
std::optional<std::string_view> unsafe_name_reason(std::string_view name);

}  // namespace velmora::package::zip
