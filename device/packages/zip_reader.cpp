#include "device/packages/zip_reader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "device/core/fault_hook.h"
#include "device/core/files.h"
#include "device/core/log.h"
#include "device/core/system_paths.h"
#include "device/core/text.h"
#include "device/packages/zlib_api.h"

namespace vorn {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kLargestTail = kEndRecordSize + 65535;  // end record plus the largest comment
constexpr std::uint64_t kLocatorSize = 20;
constexpr std::uint64_t kZip64EndRead = 56;
constexpr std::uint64_t kCentralHeaderSize = 46;
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint64_t kMostEntries = 200000;
constexpr std::uint64_t kLargestDirectory = 32u << 20;
constexpr std::size_t kChunk = 65536;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t u64(const unsigned char* p) {
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Exactly `length` bytes at `offset`, or false (a short read counts as a failure).
bool readAt(int fd, std::uint64_t offset, void* into, std::size_t length) {
    auto* out = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const unsigned char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t put = injectedFault("write") ? -1 : ::write(fd, bytes, length);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

// zlib, once per process; read-only afterwards.
struct Zlib {
    zlib::InflateInit2Fn inflateInit2 = nullptr;
    zlib::InflateFn inflate = nullptr;
    zlib::InflateEndFn inflateEnd = nullptr;
    zlib::Crc32Fn crc32 = nullptr;
    bool available = false;
};

Zlib zlibEntries;
std::once_flag zlibOnce;

std::uint32_t crcTable[256];
std::once_flag crcOnce;

std::uint32_t crcUpdate(std::uint32_t crc, const unsigned char* bytes, std::size_t length) {
    if (zlibEntries.available) {
        return static_cast<std::uint32_t>(zlibEntries.crc32(crc, bytes, static_cast<unsigned int>(length)));
    }
    crc32Table();
    crc = ~crc;
    for (std::size_t i = 0; i < length; ++i) crc = crcTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Where the entry's bytes go: a file or a text, with the running size and CRC.
class Sink {
public:
    Sink(const ZipEntry& entry, int fd, std::string* text) : entry_(entry), fd_(fd), text_(text) {}

    bool put(const unsigned char* bytes, std::size_t length, std::string& error) {
        total_ += length;
        if (total_ > entry_.size) {
            error = "write error or size mismatch in " + entry_.name;
            return false;
        }
        crc_ = crcUpdate(crc_, bytes, length);
        if (text_) {
            text_->append(reinterpret_cast<const char*>(bytes), length);
        } else if (!writeAll(fd_, bytes, length)) {
            error = "write error or size mismatch in " + entry_.name;
            return false;
        }
        return true;
    }

    bool finish(std::string& error) const {
        if (total_ != entry_.size) {
            error = "size mismatch in " + entry_.name;
            return false;
        }
        if (crc_ != entry_.crc32) {
            error = "checksum (CRC) mismatch in " + entry_.name;
            return false;
        }
        return true;
    }

private:
    const ZipEntry& entry_;
    int fd_;
    std::string* text_;
    std::uint64_t total_ = 0;
    std::uint32_t crc_ = 0;
};

// Sorted by local header offset, each entry's header and data must end
// before the next entry's header begins, and the last one before the
// directory. Overlapping entries are how a few kilobytes of deflate data are
// made to unpack again and again under other names, and how readers that go
// by local headers are shown other files than the directory lists. The local
// header is at least 30 bytes plus the name, which must match the directory's;
// its extra field is checked against the limit when the entry is read.
bool limitSpans(std::vector<ZipEntry>& entries, std::uint64_t directoryOffset, std::string& error) {
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) order.emplace_back(entries[i].localHeaderOffset, i);
    std::sort(order.begin(), order.end());
    for (std::size_t k = 0; k < order.size(); ++k) {
        ZipEntry& entry = entries[order[k].second];
        const std::uint64_t limit = k + 1 < order.size() ? order[k + 1].first : directoryOffset;
        // Offset and compressed size are each at most the file size: no wrap.
        if (entry.localHeaderOffset + kLocalHeaderSize + entry.name.size() + entry.compressedSize > limit) {
            error = "corrupt zip directory entry " + entry.name;
            return false;
        }
        entry.spanLimit = limit;
    }
    return true;
}

bool cancelled(const std::atomic<bool>* cancel, std::string& error) {
    if (cancel && cancel->load()) {
        error = "cancelled";
        return true;
    }
    return false;
}

}  // namespace

void crc32Table() {
    std::call_once(crcOnce, [] {
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            crcTable[n] = c;
        }
    });
}

void loadZlib() {
    std::call_once(zlibOnce, [] {
        void* library = ::dlopen(SystemPaths::zlibLibrary().c_str(), RTLD_NOW);
        if (!library) {
            const char* reason = ::dlerror();
            log("libz.so.1 not available: %s", reason ? reason : "unknown error");
            return;
        }
        // Kept loaded for the life of the process.
        Zlib z;
        z.inflateInit2 = reinterpret_cast<zlib::InflateInit2Fn>(::dlsym(library, "inflateInit2_"));
        z.inflate = reinterpret_cast<zlib::InflateFn>(::dlsym(library, "inflate"));
        z.inflateEnd = reinterpret_cast<zlib::InflateEndFn>(::dlsym(library, "inflateEnd"));
        z.crc32 = reinterpret_cast<zlib::Crc32Fn>(::dlsym(library, "crc32"));
        z.available = z.inflateInit2 && z.inflate && z.inflateEnd && z.crc32;
        if (z.available) zlibEntries = z;
    });
}

ZipReader::~ZipReader() {
    if (file >= 0) ::close(file);
}

bool ZipReader::open(const std::string& path, std::string& error) {
    // A reader opened again starts afresh rather than keeping the old file open.
    if (file >= 0) ::close(file);
    entries.clear();
    size = 0;
    file = openRegularFile(path);
    if (file < 0) {
        error = "cannot open " + path;
        return false;
    }
    size = fileSize(path);
    if (size < kEndRecordSize) {
        error = "not a zip file (too small)";
        return false;
    }

    const std::uint64_t tailLength = std::min(size, kLargestTail);
    const std::uint64_t tailStart = size - tailLength;
    std::vector<unsigned char> tail(tailLength);
    if (!readAt(file, tailStart, tail.data(), tail.size())) {
        error = "read error";
        return false;
    }

    // The end record nearest the end of the file wins.
    std::uint64_t end = tailLength - kEndRecordSize;
    for (;;) {
        if (u32(&tail[end]) == kEndSignature) break;
        if (end == 0) {
            error = "not a zip file (no end record)";
            return false;
        }
        --end;
    }
    const unsigned char* record = &tail[end];
    std::uint64_t count = u16(record + 10);
    // A single-disk zip counts its entries twice; readers that take the
    // other count would see other files.
    if (u16(record + 8) != count) {
        error = "corrupt zip directory";
        return false;
    }
    std::uint64_t directorySize = u32(record + 12);
    std::uint64_t directoryOffset = u32(record + 16);

    // Other readers take the zip64 records whenever a locator is there, some
    // finding the record where the locator points, some right before the
    // locator: that must be the same record, and the plain end record must
    // tell the same directory.
    const bool marked = directorySize == 0xFFFFFFFFu || directoryOffset == 0xFFFFFFFFu || count == 0xFFFF;
    const bool located = end >= kLocatorSize && u32(&tail[end - kLocatorSize]) == kZip64LocatorSignature;
    if (marked && !located) {
        error = "zip64 locator missing";
        return false;
    }
    if (located) {
        const std::uint64_t zip64End = u64(&tail[end - kLocatorSize + 8]);
        const std::uint64_t locatorAt = tailStart + end - kLocatorSize;
        unsigned char zip64[kZip64EndRead];
        if (zip64End > size || size - zip64End < kZip64EndRead || zip64End + kZip64EndRead != locatorAt ||
            !readAt(file, zip64End, zip64, sizeof zip64) || u32(zip64) != kZip64EndSignature) {
            error = "bad zip64 end record";
            return false;
        }
        const std::uint64_t count64 = u64(zip64 + 32);
        const std::uint64_t size64 = u64(zip64 + 40);
        const std::uint64_t offset64 = u64(zip64 + 48);
        // A plain value other than its zip64 marker must be the zip64 value.
        if (count64 > kMostEntries || u64(zip64 + 24) != count64 || (count != 0xFFFF && count != count64) ||
            (directorySize != 0xFFFFFFFFu && directorySize != size64) ||
            (directoryOffset != 0xFFFFFFFFu && directoryOffset != offset64)) {
            error = "corrupt zip directory";
            return false;
        }
        count = count64;
        directorySize = size64;
        directoryOffset = offset64;
    }

    if (directorySize > size || directoryOffset > size - directorySize) {
        error = "corrupt zip directory";
        return false;
    }
    if (directorySize > kLargestDirectory) {
        error = "zip directory too large";
        return false;
    }
    std::vector<unsigned char> directory(directorySize);
    if (directorySize > 0 && !readAt(file, directoryOffset, directory.data(), directory.size())) {
        error = "cannot read zip directory";
        return false;
    }
    if (count == 0) return true;

    // Each header takes at least 46 bytes, so the directory itself bounds the list.
    entries.reserve(std::min<std::uint64_t>(count, directorySize / kCentralHeaderSize));
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (directorySize - at < kCentralHeaderSize || u32(&directory[at]) != kCentralSignature) {
            error = "corrupt zip directory entry";
            return false;
        }
        const unsigned char* h = &directory[at];
        const std::uint64_t nameLength = u16(h + 28);
        const std::uint64_t extraLength = u16(h + 30);
        const std::uint64_t commentLength = u16(h + 32);
        const std::uint64_t total = kCentralHeaderSize + nameLength + extraLength + commentLength;
        if (directorySize - at < total) {
            error = "corrupt zip directory entry";
            return false;
        }
        ZipEntry entry;
        entry.flags = u16(h + 8);
        entry.method = u16(h + 10);
        entry.crc32 = u32(h + 16);
        entry.compressedSize = u32(h + 20);
        entry.size = u32(h + 24);
        entry.externalAttributes = u32(h + 38);
        entry.localHeaderOffset = u32(h + 42);
        entry.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), nameLength);

        // zip64 values come in a fixed order, each only where its 32-bit field is all ones.
        const unsigned char* extra = h + kCentralHeaderSize + nameLength;
        std::uint64_t e = 0;
        while (extraLength - e >= 4) {
            const std::uint16_t id = u16(extra + e);
            const std::uint64_t dataSize = u16(extra + e + 2);
            if (extraLength - e - 4 < dataSize) break;
            if (id == 1) {
                const unsigned char* data = extra + e + 4;
                std::uint64_t used = 0;
                auto take = [&](std::uint64_t& field) {
                    if (field != 0xFFFFFFFFu || dataSize - used < 8) return;
                    field = u64(data + used);
                    used += 8;
                };
                take(entry.size);
                take(entry.compressedSize);
                take(entry.localHeaderOffset);
            }
            e += 4 + dataSize;
        }

        if (entry.compressedSize > size || entry.localHeaderOffset > size) {
            error = "corrupt zip directory entry " + entry.name;
            return false;
        }
        entries.push_back(std::move(entry));
        at += total;
    }
    // Headers past the counted ones are entries that readers walking the
    // whole directory see and this one would not.
    if (at != directorySize) {
        error = "corrupt zip directory";
        return false;
    }
    return limitSpans(entries, directoryOffset, error);
}

bool ZipReader::dataOffset(const ZipEntry& entry, std::uint64_t& offset, std::string& error) {
    unsigned char header[kLocalHeaderSize];
    if (entry.localHeaderOffset > size || size - entry.localHeaderOffset < kLocalHeaderSize ||
        !readAt(file, entry.localHeaderOffset, header, sizeof header) || u32(header) != kLocalSignature) {
        error = "bad local header for " + entry.name;
        return false;
    }
    const std::uint64_t nameLength = u16(header + 26);
    const std::uint64_t extraLength = u16(header + 28);
    const std::uint64_t nameAt = entry.localHeaderOffset + kLocalHeaderSize;
    // Readers that go by local headers unpack by the local method and
    // encryption bit: they must be the directory's.
    bool same = u16(header + 8) == entry.method && ((u16(header + 6) ^ entry.flags) & 1u) == 0 &&
                nameLength == entry.name.size() && size - nameAt >= nameLength;
    if (same && nameLength > 0) {
        std::string local(nameLength, '\0');
        same = readAt(file, nameAt, local.data(), local.size()) && local == entry.name;
    }
    if (!same) {
        error = "zip headers disagree about " + entry.name;
        return false;
    }
    const std::uint64_t data = nameAt + nameLength + extraLength;
    if (size < data || size - data < entry.compressedSize) {
        error = "truncated entry " + entry.name;
        return false;
    }
    if (data + entry.compressedSize > entry.spanLimit) {
        error = "corrupt zip directory entry " + entry.name;
        return false;
    }
    offset = data;
    return true;
}

namespace {

// The shared body of extractTo and readEntry, from the encryption check on.
bool unpack(ZipReader& zip, const ZipEntry& entry, Sink& sink, std::string& error,
            const std::atomic<bool>* cancel) {
    if (entry.flags & 1) {
        error = "encrypted entry " + entry.name;
        return false;
    }
    if (entry.method != 0 && entry.method != 8) {
        error = format("unsupported compression %u in %s", static_cast<unsigned>(entry.method), entry.name.c_str());
        return false;
    }
    std::uint64_t at = 0;
    if (!zip.dataOffset(entry, at, error)) return false;

    loadZlib();
    std::vector<unsigned char> input(kChunk);
    std::uint64_t remaining = entry.compressedSize;
    // The next chunk of compressed bytes into `input`.
    std::size_t length = 0;
    const auto readChunk = [&] {
        length = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk));
        if (!readAt(zip.file, at, input.data(), length)) {
            error = "read error in " + entry.name;
            return false;
        }
        at += length;
        remaining -= length;
        return true;
    };

    if (entry.method == 0) {
        while (remaining > 0) {
            if (cancelled(cancel, error) || !readChunk() || !sink.put(input.data(), length, error)) return false;
        }
        return sink.finish(error);
    }

    if (!zlibEntries.available) {
        error = "zlib (libz.so.1) is not available on this device";
        return false;
    }
    zlib::Stream stream;
    if (zlibEntries.inflateInit2(&stream, zlib::kRawWindowBits, zlib::kVersion, static_cast<int>(sizeof stream)) !=
        zlib::kOk) {
        error = "inflateInit failed";
        return false;
    }
    struct End {
        zlib::Stream& s;
        ~End() { zlibEntries.inflateEnd(&s); }
    } end{stream};

    std::vector<unsigned char> output(kChunk);
    for (;;) {
        if (cancelled(cancel, error)) return false;
        if (stream.availIn == 0 && remaining > 0) {
            if (!readChunk()) return false;
            stream.nextIn = input.data();
            stream.availIn = static_cast<unsigned int>(length);
        }
        stream.nextOut = output.data();
        stream.availOut = static_cast<unsigned int>(kChunk);
        const int result = zlibEntries.inflate(&stream, zlib::kNoFlush);
        // "No progress possible" is not corrupt data: it is how a stream that
        // was cut short shows once the input has run out.
        if (result != zlib::kOk && result != zlib::kStreamEnd && result != zlib::kBufError) {
            error = format("corrupt data in %s (zlib %d)", entry.name.c_str(), result);
            return false;
        }
        const std::size_t produced = kChunk - stream.availOut;
        if (produced > 0) {
            if (!sink.put(output.data(), produced, error)) return false;
            if (result == zlib::kStreamEnd) break;
            continue;
        }
        if (result == zlib::kStreamEnd) break;
        if (stream.availIn > 0 || remaining > 0) {
            if (result == zlib::kBufError) {
                // Input and room were both there and zlib still could not move.
                error = format("corrupt data in %s (zlib %d)", entry.name.c_str(), result);
                return false;
            }
            continue;
        }
        error = "truncated data in " + entry.name;
        return false;
    }
    return sink.finish(error);
}

}  // namespace

bool ZipReader::extractTo(const ZipEntry& entry, const std::string& destination, std::string& error,
                          const std::atomic<bool>* cancel) {
    const int out =
        injectedFault("open") ? -1 : ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        error = "cannot create " + destination;
        return false;
    }
    Sink sink(entry, out, nullptr);
    if (!unpack(*this, entry, sink, error, cancel)) {
        ::close(out);
        return false;
    }
    if (::close(out) != 0) {
        error = "write error " + destination;
        return false;
    }
    return true;
}

bool ZipReader::readEntry(const ZipEntry& entry, std::string& bytes, std::string& error, std::uint64_t limit) {
    bytes.clear();
    if (entry.size > limit) {
        error = entry.name + " is too large";
        return false;
    }
    Sink sink(entry, -1, &bytes);
    return unpack(*this, entry, sink, error, nullptr);
}

}  // namespace vorn
