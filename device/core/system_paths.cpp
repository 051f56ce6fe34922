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

std::string read(std::string Paths::*field) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.paths.*field;
}

void write(std::string Paths::*field, std::string value) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.paths.*field = std::move(value);
}

}  // namespace

std::string SystemPaths::logFolder() { return read(&Paths::logFolder); }

void SystemPaths::setLogFolder(std::string folder) { write(&Paths::logFolder, std::move(folder)); }

std::string SystemPaths::mountTable() { return read(&Paths::mountTable); }

void SystemPaths::setMountTable(std::string path) { write(&Paths::mountTable, std::move(path)); }

std::string SystemPaths::modelFile() { return read(&Paths::modelFile); }

void SystemPaths::setModelFile(std::string path) { write(&Paths::modelFile, std::move(path)); }

std::string SystemPaths::mpcVersionFile() { return read(&Paths::mpcVersionFile); }

void SystemPaths::setMpcVersionFile(std::string path) { write(&Paths::mpcVersionFile, std::move(path)); }

void SystemPaths::reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.paths = Paths{};
}

}  // namespace vorn
