// The version ordering on any texts: the input holds three texts split at
// NUL bytes; the ordering is reflexive, antisymmetric and transitive.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/packages/versions.h"

using velmora::compare_versions;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view texts[3];
  for (auto& text : texts) {
    const std::size_t split = rest.find('\0');
    text = rest.substr(0, split);
    rest = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
  }
  const auto& [a, b, c] = texts;
  require(compare_versions(a, a) == 0);
  const auto ab = compare_versions(a, b);
  require(compare_versions(b, a) == (0 <=> ab));
  const auto bc = compare_versions(b, c);
  const auto ac = compare_versions(a, c);
  if (ab <= 0 && bc <= 0) require(ac <= 0);
  if (ab >= 0 && bc >= 0) require(ac >= 0);
  if (ab == 0) require(ac == bc);
  return 0;
}
