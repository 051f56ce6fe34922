// A built plugin folder whose libraries, TUI.json and Q-Links.json hold any
// bytes: the check reads them all and ends with a report, never a crash.
#include <stdlib.h>

#include <cstdlib>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "desktop/github/elf_check.h"
#include "fuzz/check.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path folder = [] {
    // Memory-backed when it can be: every run writes four files.
    std::error_code error;
    const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "velmora-built-plugin-fuzz-XXXXXX").string();
    fuzz::check(::mkdtemp(pattern.data()) != nullptr);
    static const fs::path scratch = pattern;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch, ignored);
    });
    const fs::path out = scratch / "Maker - VST - Synth";
    fs::create_directories(out / "VST");
    fs::create_directories(out / "Plugin Skins");
    return out;
  }();
  static const nlohmann::json plugin = {
      {"name", "Synth"}, {"manufacturer", "Maker"}, {"version", "1.0.0"}, {"kind", "effect"}, {"uid", "AcWb"},
      {"numInputs", 2},  {"numOutputs", 2},         {"file32", "VST/a.so"}, {"file64", "VST/b.so"}};
  static const std::set<std::string> codes = {"format_not_vst2",  "version_format",      "library_no_sections",
                                              "library_dynamic_lib", "library_new_glibc", "tui_tab_without_name",
                                              "qlinks_tab_count", "content_large"};

  FuzzedDataProvider input(data, size);
  write(folder / "Plugin Skins/TUI.json", input.ConsumeRandomLengthString(1 << 16));
  write(folder / "Plugin Skins/Q-Links.json", input.ConsumeRandomLengthString(1 << 16));
  const std::string library = input.ConsumeRemainingBytesAsString();
  // The same bytes under both keys: one row reads them as it expects 32-bit, the other 64-bit.
  write(folder / "VST/a.so", library);
  write(folder / "VST/b.so", library);

  const auto report = velmora::github::elf::check_built_plugin(folder, plugin);
  for (const auto& error : report.errors) fuzz::check(!error.empty());
  for (const auto& warning : report.warnings) {
    fuzz::check(codes.contains(warning.code));
    fuzz::check(warning.params.is_object());
  }
  return 0;
}
