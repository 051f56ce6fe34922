// What the device offers for installation: packages and their versions,
// whatever catalog delivered them, and the rules both catalog readers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/core/json.h"

namespace vorn {

struct CatalogVersion {
    std::string version;
    bool beta = false;
    std::string date;
    std::string notes;
    // "https://..." for a catalog read over the network; empty for a local one.
    std::string url;
    // 64 lower-case hex digits.
    std::string sha256;
    std::uint64_t size = 0;
    // Absolute path of the zip inside a drive's local catalog folder.
    std::string localFile;
};

struct CatalogPackage {
    std::string id;
    std::string source;
    std::string name;
    std::string manufacturer;
    std::string author;
    std::string kind;
    std::string summary;
    std::string license;
    std::string homepage;
    std::string screenshot;
    std::vector<std::string> tags;
    std::string folder;
    // Newest first.
    std::vector<CatalogVersion> versions;

    // The version to offer, or null.
    const CatalogVersion* latestVersion(bool includeBeta) const;
    // The version whose text is exactly this one, or null.
    const CatalogVersion* findVersion(std::string_view version) const;
};

// Parses a catalog's text; on failure `error` becomes "catalog is not valid
// JSON: " and the parser's reason with its byte offset.
bool parseCatalogJson(std::string_view text, Json& root, std::string& error);

// The version text (any scalar), channel, date and notes of a version entry;
// false when it gives no version text. Only a channel of exactly "stable" is
// no beta.
bool readVersionFacts(const Json& entry, CatalogVersion& version);

// Exactly 64 lower-case hex digits; callers that accept upper case fold first.
bool isSha256Hex(std::string_view text);

// Appends the string elements of at most 40 bytes, in order, and keeps the
// first 12 of the list. Anything that is no array adds nothing.
void readTags(const Json& value, std::vector<std::string>& tags);

// A folder name a catalog may install into under "VST2 Plugins": 1 to 127
// bytes, no leading ".", none of the bytes stripNameChars removes, no NUL
// (the file system would see a shorter name than the one checked), and
// " - VST - " somewhere.
bool isPluginFolderName(std::string_view name);

// Reads one package file entry {url, sha256, size}. With an empty base folder
// the url must be an https address; with one it must be a safe relative path
// to a ".zip" inside that folder, which becomes localFile. The version is
// changed only when the result is true.
bool readAsset(const Json& asset, CatalogVersion& version, std::string_view baseFolder);

// Moves a fully read package to the end of the list with its versions newest
// first (equal-ranking versions keep catalog order, neighbouring identical
// texts collapse to the first), or discards it when it has no id, folder or
// version.
void finishPackage(CatalogPackage&& package, std::vector<CatalogPackage>& packages);

}  // namespace vorn
