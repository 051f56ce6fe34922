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

#include "device/packages/tests/zip_maker.h"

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

// The zip's bytes; a declared size past 32 bits goes into a zip64 extra field.
inline std::string makeZip(const std::vector<ZipItem>& items) {
    ziptest::Layout layout;
    for (const ZipItem& item : items) {
        ziptest::Item entry;
        entry.name = item.name;
        entry.content = item.data;
        entry.flags = item.flags;
        entry.size = item.declaredSize;
        entry.zip64 = item.declaredSize.value_or(0) >= 0xFFFFFFFFull ? 1 : 0;
        entry.externalAttributes = item.externalAttributes;
        layout.items.push_back(std::move(entry));
    }
    return ziptest::build(layout);
}

inline void writeZip(const std::string& path, const std::vector<ZipItem>& items) {
    std::ofstream(path, std::ios::binary) << makeZip(items);
}

}  // namespace packagetest
