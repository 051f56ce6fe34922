#include "device/core/system_paths.h"

#include <mutex>
#include <utility>

namespace vorn {

namespace {

struct Paths {
    std::string logFolder = "/tmp/velmora";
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

void SystemPaths::reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.paths = Paths{};
}

}  // namespace vorn
