// The Manager's side of the web service: starting and stopping the server
// and the paired devices it admits.
#include "device/plugin/manager.h"

namespace vorn {

void Manager::loadPairedDevices() {}

void Manager::applyWebState() {}

}  // namespace vorn
