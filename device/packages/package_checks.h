// The plugin package: the zip a plugin travels in, the rules it must pass
// before a byte of it is unpacked, which of its entries make up the plugin
// folder, and what a package says about itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/packages/install_records.h"
#include "device/packages/zip_reader.h"

namespace vorn {

// What the package rules found.
struct PackageLayout {
    std::string folderPath;  // the plugin folder inside the zip, no trailing "/"; "" at the top level
    std::string folderName;  // its last part; "" at the top level
    std::uint64_t unpackedSize = 0;  // sum of the sizes of `entries`
    std::vector<std::uint64_t> entries;  // indices into the reader's entries, in directory order
    bool legacy = false;  // found through plugin-meta.xml
};

// At most this many zip entries.
inline constexpr std::size_t kMaxPackageEntries = 20000;
// The plugin folder's files unpack to at most this many bytes (1.5 GB).
inline constexpr std::uint64_t kMaxUnpackedSize = 1572864000;
// The largest plugin.json read from a zip, and the largest whose identity
// readZipManifest takes.
inline constexpr std::uint64_t kZipPluginJsonReadLimit = 4194304;
inline constexpr std::uint64_t kZipIdentityLimit = 1048576;

// True when the zip passes every rule; `layout` is emptied first and must not
// be used after a failure.
bool checkPackageZip(const std::vector<ZipEntry>& entries, PackageLayout& layout, std::string& error);
// The rules, the local header of every entry to unpack, and the folder name,
// which a top-level package takes from its plugin.json; only
// `identity.folder` is set.
bool readPackageLayout(ZipReader& reader, PackageLayout& layout, PackageIdentity& identity, std::string& error);
// What an uploaded package is: its folder, and its plugin.json's id and uid
// when that is at most 1 MiB and reads.
bool readZipManifest(const std::string& zipPath, PackageIdentity& identity, std::string& error);
// "__MACOSX/..." and any ".DS_Store" or "Thumbs.db": never unpacked.
bool isJunkZipEntry(std::string_view name);
// The package's looser folder test: the last part contains " - VST - " or
// begins with "VST - ".
bool isPackageFolderName(std::string_view path);

}  // namespace vorn
