// What every package a catalog reader appends must satisfy, whatever the
// input: the tests check it after each read and the fuzz targets after every
// input. No test framework here, so both can include it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "device/core/version.h"
#include "device/packages/catalog_model.h"

namespace vorn::testing {

// The first broken rule of one appended package, or "" when it is sound.
// `baseFolder` empty: a catalog read over the network.
inline std::string brokenRule(const CatalogPackage& p, const std::string& source, std::string_view baseFolder) {
    if (p.id.empty()) return "empty id";
    if (p.source != source) return "source " + p.source;
    if (!isPluginFolderName(p.folder)) return "folder " + p.folder;
    if (p.versions.empty()) return "no versions";
    if (p.tags.size() > 12) return "more than 12 tags";
    for (const std::string& tag : p.tags)
        if (tag.size() > 40) return "tag " + tag;
    for (std::size_t i = 0; i < p.versions.size(); ++i) {
        const CatalogVersion& v = p.versions[i];
        if (v.version.empty()) return "empty version";
        if (!isSha256Hex(v.sha256)) return "digest " + v.sha256;
        if (v.url.empty() == v.localFile.empty()) return "not exactly one of url and localFile";
        if (baseFolder.empty()) {
            if (v.url.rfind("https://", 0) != 0) return "url " + v.url;
        } else {
            const std::string prefix = std::string(baseFolder) + "/";
            if (v.localFile.rfind(prefix, 0) != 0) return "local file " + v.localFile;
            // Inside the folder: no part climbs out or starts afresh at the
            // root, and it names a zip in any case.
            const std::string inside = v.localFile.substr(prefix.size());
            if (inside.empty() || inside.front() == '/' || inside.find('\\') != std::string::npos)
                return "local file " + v.localFile;
            const std::string parts = "/" + inside + "/";
            if (parts.find("/../") != std::string::npos) return "local file climbs " + v.localFile;
            std::string ending = inside.substr(inside.size() < 4 ? 0 : inside.size() - 4);
            for (char& c : ending) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            if (ending != ".zip") return "local file not a zip " + v.localFile;
        }
        if (i > 0) {
            const CatalogVersion& before = p.versions[i - 1];
            if (compareVersions(before.version, v.version) < 0) return "order " + before.version + " " + v.version;
            if (before.version == v.version) return "repeated " + v.version;
        }
    }
    return "";
}

}  // namespace vorn::testing
