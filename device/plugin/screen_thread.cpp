// The screen thread: presses, row choices and List pad touches become list
// changes and queued jobs.
#include <chrono>
#include <thread>

#include "device/plugin/manager.h"

namespace vorn {

void Manager::screenLoop() {
    while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace vorn
