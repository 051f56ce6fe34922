// The record of an install's swap, kept in its staging folder while old
// copies are moved aside, so that a start-up after a crash can put them back
// when the new folder never reached its place.
#pragma once

#include <string>
#include <vector>

#include "device/core/json.h"
#include "device/packages/drives.h"
#include "device/packages/install_records.h"

namespace vorn {

// Full paths here; the file names them from the drive's mount down
// ("VST2 Plugins/<folder>"), so that it holds wherever the drive is mounted.
struct SwapRecord {
    std::string target;     // "<mount>/VST2 Plugins/<folder>"
    std::string newFolder;  // the new folder inside the staging folder
    struct Copy {
        std::string path;        // where the old copy lived
        std::string backupPath;  // the backup entry it is moved to
    };
    std::vector<Copy> copies;  // those about to be moved or already moved
    // installed.json on either side of the swap: the new folder's record, and
    // what the file held for the target and every copy's folder, so that a
    // start-up can make it agree with the version it leaves in place. Records
    // of older installs lack them; their start-up leaves the file alone.
    bool hasRecords = false;
    Json record{};
    std::vector<RecordChange> oldRecords{};
};

// installed.json's changes once the new folder holds the target: its record,
// and no record for every other copy's folder.
std::vector<RecordChange> recordsAfterSwap(const SwapRecord& record);
// "swap.json" in the staging folder, replaced atomically and flushed to the
// drive; false, writing nothing, when a path lies outside the drive that
// holds the staging folder, and false when it could not be written or flushed.
bool writeSwapRecord(const std::string& stagingRoot, const SwapRecord& record);
// Removes the staging folder's swap record; true when it is gone. It goes
// before anything else of the folder: beside a half-removed new folder it
// would read as a swap whose new folder reached its place.
bool dropSwapRecord(const std::string& stagingRoot);
// Finishes every swap recorded under the drive's "staging" folder: while
// the new folder is still in staging, each old copy whose backup entry
// exists goes back to its free path and installed.json gets the old records
// back; once the new folder holds the target, installed.json gets its record
// and the other copies' records go. Each finished swap's record is dropped.
// False when installed.json could not be written or a record not dropped:
// the staging folder must then stay for the next start.
bool finishInterruptedSwaps(const Drive& drive);

}  // namespace vorn
