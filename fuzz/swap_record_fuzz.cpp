// Feeds any bytes as the swap record of an interrupted install: the record
// lies on a drive that may have been prepared anywhere. Whatever it says,
// nothing but the drive's own backup entry may move, and only into the
// drive's plugin folder; the folders beside the drive stay as they were, and
// installed.json gets records only under plain folder names.
//
// The run works in a temporary folder of its own; "$D" in the input stands
// for the drive's mount there, so that the seeds can name the drive's paths.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/system_paths.h"
#include "device/core/text.h"
#include "device/packages/install_records.h"
#include "device/packages/swap_record.h"

namespace {

void check(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "check at line %d failed\n", line);
    std::abort();
}

const std::vector<std::string> kBeside = {"drive", "log", "outside"};
const std::vector<std::string> kOutside = {"A - VST - X", "backup"};

std::string folder = "/tmp/vorn-swap-fuzz-XXXXXX";
std::string entry;      // the drive's one backup entry
std::string root;       // the staging folder of the interrupted install
std::string newFolder;  // its new folder

void removeFolder() { vorn::removeTree(folder); }

vorn::Drive makeDrive() {
    check(::mkdtemp(folder.data()) != nullptr);
    std::atexit(removeFolder);
    vorn::SystemPaths::setLogFolder(folder + "/log");
    vorn::Drive drive;
    drive.name = "drive";
    drive.mount = folder + "/drive";
    entry = drive.stateFolder() + "/backup/A - VST - X/000001_20240101-000000_1.0";
    root = drive.stateFolder() + "/staging/0123456789ab";
    newFolder = root + "/A - VST - X";
    check(vorn::makeDirs(entry) && vorn::makeDirs(newFolder) && vorn::makeDirs(drive.pluginFolder()) &&
          vorn::makeDirs(folder + "/log"));
    for (const std::string& name : kOutside) check(vorn::makeDirs(folder + "/outside/" + name));
    return drive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vorn::Drive drive = makeDrive();
    const std::string text =
        vorn::replaceAll(std::string(reinterpret_cast<const char*>(data), size), "$D", drive.mount);
    // A plain write: the flush of an atomic one would be most of the run.
    std::FILE* record = std::fopen((root + "/swap.json").c_str(), "wb");
    check(record != nullptr);
    check(std::fwrite(text.data(), 1, text.size(), record) == text.size() && std::fclose(record) == 0);
    vorn::finishInterruptedSwaps(drive);

    // The one thing a record may do: put the entry back as an old copy.
    const std::vector<std::string> plugins = vorn::listDir(drive.pluginFolder(), false);
    check(plugins.size() <= 1);
    if (plugins.size() == 1) {
        check(!vorn::pathExists(entry));
        check(vorn::renamePath(drive.pluginFolder() + "/" + plugins[0], entry));
    }
    check(vorn::isDirectory(entry) && vorn::isDirectory(newFolder));
    check(vorn::listDir(folder, false) == kBeside);
    check(vorn::listDir(folder + "/outside", false) == kOutside);
    const std::string records = vorn::installRecordsPath(drive);
    std::string recordsText;
    if (vorn::readFile(records, recordsText, vorn::kInstallRecordsLimit)) {
        vorn::Json json;
        check(vorn::Json::parse(recordsText, json) && json.isObject());
        for (const vorn::Json::Member& member : json.members()) {
            check(!member.first.empty() && member.first.find('/') == std::string::npos && member.first != "." &&
                  member.first != ".." && member.first.find('\0') == std::string::npos);
        }
        check(vorn::removeTree(records));
    }
    return 0;
}
