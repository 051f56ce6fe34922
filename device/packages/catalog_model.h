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

}  // namespace vorn
