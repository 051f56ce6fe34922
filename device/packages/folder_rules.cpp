/*
 * Decides whether an unpacked plugin folder may be installed. lintPluginFolder reads the manifest
 * first, because later rules depend on it, then goes through the name, the manifest's values and
 * the files on disk, and hands the chosen library to checkElfLibrary. The first refusing rule sets
 * `error` and ends the run, while milder findings are added to `warnings` and let it go on. An
 * install runs it on the staging folder, and once more after the user's files were copied in.
 * isSelfFolder stands apart and only recognises the device plugin's own folder.
 */
#include "device/packages/folder_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "device/core/files.h"
#include "device/core/name_rules.h"
#include "device/core/paths.h"
#include "device/core/text.h"
#include "device/core/version.h"

namespace vorn {

namespace {

// The low byte comes first: the bytes B7 00 give 183 + 0 * 256 = 183.
std::uint16_t readU16Le(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

bool checkElfLibrary(const std::string& path, CpuKind kind, std::string& error) {
    const std::string base = baseName(path);
    const int fd = openRegularFile(path);
    if (fd < 0) {
        error = "cannot read " + base;
        return false;
    }
    unsigned char header[64] = {};
    std::size_t got = 0;
    // read() may return fewer bytes than asked for, so the loop goes on until the header is full,
    // the file ends or a read fails; `got` tells how much of it is real.
    while (got < sizeof header) {
        const ssize_t n = ::read(fd, header + got, sizeof header - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const auto refuse = [&](const char* why) {
        error = base + ": " + why;
        return false;
    };
    // The last field used ends at byte 19, so 20 bytes are enough; a shorter file is refused
    // before its zero filling could be taken for header fields.
    if (got < 20 || header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') {
        return refuse("not an ELF library");
    }
    // The byte order must be settled before the two-byte fields are read, since readU16Le decodes
    // only this one.
    if (header[5] != 1) return refuse("not a little-endian library");
    if (readU16Le(header + 16) != 3) return refuse("not a shared library (ET_DYN)");
    const unsigned elfClass = header[4];
    const unsigned machine = readU16Le(header + 18);
    // Class and machine must both fit. A 32-bit ARM library has class 1 and machine 40, so it is
    // refused for kCpuArm64; a kind that is neither of the two skips both tests.
    if (kind == kCpuArm64 && !(elfClass == 2 && machine == 183)) return refuse("not a 64-bit ARM library");
    if (kind == kCpuArm32 && !(elfClass == 1 && machine == 40)) return refuse("not a 32-bit ARM library");
    return true;
}

bool lintPluginFolder(const std::string& path, const std::string& name, CpuKind kind, PluginManifest& manifest,
                      std::vector<std::string>& warnings, std::string& error) {
    if (!findPluginJson(path, manifest, error)) return false;
    // The length counts bytes, not characters: 127 pass and 128 are refused, so accented letters
    // in UTF-8 use up more of it.
    if (name.size() >= 128) {
        error = "folder name is longer than the MPC allows (127)";
        return false;
    }
    // "Acme - VST - Synth" passes by the middle part and "VST - Synth" by its start; "Acme Synth"
    // has neither.
    if (name.find(" - VST - ") == std::string::npos && !startsWith(name, "VST - ")) {
        error = "folder name must be \"<Manufacturer> - VST - <Name>\"";
        return false;
    }
    // Control bytes (NUL among them) pass the MPC's character list, but a
    // NUL would cut the path the system call sees short of the checked name.
    if (stripNameChars(name) != name || startsWith(name, ".") || hasControlBytes(name)) {
        error = kFolderCharactersRefused;
        return false;
    }
    const std::string expected = manifest.folderName();
    if (expected != name) {
        warnings.push_back("folder name differs from plugin.json (\"" + expected +
                           "\"): the MPC may show the default screen");
    }
    if (manifest.numOutputs <= 0) {
        error = "plugin.json numOutputs must be greater than 0 (the MPC hides the plugin otherwise)";
        return false;
    }
    if (!manifest.uidValid) warnings.push_back("plugin.json has no valid uid: saved projects may not find this plugin");
    if (manifest.kind != "instrument" && manifest.kind != "effect") {
        warnings.push_back("unknown kind \"" + manifest.kind + "\", the MPC treats it as an instrument");
    }
    // This must come before a path from the manifest is joined to the folder below, or the library
    // test could open a file elsewhere. Empty entries are skipped, as a package need not bring
    // each build.
    for (const std::string* binary : {&manifest.file, &manifest.file32, &manifest.file64}) {
        if (!binary->empty() && !isSafeRelativePath(*binary)) {
            error = "binary path \"" + *binary + "\" leaves the plugin folder";
            return false;
        }
    }
    const std::string library = manifest.libraryPath(kind);
    if (library.empty()) {
        error = format("no %s build in this package", kind == kCpuArm64 ? "64-bit (file64)" : "32-bit (file32)");
        return false;
    }
    const std::string libraryFile = joinPath(path, library);
    if (!isRegularFile(libraryFile)) {
        error = std::string("the ") + buildFolderName(kind) + " binary \"" + library + "\" is missing";
        return false;
    }
    if (!checkElfLibrary(libraryFile, kind, error)) return false;
    std::string versionXml;
    std::string uiVersion;
    // The rule refuses only on a version it could read: with version.xml absent, unreadable or
    // naming no UI version, the chain stops early and the folder passes. An equal version compares
    // as 0 and passes too.
    if (readFile(joinPath(path, "version.xml"), versionXml, kSmallXmlLimit) && readUiVersion(versionXml, uiVersion) &&
        compareVersions(uiVersion, kSupportedUiVersion) > 0) {
        error = "version.xml asks for UI version " + uiVersion + ", newer than MPC OS supports (0.1.0.0)";
        return false;
    }
    if (!isRegularFile(joinPath(path, "Plugin Skins/TUI.json"))) {
        warnings.push_back("no Plugin Skins/TUI.json: the MPC shows its generic screen");
    }
    return true;
}

bool isSelfFolder(std::string_view name, const std::string& path, const std::string& ownFolder) {
    // Both sides are lowered, so a copy whose name differs only in case still counts as the
    // plugin's own folder.
    if (toLower(std::string(name)) == toLower(std::string(kOwnFolderName))) return true;
    // This catches the folder under another name; an empty `ownFolder` means it is unknown, and
    // then the name alone decides.
    return !ownFolder.empty() && sameFile(path, ownFolder);
}

}  // namespace vorn
