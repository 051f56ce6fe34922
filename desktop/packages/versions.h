// The desktop's one ordering of version texts (1.2.10, v1.2, 1.2.0-beta,
// 1.2+build5, ...), without a full semantic-version parser.
#pragma once

#include <compare>
#include <string_view>

namespace velmora {

// less: a is older than b; greater: a is newer. Any text is accepted.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace velmora
