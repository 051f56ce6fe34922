// The few Unicode services the package, GitHub and drive code need, behind
// one interface: ICU on Linux, the system's own tables on Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::unicode_text {

// Full lower case in the root (invariant) locale, not case folding: "ß"
// stays "ß". ASCII text never leaves this library. Ill-formed UTF-8 becomes
// U+FFFD, one per bad sequence.
std::string lower(std::string_view text);

// A code point that cannot be shown as itself: a control, a format
// character, a line or paragraph separator, or one not assigned.
bool is_unprintable(char32_t c);

// A domain's ASCII form by UTS #46 as the URL Standard asks for it:
// non-transitional, bidi and joiner checks on, hyphen and length checks
// off, STD3 rules off. None when the name is not a valid domain.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace velmora::unicode_text
