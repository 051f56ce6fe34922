// The paired devices the web service admits, kept in tokens.json.
#include "device/plugin/manager.h"

namespace vorn {

void Manager::loadPairedDevices() {}

}  // namespace vorn
