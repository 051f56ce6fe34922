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

// CRC-32 arithmetic as zlib combines CRCs (polynomials over GF(2), bit 31
// the lowest power): the CRC of bytes followed by others, or by zeros,
// without going over them.
inline std::uint32_t crcMultiply(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return product;
}
// x to the power 8 * bytes.
inline std::uint32_t crcShift(std::uint64_t bytes) {
    std::uint32_t result = 1u << 31;
    for (std::uint32_t square = 1u << 23; bytes != 0; bytes >>= 1, square = crcMultiply(square, square)) {
        if (bytes & 1) result = crcMultiply(square, result);
    }
    return result;
}
// The CRC of A followed by B from the CRCs of both.
inline std::uint32_t crcCombine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB) {
    return crcMultiply(crcShift(lengthB), crcA) ^ crcB;
}
inline std::uint32_t crcOfZeros(std::uint64_t count) { return ~crcMultiply(crcShift(count), 0xFFFFFFFFu); }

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
    // What the local header says where it differs from the directory.
    std::optional<std::uint16_t> localMethod;
    std::optional<std::uint16_t> localFlags;
};

struct Layout {
    std::vector<Item> items;
    std::string comment;
    bool zip64End = false;                   // zip64 end record and locator
    bool locator = true;
    std::optional<std::uint64_t> count;      // the declared entry count
    std::uint32_t centralCopies = 1;         // each central header this many times
    std::string trailing;                    // bytes after the end record, outside its comment
    // Further empty stored files after the items, named by `fillerName`:
    // tens of thousands of entries without as many Items.
    std::uint64_t fillers = 0;
    std::string (*fillerName)(std::uint64_t) = nullptr;
};

inline void putLocalHeader(std::string& zip, std::uint16_t flags, std::uint16_t method, std::uint32_t crc,
                           std::uint64_t compressed, std::uint64_t size, const std::string& name) {
    put32(zip, 0x04034b50);
    put16(zip, 20);
    put16(zip, flags);
    put16(zip, method);
    put32(zip, 0);
    put32(zip, crc);
    put32(zip, compressed);
    put32(zip, size);
    put16(zip, name.size());
    put16(zip, 0);
    zip += name;
}

// The 32-bit fields as given (0xFFFFFFFF where the extra field carries the value).
inline void putCentralHeader(std::string& central, std::uint16_t flags, std::uint16_t method, std::uint32_t crc,
                             std::uint32_t compressed, std::uint32_t size, const std::string& name,
                             const std::string& extra, std::uint32_t externalAttributes, std::uint32_t offset) {
    put32(central, 0x02014b50);
    put16(central, 0x031e);
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put32(central, 0);
    put32(central, crc);
    put32(central, compressed);
    put32(central, size);
    put16(central, name.size());
    put16(central, extra.size());
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, externalAttributes);
    put32(central, offset);
    central += name;
    central += extra;
}

// The directory and the end records after the entries in `zip`.
inline void putDirectory(std::string& zip, const std::string& central, std::uint64_t count, const Layout& layout) {
    const std::uint64_t directoryOffset = zip.size();
    zip += central;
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
}

inline std::string build(const Layout& layout) {
    std::string zip;
    std::string central;
    const auto add = [&](const Item& item) {
        const std::string stored = item.stored.value_or(item.content);
        const std::uint32_t crc = item.crc.value_or(crcOf(item.content));
        const std::uint64_t size = item.size.value_or(item.content.size());
        const std::uint64_t compressed = item.compressedSize.value_or(stored.size());
        const std::uint64_t offset = zip.size();
        const bool descriptor = item.flags & 8;

        putLocalHeader(zip, item.localFlags.value_or(item.flags), item.localMethod.value_or(item.method),
                       descriptor ? 0 : crc, descriptor ? 0 : compressed, descriptor ? 0 : size,
                       item.localName.value_or(item.name));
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
        putCentralHeader(header, item.flags, item.method, crc,
                         static_cast<std::uint32_t>((item.zip64 & 2) ? 0xFFFFFFFFu : compressed),
                         static_cast<std::uint32_t>((item.zip64 & 1) ? 0xFFFFFFFFu : size), item.name, extra,
                         item.externalAttributes, static_cast<std::uint32_t>((item.zip64 & 4) ? 0xFFFFFFFFu : offset));
        for (std::uint32_t i = 0; i < layout.centralCopies; ++i) central += header;
    };
    for (const Item& item : layout.items) add(item);
    // The fillers from two header templates, patched: fast enough for
    // hundreds of thousands of entries under the sanitizers and emulators.
    std::string local;
    putLocalHeader(local, 0, 0, 0, 0, 0, "");
    std::string header;
    putCentralHeader(header, 0, 0, 0, 0, 0, "", "", 0100644u << 16, 0);
    const auto patch = [](std::string& bytes, std::size_t at, std::uint64_t value, int length) {
        for (int i = 0; i < length; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    for (std::uint64_t i = 0; i < layout.fillers; ++i) {
        const std::string name = layout.fillerName(i);
        const std::uint64_t offset = zip.size();
        zip += local;
        patch(zip, offset + 26, name.size(), 2);
        zip += name;
        for (std::uint32_t copy = 0; copy < layout.centralCopies; ++copy) {
            const std::size_t at = central.size();
            central += header;
            patch(central, at + 28, name.size(), 2);
            patch(central, at + 42, offset, 4);
            central += name;
        }
    }
    putDirectory(zip, central, layout.count.value_or((layout.items.size() + layout.fillers) * layout.centralCopies),
                 layout);
    return zip;
}

// Real values in place of the zip64 markers of a zip that `build` gave zip64
// end records (and no comment): `count` entries in the directory's first
// `count` headers, which may be fewer than the zip64 record counts.
inline void setPlainEndRecord(std::string& zip, std::uint64_t count) {
    const auto u16At = [&](std::size_t at) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(zip[at])) |
               (static_cast<std::uint64_t>(static_cast<unsigned char>(zip[at + 1])) << 8);
    };
    const std::size_t directory = zip.find(std::string("PK\x01\x02", 4));
    std::size_t at = directory;
    for (std::uint64_t i = 0; i < count; ++i) at += 46 + u16At(at + 28) + u16At(at + 30) + u16At(at + 32);
    std::string values;
    put16(values, count);
    put16(values, count);
    put32(values, at - directory);
    put32(values, directory);
    zip.replace(zip.size() - 22 + 8, values.size(), values);
}

// The overlap bomb: after the items (stored, as build writes them) come
// `quoting` deflated entries, each of whose data opens with a stored deflate
// block quoting the next entry's local header and then runs on into that
// entry's data; the last one holds the kernel, `zeros` zero bytes as one
// fixed-Huffman block of 258-byte copies. Every bomb entry thus unpacks to
// the local headers after it plus all the zeros, from one copy of them:
// what each entry declares is true, CRCs included.
inline std::string quotingBomb(const std::vector<Item>& items, const std::string& prefix, std::size_t quoting,
                               std::uint64_t zeros) {
    std::string kernel;
    std::uint32_t bits = 0;
    int used = 0;
    const auto putBits = [&](std::uint32_t value, int count) {  // least significant first
        for (int i = 0; i < count; ++i) {
            bits |= ((value >> i) & 1u) << used;
            if (++used == 8) {
                kernel += static_cast<char>(bits);
                bits = 0;
                used = 0;
            }
        }
    };
    const auto putCode = [&](std::uint32_t code, int count) {  // Huffman codes go most significant first
        for (int i = count - 1; i >= 0; --i) putBits((code >> i) & 1u, 1);
    };
    putBits(1, 1);  // the last block
    putBits(1, 2);  // fixed Huffman codes
    std::uint64_t left = zeros;
    if (left > 0) {
        putCode(0x30, 8);  // literal 0
        --left;
    }
    for (; left >= 258; left -= 258) {
        putCode(0xC5, 8);  // length 258
        putCode(0, 5);     // distance 1
    }
    for (; left > 0; --left) putCode(0x30, 8);
    putCode(0, 7);  // end of block
    if (used > 0) kernel += static_cast<char>(bits);

    std::vector<std::string> names;
    for (std::size_t i = 0; i < quoting; ++i) names.push_back(prefix + "bomb" + std::to_string(100 + i).substr(1) + ".bin");
    // From the last entry back: each one's local header is quoted by the one before.
    std::vector<std::string> locals(quoting);
    std::vector<std::uint32_t> crcs(quoting);
    std::vector<std::uint64_t> sizes(quoting);
    std::vector<std::uint64_t> compressed(quoting);
    std::uint32_t crc = crcOfZeros(zeros);
    std::uint64_t size = zeros;
    std::uint64_t data = kernel.size();
    for (std::size_t i = quoting; i-- > 0;) {
        crcs[i] = crc;
        sizes[i] = size;
        compressed[i] = data;
        putLocalHeader(locals[i], 0, 8, crc, data, size, names[i]);
        const std::string& quoted = locals[i];
        crc = crcCombine(crcOf(quoted), crc, size);
        size += quoted.size();
        data += 5 + quoted.size();
    }

    std::string zip;
    std::string central;
    for (const Item& item : items) {
        const std::uint64_t offset = zip.size();
        putLocalHeader(zip, 0, 0, crcOf(item.content), item.content.size(), item.content.size(), item.name);
        zip += item.content;
        putCentralHeader(central, 0, 0, crcOf(item.content), item.content.size(), item.content.size(), item.name, "",
                         item.externalAttributes, offset);
    }
    for (std::size_t i = 0; i < quoting; ++i) {
        putCentralHeader(central, 0, 8, crcs[i], compressed[i], sizes[i], names[i], "", 0100644u << 16, zip.size());
        zip += locals[i];
        if (i + 1 < quoting) {
            const std::uint64_t length = locals[i + 1].size();
            zip += '\0';  // a stored block, not the last
            put16(zip, length);
            put16(zip, ~length & 0xFFFF);
        }
    }
    zip += kernel;
    putDirectory(zip, central, items.size() + quoting, Layout());
    return zip;
}

inline Layout one(Item item) {
    Layout layout;
    layout.items.push_back(std::move(item));
    return layout;
}

}  // namespace ziptest
