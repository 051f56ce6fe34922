#include "device/core/screen_rows.h"
