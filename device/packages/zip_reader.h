// The device's own zip reader: the central directory (zip64 included), a
// check of each entry's local header against it, and stored or deflated
// entries unpacked into a file or into memory with size and CRC-32 checked.
// zlib is not linked: it is loaded by name the first time an entry is read,
// so a device without it still reads stored entries.
//
// Every number in a zip is outside input: offsets and sizes are range-checked
// against the file before they are used, and no declared size decides how
// much memory is taken.
//
// Failures are false plus one text, set only on failure:
//   open:   "cannot open <path>", "not a zip file (too small)", "read error",
//           "not a zip file (no end record)", "zip64 locator missing",
//           "bad zip64 end record", "corrupt zip directory",
//           "zip directory too large", "cannot read zip directory",
//           "corrupt zip directory entry", "corrupt zip directory entry <name>"
//   local header: "bad local header for <name>", "zip headers disagree about <name>",
//           "truncated entry <name>", "corrupt zip directory entry <name>"
//   reads:  "cannot create <path>", "encrypted entry <name>",
//           "unsupported compression <method> in <name>", "seek error", "cancelled",
//           "read error in <name>", "write error or size mismatch in <name>",
//           "zlib (libz.so.1) is not available on this device", "inflateInit failed",
//           "corrupt data in <name> (zlib <code>)", "truncated data in <name>",
//           "size mismatch in <name>", "checksum (CRC) mismatch in <name>",
//           "write error <path>", "<name> is too large"
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

// One central-directory entry. Sizes, CRC and offset always come from the
// central directory (zip64 values where the 32-bit fields say so); the local
// header's copies are never used.
struct ZipEntry {
    std::string name;                    // bytes as stored, no character-set conversion
    std::uint16_t method = 0;            // 0 stored, 8 deflated
    std::uint16_t flags = 0;             // only bit 0 (encrypted) is looked at
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;              // uncompressed
    std::uint64_t localHeaderOffset = 0;
    std::uint32_t externalAttributes = 0;  // upper 16 bits: Unix mode when made on Unix
    // Where the next entry's local header (by offset) or the directory
    // begins: this entry's header and data end there at the latest.
    std::uint64_t spanLimit = UINT64_MAX;
};

// One open zip. Opened once, then read any number of times in any order;
// entries are addressed through `entries` (callers may keep indices into it).
// A reader belongs to one thread at a time.
class ZipReader {
public:
    ZipReader() = default;
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Reads the directory into `entries`: every header the directory holds,
    // exactly as many as the end record counts, with no two entries' local
    // headers and data overlapping each other or the directory. After a
    // failure the reader holds what it read so far and is to be discarded.
    bool open(const std::string& path, std::string& error);

    // Checks the entry's local header against the directory (name, method,
    // encryption bit, and that its data ends before the next entry) and gives
    // the offset of its data.
    bool dataOffset(const ZipEntry& entry, std::uint64_t& offset, std::string& error);

    // Writes the entry into `destination` (created or truncated), 64 KiB at a
    // time, checking the flag before each chunk. True when the file was
    // written and its size and CRC match. A failure leaves the partly written
    // file for the caller to discard.
    bool extractTo(const ZipEntry& entry, const std::string& destination, std::string& error,
                   const std::atomic<bool>* cancel = nullptr);

    // The whole entry into `bytes` (emptied first), refused before any data
    // is read when its size is above `limit`. True when size and CRC match;
    // `bytes` may hold a part after a failure.
    bool readEntry(const ZipEntry& entry, std::string& bytes, std::string& error, std::uint64_t limit);

    int file = -1;           // the zip, read-only; closed by the destructor
    std::uint64_t size = 0;  // file size at open time
    std::vector<ZipEntry> entries;  // in directory order
};

// Loads zlib once per process (every later call returns at once). Without it
// stored entries still work and deflated ones are refused; the loader's
// failure is logged once.
void loadZlib();
// Fills the CRC-32 table used when zlib is not there, once per process.
void crc32Table();

}  // namespace vorn
