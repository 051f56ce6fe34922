// The paired devices the web service admits, kept in tokens.json. A device
// key opens sessions, so the file is a credential: written with mode 0600,
// and no key is ever logged.
#include <utility>

#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/log.h"
#include "device/core/paths.h"
#include "device/packages/catalog_model.h"
#include "device/plugin/manager.h"

namespace vorn {

namespace {

constexpr std::size_t kTokensLimit = 1048576;
constexpr const char* kTokensName = "tokens.json";

}  // namespace

void Manager::loadPairedDevices() {
    std::lock_guard lock(mutex);
    std::string text;
    // readFile takes only a plain file, so a pipe on a drive cannot hold up the start.
    if (!readFile(joinPath(stateFolder(), kTokensName), text, kTokensLimit)) return;
    Json parsed;
    if (!Json::parse(text, parsed)) return;
    for (const Json& item : parsed.items()) {
        if (item.isString() && isSha256Hex(item.text())) pairedDevices.push_back(item.text());
    }
}

bool Manager::savePairedDevices() {
    Json list(Json::Kind::Array);
    for (const std::string& key : pairedDevices) list.push(key);
    const std::string folder = stateFolder();
    makeDirs(folder);
    const bool written = writeFileAtomic(joinPath(folder, kTokensName), list.dump(false), 0600);
    if (!written) log("web: could not save tokens.json in %s", folder.c_str());
    return written;
}

}  // namespace vorn
