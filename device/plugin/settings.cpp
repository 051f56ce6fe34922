// The Manager's settings: loading config.json at start, saving it, the
// one-time move of settings files from other drives, and the settings
// request of the web API.
#include <string_view>
#include <utility>

#include "device/core/files.h"
#include "device/core/log.h"
#include "device/core/paths.h"
#include "device/plugin/manager.h"
#include "device/plugin/settings.h"

namespace vorn {

std::string Manager::stateFolder() const { return stateFolderFor(drives); }

void Manager::migrateStateFiles() {
    std::vector<Drive> copy;
    std::string folder;
    {
        std::lock_guard lock(mutex);
        copy = drives;
        folder = stateFolder();
    }
    for (const Drive& drive : copy) {
        const std::string own = drive.stateFolder();
        if (own == folder || !isDirectory(own)) continue;
        bool failed = false;
        for (const char* name : {"config.json", "tokens.json"}) {
            const std::string from = joinPath(own, name);
            const std::string to = joinPath(folder, name);
            if (!isRegularFile(from) || isRegularFile(to)) continue;
            std::string content;
            // tokens.json holds the keys that open sessions: it stays unreadable to others.
            const unsigned mode = std::string_view(name) == "tokens.json" ? 0600 : 0644;
            if (makeDirs(folder) && readFile(from, content, kConfigLimit) && writeFileAtomic(to, content, mode)) {
                log("settings: moved %s from %s to %s", name, own.c_str(), folder.c_str());
            } else {
                failed = true;
            }
        }
        if (!failed && drive.system && baseName(own) == ".velmora" &&
            !isDirectory(joinPath(drive.mount, "VST2 Plugins"))) {
            if (removeTree(own)) log("settings: removed %s from the MPC system partition", own.c_str());
        }
    }
}

void Manager::loadConfig() {
    std::lock_guard lock(mutex);
    std::string text;
    // readFile takes only a plain file: the state folder lies on a drive
    // anyone can write, and a pipe there must not hold up the start.
    const std::string path = joinPath(stateFolder(), "config.json");
    if (!readFile(path, text, kConfigLimit)) text.clear();
    ConfigLoad load = readConfigText(text, drives);
    sources = std::move(load.values.sources);
    target = std::move(load.values.target);
    beta = load.values.beta;
    web = load.values.web;
    slot = load.values.slot;
    if (!load.mustSave()) return;
    saveConfig();
    if (load.oldDefaultReplaced) log("settings: the old default catalog is switched off");
    if (load.targetWasSystem) log("settings: install target was the MPC system partition; using user storage");
}

bool Manager::saveConfig() {
    const std::string text = configText(ConfigValues{sources, target, beta, web, slot});
    const std::string folder = stateFolder();
    makeDirs(folder);
    const bool written = writeFileAtomic(joinPath(folder, "config.json"), text);
    if (!written) log("could not save config in %s", folder.c_str());
    return written;
}

bool Manager::applySettings(const Json& body, std::string& error) {
    SettingsChange change;
    {
        std::lock_guard lock(mutex);
        // Every present key is checked before any is applied: a refused
        // request changes nothing.
        if (!planSettings(body, drives, web, change, error)) return false;
        if (change.hasSources) sources = std::move(change.sources);
        if (change.hasTarget) target = change.target;
        if (change.hasBeta) {
            if (change.betaIsBool) beta = change.beta;
            publishList();
        }
        saveConfig();
    }
    if (change.hasSources) queueRefresh();
    if (change.hasWeb) webRequest.store(change.web ? 1 : 0);
    return true;
}

}  // namespace vorn
