// The two large read answers of the web API: /api/state and /api/catalog.
#include "device/plugin/manager.h"

namespace vorn {

Json Manager::stateJson() {
    std::lock_guard lock(mutex);
    return Json(Json::Kind::Object);
}

Json Manager::catalogJson() {
    std::lock_guard lock(mutex);
    return Json(Json::Kind::Object);
}

}  // namespace vorn
