#include "device/core/system_paths.h"

#include <mutex>
#include <utility>

namespace vorn {

namespace {

struct Paths {
    std::string logFolder = "/tmp/velmora";
    std::string mountTable = "/proc/mounts";
    std::string modelFile = "/sys/firmware/devicetree/base/model";
    // Named after the MPC application's reverse-domain identifier.
    std::string mpcVersionFile = "/tmp/com.akaipro.mpc.version";
};

struct State {
    std::mutex mutex;
    Paths paths;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

std::string SystemPaths::logFolder() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.paths.logFolder;
}

void SystemPaths::setLogFolder(std::string folder) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.paths.logFolder = std::move(folder);
}

std::string SystemPaths::mountTable() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.paths.mountTable;
}

void SystemPaths::setMountTable(std::string path) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.paths.mountTable = std::move(path);
}

std::string SystemPaths::modelFile() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.paths.modelFile;
}

void SystemPaths::setModelFile(std::string path) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.paths.modelFile = std::move(path);
}

std::string SystemPaths::mpcVersionFile() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.paths.mpcVersionFile;
}

void SystemPaths::setMpcVersionFile(std::string path) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.paths.mpcVersionFile = std::move(path);
}

void SystemPaths::reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.paths = Paths{};
}

}  // namespace vorn
