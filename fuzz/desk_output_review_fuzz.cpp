// What the compiler writes: any dependency file gives clean paths, and any
// emitted code is judged without a crash; a found construct is one of the
// names the review words.
#include <cstdint>
#include <string_view>

#include "desktop/github/review.h"
#include "fuzz/check.h"

using namespace velmora::github::review;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& path : dependency_list(text)) fuzz::check(!path.empty());
  if (const auto found = scan_emitted(text)) {
    fuzz::check(!found->empty());
    fuzz::check(found->starts_with(".") || found->starts_with("a ") || found->starts_with("llvm") ||
                found->starts_with("inline assembly") || *found == "linker-options");
  }
  return 0;
}
