#include "device/packages/package_checks.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "device/core/name_rules.h"
#include "device/core/paths.h"
#include "device/core/text.h"
#include "device/packages/plugin_manifest.h"

namespace vorn {

namespace {

std::string_view withoutTrailingSlashes(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    return name;
}

// The last path part of a name (no trailing "/" left to strip).
std::string_view lastPart(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// An empty or "." part names the same file as the path without it
// ("F/./plugin.json" is "F/plugin.json"), which the rules below would then
// judge as two files. Directory entries' trailing "/" is stripped before.
bool hasAliasPart(std::string_view name) {
    for (std::size_t start = 0;;) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == ".") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// The name as the MPC's FAT and exFAT drives tell files apart: ASCII letters
// without case, and without the dots that end a part, which those drives
// drop. Other bytes stay as they are: names that differ only in Unicode case
// or normalisation remain two names here, as on ext4.
std::string fileSystemKey(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    for (const char c : name) {
        if (c == '/') {
            while (!key.empty() && key.back() == '.') key.pop_back();
        }
        key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    while (!key.empty() && key.back() == '.') key.pop_back();
    return key;
}

// Entries under "A - VST - Pad/" and "A - VST - PAD/" land in one folder on
// FAT and exFAT but in two elsewhere, and only those under the plugin
// folder's own spelling are unpacked: such a zip is refused. Junk entries
// are never unpacked and take no part.
bool oneSpellingPerTopFolder(const std::vector<ZipEntry>& entries, std::string& error) {
    std::unordered_map<std::string, std::string_view> spellings;  // key to the first spelling met
    for (const ZipEntry& entry : entries) {
        if (isJunkZipEntry(entry.name)) continue;
        const std::string_view stripped = withoutTrailingSlashes(entry.name);
        const std::size_t slash = stripped.find('/');
        if (slash == std::string_view::npos && !endsWith(entry.name, "/")) continue;
        const std::string_view top = stripped.substr(0, slash);
        const auto [it, added] = spellings.emplace(fileSystemKey(top), top);
        if (!added && it->second != top) {
            error = "the zip has the top folder in two spellings (\"" + std::string(it->second) + "\" and \"" +
                    std::string(top) + "\")";
            return false;
        }
    }
    return true;
}

// The selected entry named exactly `name`, or null.
const ZipEntry* selectedEntry(const ZipReader& reader, const PackageLayout& layout, std::string_view name) {
    for (const std::uint64_t index : layout.entries) {
        const ZipEntry& entry = reader.entries[static_cast<std::size_t>(index)];
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace

bool isPackageFolderName(std::string_view path) {
    const std::string base = baseName(path);
    return base.find(" - VST - ") != std::string::npos || startsWith(base, "VST - ");
}

bool isJunkZipEntry(std::string_view name) {
    if (startsWith(name, "__MACOSX/")) return true;
    const std::string base = baseName(name);
    return base == ".DS_Store" || base == "Thumbs.db";
}

bool checkPackageZip(const std::vector<ZipEntry>& entries, PackageLayout& layout, std::string& error) {
    layout = PackageLayout();
    if (entries.empty()) {
        error = "the zip is empty";
        return false;
    }
    if (entries.size() > kMaxPackageEntries) {
        error = "the zip has too many files";
        return false;
    }
    std::unordered_set<std::string> seen;
    seen.reserve(entries.size());
    std::vector<std::string> jsonFolders;
    std::vector<std::string> metaFolders;
    for (const ZipEntry& entry : entries) {
        if (entry.flags & 1u) {
            error = "the zip is encrypted";
            return false;
        }
        if ((entry.externalAttributes >> 28) == 0xAu) {
            error = "the zip contains a symbolic link (" + entry.name + ")";
            return false;
        }
        const std::string_view stripped = withoutTrailingSlashes(entry.name);
        if (stripped.empty() || !isSafeRelativePath(stripped) || hasAliasPart(stripped)) {
            error = "unsafe path in zip: " + entry.name;
            return false;
        }
        if (hasControlBytes(stripped)) {
            error = "control character in a zip path";
            return false;
        }
        if (!seen.insert(fileSystemKey(stripped)).second) {
            error = "the zip lists a file twice: " + std::string(stripped);
            return false;
        }
        if (isJunkZipEntry(entry.name) || endsWith(entry.name, "/")) continue;
        const std::string_view part = lastPart(stripped);
        if (part == "plugin.json") {
            jsonFolders.push_back(parentPath(stripped));
        } else if (part == "plugin-meta.xml") {
            metaFolders.push_back(parentPath(stripped));
        }
    }
    if (!oneSpellingPerTopFolder(entries, error)) return false;
    std::vector<std::string> candidates;
    for (const std::string& folder : jsonFolders) {
        if (folder.empty() || isPackageFolderName(folder)) candidates.push_back(folder);
    }
    if (candidates.empty()) {
        for (const std::string& folder : metaFolders) {
            if (!folder.empty() && isPackageFolderName(folder)) candidates.push_back(folder);
        }
        layout.legacy = !candidates.empty();
    }
    if (candidates.empty()) {
        error = jsonFolders.empty() ? "no plugin.json in the zip: this is not an MPC OS 3.10.1 plugin package"
                                    : "plugin.json is not inside a \"<Manufacturer> - VST - <Name>\" folder";
        return false;
    }
    std::sort(candidates.begin(), candidates.end());
    const std::string& first = candidates.front();
    if (!first.empty()) {
        const std::string nested = first + "/";
        for (std::size_t i = 1; i < candidates.size(); ++i) {
            if (!startsWith(candidates[i], nested)) {
                error = "the zip contains more than one plugin";
                return false;
            }
        }
    }
    layout.folderPath = first;
    layout.folderName = first.empty() ? std::string() : baseName(first);
    const std::string prefix = first.empty() ? std::string() : first + "/";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& entry = entries[i];
        if (endsWith(entry.name, "/") || isJunkZipEntry(entry.name) || !startsWith(entry.name, prefix)) continue;
        // Declared sizes are outside input: compare against what is left so
        // that no sum can wrap.
        if (entry.size > kMaxUnpackedSize || entry.size > kMaxUnpackedSize - layout.unpackedSize) {
            error = "the plugin unpacks to more than " + formatSize(kMaxUnpackedSize);
            return false;
        }
        layout.unpackedSize += entry.size;
        layout.entries.push_back(i);
    }
    return true;
}

bool readPackageLayout(ZipReader& reader, PackageLayout& layout, PackageIdentity& identity, std::string& error) {
    identity = PackageIdentity();
    if (!checkPackageZip(reader.entries, layout, error)) return false;
    // Every entry to unpack is read by its local header: a header that
    // disagrees with the directory or runs into the next entry refuses the
    // package now, before a byte of it reaches the drive.
    for (const std::uint64_t index : layout.entries) {
        std::uint64_t offset = 0;
        if (!reader.dataOffset(reader.entries[static_cast<std::size_t>(index)], offset, error)) return false;
    }
    identity.folder = layout.folderName;
    if (!identity.folder.empty()) return true;
    const ZipEntry* entry = selectedEntry(reader, layout, "plugin.json");
    if (!entry) {
        // The rules found a top-level plugin.json, so it is selected; this
        // only guards against a layout that was changed in between.
        error = "no plugin.json";
        return false;
    }
    std::string text;
    if (!reader.readEntry(*entry, text, error, kZipPluginJsonReadLimit)) return false;
    PluginManifest manifest;
    if (!readPluginJson(text, manifest, error)) return false;
    identity.folder = manifest.folderName();
    return true;
}

bool readZipManifest(const std::string& zipPath, PackageIdentity& identity, std::string& error) {
    identity = PackageIdentity();
    ZipReader reader;
    PackageLayout layout;
    if (!reader.open(zipPath, error) || !readPackageLayout(reader, layout, identity, error)) {
        identity.folder.clear();
        return false;
    }
    const std::string name = layout.folderPath.empty() ? std::string("plugin.json") : layout.folderPath + "/plugin.json";
    const ZipEntry* entry = selectedEntry(reader, layout, name);
    if (entry && entry->size <= kZipIdentityLimit) {
        std::string text;
        std::string ignored;
        PluginManifest manifest;
        if (reader.readEntry(*entry, text, ignored, kZipPluginJsonReadLimit) && readPluginJson(text, manifest, ignored)) {
            identity.id = manifest.id;
            identity.hasUid = manifest.uidValid;
            identity.uid = manifest.uid;
        }
    }
    return true;
}

}  // namespace vorn
