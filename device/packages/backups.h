// Backups of plugin folders that an install or a removal moved aside, as the
// Manager lists them for restore and delete.
#pragma once

#include <string>

namespace vorn {

struct BackupEntry {
    std::string path;  // the backup folder; entries are identified by it
};

}  // namespace vorn
