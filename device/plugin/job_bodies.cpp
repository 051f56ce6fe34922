// The worker's job bodies: what each queued job does.
#include <utility>

#include "device/core/log.h"
#include "device/plugin/manager.h"

namespace vorn {

void Manager::doRefresh(bool) {
    DeviceInfo info = deviceInfoReader();
    std::vector<Drive> scanned = driveScanner();
    std::lock_guard lock(mutex);
    deviceInfo = std::move(info);
    drives = std::move(scanned);
    screenGeneration.fetch_add(1);
}

void Manager::doInstall(const std::string&, const std::string&, const std::string&, const std::string&) {
    log("job Install: not built yet");
}

void Manager::doUpdateAll() { log("job UpdateAll: not built yet"); }

void Manager::doRemove(const std::string&, const std::string&) { log("job Remove: not built yet"); }

void Manager::doRestore(const std::string&) { log("job Restore: not built yet"); }

void Manager::doDeleteBackup(const std::string&) { log("job DeleteBackup: not built yet"); }

void Manager::doLocalZip(const std::string& path, const std::string&, const std::string&) {
    log("job LocalZip: not built yet");
    deleteDroppedUploads({path});  // an upload is never left behind
}

}  // namespace vorn
