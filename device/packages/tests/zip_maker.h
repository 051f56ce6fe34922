// Hand-made zips for the zip reader and package tests: every field of an
// entry can be set apart from what its data is, so refusals, counts and size
// limits are tested on declared values rather than written gigabytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ziptest {

// Bit by bit, independent of the reader's table and of zlib.
inline std::uint32_t crcOf(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

inline void put16(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put32(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One entry of a hand-made zip. Unset values follow from the content.
struct Item {
    std::string name = "presets/a.txt";
    std::string content = "some preset text\n";
    std::optional<std::string> stored;  // the bytes in the zip (a deflate stream for method 8)
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> compressedSize;
    std::optional<std::string> localName;
    unsigned zip64 = 0;        // through the zip64 extra field: 1 size, 2 compressed size, 4 offset
    std::string extraBefore;   // other extra fields ahead of it
    std::uint32_t externalAttributes = 0100644u << 16;  // a plain file made on Unix
};

struct Layout {
    std::vector<Item> items;
    std::string comment;
    bool zip64End = false;                   // zip64 end record and locator
    bool locator = true;
    std::optional<std::uint64_t> count;      // the declared entry count
    std::uint32_t centralCopies = 1;         // each central header this many times
    std::string trailing;                    // bytes after the end record, outside its comment
};

inline std::string build(const Layout& layout) {
    std::string zip;
    std::string central;
    for (const Item& item : layout.items) {
        const std::string stored = item.stored.value_or(item.content);
        const std::uint32_t crc = item.crc.value_or(crcOf(item.content));
        const std::uint64_t size = item.size.value_or(item.content.size());
        const std::uint64_t compressed = item.compressedSize.value_or(stored.size());
        const std::string localName = item.localName.value_or(item.name);
        const std::uint64_t offset = zip.size();
        const bool descriptor = item.flags & 8;

        put32(zip, 0x04034b50);
        put16(zip, 20);
        put16(zip, item.flags);
        put16(zip, item.method);
        put32(zip, 0);
        put32(zip, descriptor ? 0 : crc);
        put32(zip, descriptor ? 0 : compressed);
        put32(zip, descriptor ? 0 : size);
        put16(zip, localName.size());
        put16(zip, 0);
        zip += localName;
        zip += stored;
        if (descriptor) {
            put32(zip, 0x08074b50);
            put32(zip, crc);
            put32(zip, compressed);
            put32(zip, size);
        }

        std::string extra = item.extraBefore;
        if (item.zip64) {
            std::string values;
            if (item.zip64 & 1) put64(values, size);
            if (item.zip64 & 2) put64(values, compressed);
            if (item.zip64 & 4) put64(values, offset);
            put16(extra, 1);
            put16(extra, values.size());
            extra += values;
        }
        std::string header;
        put32(header, 0x02014b50);
        put16(header, 0x031e);
        put16(header, 20);
        put16(header, item.flags);
        put16(header, item.method);
        put32(header, 0);
        put32(header, crc);
        put32(header, (item.zip64 & 2) ? 0xFFFFFFFFu : compressed);
        put32(header, (item.zip64 & 1) ? 0xFFFFFFFFu : size);
        put16(header, item.name.size());
        put16(header, extra.size());
        put16(header, 0);
        put16(header, 0);
        put16(header, 0);
        put32(header, item.externalAttributes);
        put32(header, (item.zip64 & 4) ? 0xFFFFFFFFu : offset);
        header += item.name;
        header += extra;
        for (std::uint32_t i = 0; i < layout.centralCopies; ++i) central += header;
    }
    const std::uint64_t directoryOffset = zip.size();
    zip += central;
    const std::uint64_t count = layout.count.value_or(layout.items.size() * layout.centralCopies);
    if (layout.zip64End) {
        const std::uint64_t zip64End = zip.size();
        put32(zip, 0x06064b50);
        put64(zip, 44);
        put16(zip, 45);
        put16(zip, 45);
        put32(zip, 0);
        put32(zip, 0);
        put64(zip, count);
        put64(zip, count);
        put64(zip, central.size());
        put64(zip, directoryOffset);
        if (layout.locator) {
            put32(zip, 0x07064b50);
            put32(zip, 0);
            put64(zip, zip64End);
            put32(zip, 1);
        }
    }
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    const std::uint64_t shortCount = layout.zip64End ? 0xFFFF : count;
    put16(zip, shortCount);
    put16(zip, shortCount);
    put32(zip, layout.zip64End ? 0xFFFFFFFFu : central.size());
    put32(zip, layout.zip64End ? 0xFFFFFFFFu : directoryOffset);
    put16(zip, layout.comment.size());
    zip += layout.comment;
    zip += layout.trailing;
    return zip;
}

inline Layout one(Item item) {
    Layout layout;
    layout.items.push_back(std::move(item));
    return layout;
}

}  // namespace ziptest
