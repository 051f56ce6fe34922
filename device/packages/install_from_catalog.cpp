#include "device/packages/install_from_catalog.h"
