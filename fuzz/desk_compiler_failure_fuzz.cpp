// Compiler output of any bytes: the failure text is never empty and carries
// its exit code and phase, and a cut line is a bounded prefix.
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/github/build/compiler_args.h"
#include "fuzz/check.h"

using namespace velmora::github::build;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string cut = cut_line(text);
  if (text.size() <= max_line_bytes) {
    fuzz::check(cut == text);
  } else {
    fuzz::check(cut.size() <= max_line_bytes + 3 && cut.ends_with("\u2026"));
    fuzz::check(text.starts_with(std::string_view(cut).substr(0, cut.size() - 3)));
  }
  const velmora::Error error = compiler_failure("compile_arm32", "the compiler", {std::string(text), 1});
  fuzz::check(error.code == velmora::ErrorCode::Build && !error.message.empty());
  fuzz::check(error.params && error.params->at("exitCode") == "1" && error.params->at("phase") == "compile_arm32");
  return 0;
}
