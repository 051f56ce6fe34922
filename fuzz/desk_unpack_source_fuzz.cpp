// Source tarballs of any bytes: unpacking ends with a summary or an Error,
// and nothing but plain files and folders appears, only inside the
// destination.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/github/archive.h"
#include "fuzz/check.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once per process and shared by all inputs. mkdtemp writes the final name over the X's in
  // pattern, so the path is built only after that call.
  static const fs::path scratch = [] {
    std::string pattern = (fs::temp_directory_path() / "velmora-unpack-fuzz-XXXXXX").string();
    fuzz::check(::mkdtemp(pattern.data()) != nullptr);
    return fs::path(pattern);
  }();
  const fs::path archive = scratch / "in.tar.gz";
  const fs::path destination = scratch / "out";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  velmora::github::archive::UnpackLimits limits = velmora::github::archive::source_limits;
  limits.max_total_bytes = 8 << 20;
  limits.max_file_bytes = 4 << 20;
  const auto result = velmora::github::archive::unpack_tarball(archive, destination, limits, {});
  if (result) fuzz::check(result->notes.size() <= velmora::github::archive::max_skip_notes);
  // The walk also runs after a refusal, so whatever a failed unpack leaves behind obeys the same
  // rules. It starts at scratch, not at destination, to see entries written beside "out".
  for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
    // symlink_status looks at the link itself; status would follow it and let a link to a plain
    // file pass.
    const auto status = entry.symlink_status();
    fuzz::check(fs::is_regular_file(status) || fs::is_directory(status));
    const auto relative = fs::relative(entry.path(), scratch).generic_string();
    fuzz::check(relative == "in.tar.gz" || relative == "out" || relative.starts_with("out/"));
  }
  // The next input must find no destination left over from this one.
  fs::remove_all(destination);
  return 0;
}
