// Feeds any bytes to the mount table parser: mount points come from drive
// labels, which anyone who formats a stick chooses. Every drive must sit at a
// drive mount point, carry its base name and a whole problem pair, and the
// list must be in drive order; decoding never makes a field longer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "device/core/paths.h"
#include "device/packages/drives.h"
#include "fuzz/check.h"

namespace {

using fuzz::check;

bool driveMountPoint(const std::string& mount) {
    if (mount == "/storage" || mount == "/sdcard" || mount == "/nvme") return true;
    if (mount.rfind("/media/", 0) != 0) return false;
    const std::string part = mount.substr(7);
    return !part.empty() && part.find('/') == std::string::npos;
}

bool knownProblem(const vorn::Drive& d) {
    static constexpr std::string_view pairs[][2] = {{"read_only", "read-only"},
                                                    {"factory_content", "factory content"},
                                                    {"system_storage", "MPC system storage"}};
    for (const auto& pair : pairs) {
        if (d.problemCode == pair[0] && d.problem == pair[1]) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string decoded = vorn::unescapeMountField(text);
    check(decoded.size() <= text.size());
    if (text.find('\\') == std::string_view::npos) check(decoded == text);

    const std::vector<vorn::Drive> drives = vorn::parseMounts(text);
    for (std::size_t i = 0; i < drives.size(); ++i) {
        const vorn::Drive& d = drives[i];
        check(driveMountPoint(d.mount));
        check(d.name == vorn::baseName(d.mount));
        check(!d.name.empty());
        check(d.problem.empty() == d.problemCode.empty());
        check(d.problem.empty() || knownProblem(d));
        check(!d.readOnly || d.problemCode == "read_only");
        check(!d.system || !d.problem.empty());
        check(!d.preferred || d.internal);
        check(d.free == 0 && d.total == 0);
        check(d.fsType.find(' ') == std::string::npos && d.fsType.find('\n') == std::string::npos);
        if (i > 0) check(!vorn::driveBefore(d, drives[i - 1]));
    }
    return 0;
}
