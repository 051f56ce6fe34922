// The MPC screen's texts: the seven status lines and the details page.
#include "device/plugin/manager.h"

namespace vorn {

ScreenStatus Manager::screenStatus() {
    std::lock_guard lock(mutex);
    ScreenStatus status;
    status.status = label;
    return status;
}

ScreenPage Manager::screenPage() { return ScreenPage{}; }

std::int32_t Manager::targetIndex() { return 0; }

void Manager::publishList() {}

}  // namespace vorn
