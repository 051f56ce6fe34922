// Packages that other zip readers would read otherwise than ours, made by the
// hand-made zip builder, through the reader and the package rules and then
// the install onto an ext4 loop image that holds an older version with a
// backup: each is refused with its text before anything reaches the drive.
// Beside them, packages zipped by Info-ZIP zip, Python's zipfile, bsdtar and
// libzip's ziptool, each run here, install byte for byte on the same image.
// Both run inside a private mount namespace (the program starts itself again
// under "unshare -m", through the emulator on the ARM builds).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device/core/files.h"
#include "device/core/paths.h"
#include "device/core/tests/child_program.h"
#include "device/core/tests/temp_dir.h"
#include "device/core/tests/test_again.h"
#include "device/packages/backups.h"
#include "device/packages/drives.h"
#include "device/packages/install.h"
#include "device/packages/package_checks.h"
#include "device/packages/tests/loop_drives.h"
#include "device/packages/tests/plugin_package_fixture.h"
#include "device/packages/tests/zip_maker.h"

namespace {

using coretest::readText;
using coretest::shellQuoted;
using coretest::writeText;
using packagetest::filesOf;
using packagetest::PluginRecipe;
using packagetest::snapshot;
using vorn::Drive;
using vorn::InstallRequest;
using vorn::InstallResult;
using ziptest::Item;
using ziptest::Layout;

const std::string kFolder = "A - VST - X/";

PluginRecipe demoPad(const std::string& version) {
    PluginRecipe recipe;
    recipe.id = "demo.pad";
    recipe.version = version;
    return recipe;
}

// The package's files as stored entries under the plugin folder: plugin.json
// and the library first, so that the first three make a package.
std::vector<Item> packageItems(const PluginRecipe& recipe) {
    std::vector<Item> items;
    for (const auto& [path, bytes] : recipe.tree()) {
        Item item;
        item.name = kFolder + path;
        item.content = bytes;
        const bool first = path == "plugin.json" || path == "X.so";
        items.insert(first ? items.begin() : items.end(), std::move(item));
    }
    return items;
}

// A second plugin.json, of another plugin, under a name that aliases the first.
Item evilPluginJson(const std::string& name) {
    PluginRecipe evil = demoPad("6.6.6");
    evil.id = "evil.other";
    Item item;
    item.name = name;
    item.content = evil.pluginJson();
    return item;
}

std::string withItem(Item extra) {
    Layout l;
    l.items = packageItems(demoPad("2.0"));
    l.items.push_back(std::move(extra));
    return ziptest::build(l);
}

std::string withLocal(const std::string& name, const std::function<void(Item&)>& change) {
    Layout l;
    l.items = packageItems(demoPad("2.0"));
    for (Item& item : l.items) {
        if (item.name == kFolder + name) change(item);
    }
    return ziptest::build(l);
}

// The package with `fillers` more empty presets after it, its directory
// counting `count` entries (all of them when unset).
std::string withFillers(std::size_t keep, std::uint64_t fillers, std::optional<std::uint64_t> count, bool zip64End,
                        std::string (*name)(std::uint64_t)) {
    Layout l;
    l.items = packageItems(demoPad("2.0"));
    l.items.resize(keep);
    l.fillers = fillers;
    l.fillerName = name;
    l.count = count;
    l.zip64End = zip64End;
    return ziptest::build(l);
}

std::string presetName(std::uint64_t i) { return kFolder + "Presets/f" + std::to_string(i) + ".fxp"; }

struct CraftedZip {
    const char* label;
    std::function<std::string()> bytes;
    std::string error;
};

std::vector<CraftedZip> craftedZips() {
    return {
        // 30 entries over one kernel of 52 MB of zeros: 330 KB unpacking to
        // 1.5 GB, just within the rules' limit.
        {"entries quoting the next one's local header",
         [] { return ziptest::quotingBomb(packageItems(demoPad("2.0")), kFolder + "Presets/", 30, 52000000); },
         "corrupt zip directory entry A - VST - X/Presets/bomb00.bin"},
        {"a local extra field reaching into the next entry",
         [] {
             Layout l;
             l.items = packageItems(demoPad("2.0"));
             std::string zip = ziptest::build(l);
             zip[28] = 1;  // the first entry's
             return zip;
         },
         "corrupt zip directory entry A - VST - X/plugin.json"},
        {"70002 headers, counted as 4466 by the 16-bit count",
         [] { return withFillers(4, 70002 - 4, 70002 & 0xFFFF, false, presetName); }, "corrupt zip directory"},
        {"65539 headers counted as 3, hiding ../evil.txt",
         [] {
             return withFillers(3, 65536, 3, false, [](std::uint64_t i) {
                 return i == 40000 ? std::string("../evil.txt") : presetName(i);
             });
         },
         "corrupt zip directory"},
        {"65539 headers counted by a zip64 record, 3 by the plain one",
         [] {
             std::string zip = withFillers(3, 65536, std::nullopt, true, [](std::uint64_t i) {
                 return i == 40000 ? std::string("../evil.txt") : presetName(i);
             });
             ziptest::setPlainEndRecord(zip, 3);
             return zip;
         },
         "corrupt zip directory"},
        {"70002 headers counted by the zip64 end record",
         [] { return withFillers(4, 70002 - 4, std::nullopt, true, presetName); }, "the zip has too many files"},
        {"a \".\" part: a second plugin.json",
         [] { return withItem(evilPluginJson(kFolder + "./plugin.json")); },
         "unsafe path in zip: A - VST - X/./plugin.json"},
        {"an empty part",
         [] {
             Item item;
             item.name = kFolder + "Presets//factory.fxp";
             return withItem(item);
         },
         "unsafe path in zip: A - VST - X/Presets//factory.fxp"},
        {"another case: one file on FAT and exFAT", [] { return withItem(evilPluginJson(kFolder + "PLUGIN.json")); },
         "the zip lists a file twice: A - VST - X/PLUGIN.json"},
        {"the plugin folder in another case: one folder on FAT and exFAT",
         [] {
             Item item;
             item.name = "A - VST - x/Presets/other.fxp";
             return withItem(item);
         },
         "the zip has the top folder in two spellings (\"A - VST - X\" and \"A - VST - x\")"},
        {"a trailing dot: one file on FAT and exFAT", [] { return withItem(evilPluginJson(kFolder + "plugin.json.")); },
         "the zip lists a file twice: A - VST - X/plugin.json."},
        {"a method only the local header gives",
         [] { return withLocal("Presets/factory.fxp", [](Item& item) { item.localMethod = 8; }); },
         "zip headers disagree about A - VST - X/Presets/factory.fxp"},
        {"an encryption bit only the local header sets",
         [] { return withLocal("X.so", [](Item& item) { item.localFlags = 1; }); },
         "zip headers disagree about A - VST - X/X.so"},
    };
}

// The plugin folder of a tool-made package: the recipe's files, names in
// both Unicode normalisations (two files everywhere), an empty file, and a
// sample that spans many 64 KiB chunks.
std::map<std::string, std::string> toolTree(const PluginRecipe& recipe) {
    std::map<std::string, std::string> files = recipe.tree();
    files["Presets/Caf\xc3\xa9.fxp"] = "composed " + recipe.version;
    files["Presets/Cafe\xcc\x81.fxp"] = "decomposed " + recipe.version;
    files["Samples/empty.wav"] = "";
    std::string sample;
    std::uint32_t state = 12345;
    for (int i = 0; i < 400000; ++i) {
        state = state * 1103515245u + 12345u;
        sample += static_cast<char>(i % 3 == 0 ? (state >> 24) : (i / 7) & 0x3F);
    }
    files["Samples/Kit 1/hit.wav"] = sample;
    return files;
}

// Python's zipfile over a folder: stored, deflated, zip64 forced, or
// written into a pipe (no seeking back: data descriptors).
const char* const kZipfileScript = R"(import os, sys, zipfile
mode, target = sys.argv[1], sys.argv[2]
out = sys.stdout.buffer if target == "-" else target
method = zipfile.ZIP_STORED if mode == "stored" else zipfile.ZIP_DEFLATED
with zipfile.ZipFile(out, "w", compression=method) as z:
    for top, dirs, files in os.walk("A - VST - X"):
        dirs.sort()
        z.write(top)
        for name in sorted(files):
            path = os.path.join(top, name)
            info = zipfile.ZipInfo.from_file(path)
            info.compress_type = method
            with open(path, "rb") as f, z.open(info, "w", force_zip64=(mode == "zip64")) as w:
                w.write(f.read())
)";

struct ToolZip {
    const char* label;
    const char* tool;
    std::string mark;  // bytes the zip must hold for the row to test what it says

    // The shell command that zips the folder "A - VST - X" of the current
    // folder into the zip, given the zip's path and the list of the tree.
    std::function<std::string(const std::string& zip, const std::map<std::string, std::string>& tree)> command;
};

std::string python(const std::string& mode, const std::string& zip) {
    return "python3 zipfile.py " + mode + " " + (zip == "-" ? "-" : shellQuoted(zip));
}

const std::string kDescriptor("PK\x07\x08", 4);
const std::string kZip64End("PK\x06\x06", 4);
// A zip64 extra field with both sizes, in a local header.
const std::string kZip64Extra("\x01\x00\x10\x00", 4);

std::vector<ToolZip> toolZips() {
    const auto plain = [](std::string command) {
        return [command](const std::string& zip, const std::map<std::string, std::string>&) {
            std::string out = command;
            out.replace(out.find("ZIP"), 3, shellQuoted(zip));
            return out;
        };
    };
    return {
        {"Info-ZIP zip", "zip", "", plain("zip -q -r -X ZIP 'A - VST - X'")},
        {"Info-ZIP zip, stored", "zip", "", plain("zip -q -r -X -0 ZIP 'A - VST - X'")},
        {"Info-ZIP zip, zip64", "zip", kZip64End, plain("zip -q -r -X -fz ZIP 'A - VST - X'")},
        {"Info-ZIP zip into a pipe", "zip", kDescriptor, plain("zip -q -r -X - 'A - VST - X' | cat > ZIP")},
        {"Python zipfile, stored", "python3", "",
         [](const std::string& zip, const std::map<std::string, std::string>&) { return python("stored", zip); }},
        {"Python zipfile, deflated", "python3", "",
         [](const std::string& zip, const std::map<std::string, std::string>&) { return python("deflated", zip); }},
        {"Python zipfile, zip64", "python3", kZip64Extra,
         [](const std::string& zip, const std::map<std::string, std::string>&) { return python("zip64", zip); }},
        {"Python zipfile into a pipe", "python3", kDescriptor,
         [](const std::string& zip, const std::map<std::string, std::string>&) {
             return python("deflated", "-") + " | cat > " + shellQuoted(zip);
         }},
        {"bsdtar", "bsdtar", kDescriptor, plain("LC_ALL=C.UTF-8 bsdtar --format zip -cf ZIP 'A - VST - X'")},
        {"bsdtar, stored", "bsdtar", kDescriptor,
         plain("LC_ALL=C.UTF-8 bsdtar --format zip --options zip:compression=store -cf ZIP 'A - VST - X'")},
        {"libzip ziptool", "ziptool", "",
         [](const std::string& zip, const std::map<std::string, std::string>& tree) {
             std::string command = "ziptool -n " + shellQuoted(zip);
             for (const auto& entry : tree) {
                 const std::string name = kFolder + entry.first;
                 command += " add_file " + shellQuoted(name) + " " + shellQuoted(name) + " 0 0";
             }
             return command;
         }},
    };
}

class CraftedZips : public packagestest::LoopDrives {
protected:
    static Drive scanned(const std::string& mount) {
        const std::vector<Drive> drives = vorn::scanDrives();
        const Drive* drive = vorn::findDrive(drives, mount);
        return drive ? *drive : Drive();
    }

    InstallResult install(const std::string& zip) const {
        InstallRequest request;
        request.zipPath = zip;
        request.drive = drive_;
        request.cpuKind = vorn::kCpuArm64;
        request.source = "upload";
        return vorn::installPackage(request);
    }

    // A first version and an update of it, so that a backup entry is there too.
    void installOldVersion() {
        for (const char* version : {"1.0", "1.1"}) {
            const std::string zip = work_ / (std::string("old-") + version + ".zip");
            packagetest::writePackage(zip, demoPad(version));
            const InstallResult result = install(zip);
            ASSERT_TRUE(result.ok) << result.error;
        }
    }

    // The drive usbA, holding the old version and its backup.
    void mountWithOldVersion() {
        MOUNT_LOOP_IMAGE("usbA", 64);
        drive_ = scanned("/media/usbA");
        ASSERT_EQ(drive_.problem, "");
        installOldVersion();
    }

    std::vector<std::string> stagingLeft() const {
        return vorn::listDir(vorn::joinPath(drive_.stateFolder(), "staging"), false);
    }

    coretest::TempDir work_;
    Drive drive_;
};

TEST_F(CraftedZips, AreRefusedBeforeTheyReachTheDrive) {
    IN_LOOP_NAMESPACE(CRAFTED_ZIPS_TESTS_EMULATOR, CRAFTED_ZIPS_TESTS_PROGRAM);
    mountWithOldVersion();
    if (HasFatalFailure() || IsSkipped()) return;
    // All of /media but the staging folder: the old version, its backup,
    // the records, and whatever a path leading out of the package would hit.
    const auto before = snapshot("/media", {"usbA/.velmora/staging"});
    ASSERT_EQ(vorn::listDir(vorn::backupFolderOf(drive_, "A - VST - X"), false).size(), 1u);

    int n = 0;
    for (const CraftedZip& c : craftedZips()) {
        SCOPED_TRACE(c.label);
        const std::string zip = work_ / ("crafted" + std::to_string(++n) + ".zip");
        writeText(zip, c.bytes());

        vorn::PackageIdentity identity;
        std::string error;
        EXPECT_FALSE(vorn::readZipManifest(zip, identity, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(identity.folder, "");
        EXPECT_EQ(identity.id, "");

        const InstallResult result = install(zip);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(snapshot("/media", {"usbA/.velmora/staging"}), before);
        EXPECT_EQ(stagingLeft(), std::vector<std::string>{});
    }
}

TEST_F(CraftedZips, ToolMadePackagesInstallByteForByte) {
    IN_LOOP_NAMESPACE(CRAFTED_ZIPS_TESTS_EMULATOR, CRAFTED_ZIPS_TESTS_PROGRAM);
    mountWithOldVersion();
    if (HasFatalFailure() || IsSkipped()) return;
    writeText(work_ / "zipfile.py", kZipfileScript);

    std::vector<std::string> missing;
    int n = 0;
    for (const ToolZip& t : toolZips()) {
        SCOPED_TRACE(t.label);
        if (!coretest::haveCommand(t.tool)) {
            missing.push_back(t.tool);
            continue;
        }
        const PluginRecipe recipe = demoPad("2." + std::to_string(++n));
        const std::map<std::string, std::string> tree = toolTree(recipe);
        const std::string source = work_ / ("src" + std::to_string(n));
        for (const auto& [path, bytes] : tree) {
            ASSERT_TRUE(vorn::makeDirs(vorn::parentPath(source + "/" + kFolder + path)));
            writeText(source + "/" + kFolder + path, bytes);
        }
        const std::string zip = work_ / ("tool" + std::to_string(n) + ".zip");
        const std::string command = "cd " + shellQuoted(source) + " && cp " + shellQuoted(work_ / "zipfile.py") +
                                    " . && " + t.command(zip, tree);
        ASSERT_TRUE(coretest::shell(command)) << command;
        EXPECT_NE(readText(zip).find(t.mark), std::string::npos);

        vorn::PackageIdentity identity;
        std::string error;
        EXPECT_TRUE(vorn::readZipManifest(zip, identity, error)) << error;
        EXPECT_EQ(identity.id, "demo.pad");
        const InstallResult result = install(zip);
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.previousVersion, n == 1 ? "1.1" : "2." + std::to_string(n - 1));
        EXPECT_EQ(filesOf(drive_.pluginFolder() + "/A - VST - X"), tree);
        EXPECT_EQ(stagingLeft(), std::vector<std::string>{});
    }
    if (!missing.empty()) {
        std::string names;
        for (const std::string& tool : missing) names += (names.empty() ? "" : ", ") + tool;
        SKIP_INSIDE("not installed here: " + names);
    }
}

}  // namespace
