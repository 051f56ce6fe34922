// Small stored-only zips for the package tests: each entry's central record
// can declare sizes, flags and attributes other than what its data is, so
// counts and size limits are tested on declared values, never on written data.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace packagetest {

struct ZipItem {
    ZipItem(std::string entryName, std::string bytes, std::optional<std::uint64_t> declared = std::nullopt,
            std::uint16_t entryFlags = 0, std::uint32_t attributes = 0)
        : name(std::move(entryName)), data(std::move(bytes)), declaredSize(declared), flags(entryFlags),
          externalAttributes(attributes) {}

    std::string name;
    std::string data;
    // What the central directory declares instead of the data's own size.
    std::optional<std::uint64_t> declaredSize;
    std::uint16_t flags = 0;
    std::uint32_t externalAttributes = 0;
};

inline std::uint32_t crc32Of(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : data) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

inline void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

inline void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

// The zip's bytes; a declared size past 32 bits goes into a zip64 extra field.
inline std::string makeZip(const std::vector<ZipItem>& items) {
    std::string out;
    std::string directory;
    for (const ZipItem& item : items) {
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = crc32Of(item.data);
        const auto stored = static_cast<std::uint32_t>(item.data.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, item.flags);
        put16(out, 0);  // stored
        put32(out, 0);  // time and date
        put32(out, crc);
        put32(out, stored);
        put32(out, stored);
        put16(out, static_cast<std::uint32_t>(item.name.size()));
        put16(out, 0);
        out += item.name;
        out += item.data;

        const std::uint64_t size = item.declaredSize.value_or(item.data.size());
        const bool wide = size >= 0xFFFFFFFFull;
        put32(directory, 0x02014b50);
        put16(directory, 0x031E);  // made on Unix
        put16(directory, wide ? 45 : 20);
        put16(directory, item.flags);
        put16(directory, 0);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, stored);
        put32(directory, wide ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size));
        put16(directory, static_cast<std::uint32_t>(item.name.size()));
        put16(directory, wide ? 12 : 0);
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, item.externalAttributes);
        put32(directory, offset);
        directory += item.name;
        if (wide) {
            put16(directory, 1);
            put16(directory, 8);
            put64(directory, size);
        }
    }
    const auto directoryOffset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put32(out, 0);
    put16(out, static_cast<std::uint32_t>(items.size()));
    put16(out, static_cast<std::uint32_t>(items.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directoryOffset);
    put16(out, 0);
    return out;
}

inline void writeZip(const std::string& path, const std::vector<ZipItem>& items) {
    std::ofstream(path, std::ios::binary) << makeZip(items);
}

}  // namespace packagetest
