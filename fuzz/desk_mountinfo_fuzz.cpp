// mountinfo lines as the drive list reads them: any bytes give an entry or
// none, and an entry's mount point is an absolute path.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/drives/linux_volumes.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  namespace lv = velmora::drives::linux_volumes;
  if (const auto entry = lv::parse_mountinfo_line(line)) {
    require(!entry->mount_point.empty() && entry->mount_point.front() == '/');
    require(entry->mount_point.size() <= size);
  }
  require(lv::decode_octal_escapes(line).size() <= size);
  require(lv::decode_hex_escapes(line).size() <= size);
  return 0;
}
