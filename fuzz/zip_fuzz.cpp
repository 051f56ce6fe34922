// Feeds any bytes to the zip reader and the package rules as a zip file:
// packages arrive by download and upload from anywhere. The reader opens the
// bytes from memory through a memfd; the first 64 entries, selected by the
// rules or not, are read with a 1 MiB limit. A read may fail, but must never
// give more bytes than the entry declares or than the limit allows, and the
// rules' layout must stay inside the directory and the unpacked-size bound.
// An opened zip never has entries whose local header and data overlap.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/core/system_paths.h"
#include "device/packages/package_checks.h"
#include "device/packages/zip_reader.h"
#include "fuzz/check.h"

namespace {

using fuzz::check;

constexpr std::uint64_t kReadLimit = 1048576;
// Enough entries to reach every path; more only slow the run down.
constexpr std::size_t kMaxReads = 64;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader logs once when zlib is missing; keep that out of /tmp.
    vorn::SystemPaths::setLogFolder("/dev/null/velmora");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("zip_fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    if (written == size) {
        vorn::ZipReader reader;
        std::string error;
        if (reader.open("/proc/self/fd/" + std::to_string(fd), error)) {
            check(error.empty());
            // No entry's local header and data may reach the next one's header.
            std::vector<const vorn::ZipEntry*> byOffset;
            for (const vorn::ZipEntry& entry : reader.entries) byOffset.push_back(&entry);
            std::sort(byOffset.begin(), byOffset.end(), [](const vorn::ZipEntry* a, const vorn::ZipEntry* b) {
                return a->localHeaderOffset < b->localHeaderOffset;
            });
            for (std::size_t i = 0; i + 1 < byOffset.size(); ++i) {
                const vorn::ZipEntry& a = *byOffset[i];
                check(a.localHeaderOffset + 30 + a.name.size() + a.compressedSize <= byOffset[i + 1]->localHeaderOffset);
            }
            vorn::PackageLayout layout;
            const bool passed = vorn::checkPackageZip(reader.entries, layout, error);
            check(passed == error.empty());
            if (passed) {
                check(layout.unpackedSize <= vorn::kMaxUnpackedSize);
                check(layout.folderName.empty() == layout.folderPath.empty());
                for (const std::uint64_t index : layout.entries) check(index < reader.entries.size());
            }
            vorn::PackageIdentity identity;
            std::string layoutError;
            if (vorn::readPackageLayout(reader, layout, identity, layoutError)) check(!identity.folder.empty());
            std::size_t reads = 0;
            for (const vorn::ZipEntry& entry : reader.entries) {
                if (++reads > kMaxReads) break;
                std::string bytes;
                std::string readError;
                if (reader.readEntry(entry, bytes, readError, kReadLimit)) {
                    std::uint64_t data = 0;
                    check(reader.dataOffset(entry, data, readError) && data + entry.compressedSize <= entry.spanLimit);
                    check(bytes.size() == entry.size);
                    check(bytes.size() <= kReadLimit);
                } else {
                    check(!readError.empty());
                    check(bytes.size() <= entry.size && bytes.size() <= kReadLimit);
                }
            }
        } else {
            check(!error.empty());
        }
    }
    ::close(fd);
    return 0;
}
