// The Manager's side of the web server: starting and stopping it when Web
// Access changes.
#include "device/plugin/manager.h"

namespace vorn {

void Manager::applyWebState() {}

}  // namespace vorn
