// This installation's place in gradual releases: a number 0 to 99 drawn once
// and kept in "release-slot" in the settings folder. A release reaches the
// installations whose slot is below its rollout value.
#pragma once

#include <cstdint>

#include "desktop/base/app.h"
#include "desktop/base/error.h"

namespace velmora::commands {

// The kept slot; when the file is missing or holds no number below 100, a
// new one drawn and kept. A slot that cannot be kept is still answered, with
// the warning "could not keep the place in gradual releases". Fails only when
// there is no settings folder.
Result<std::uint8_t> release_slot(const shell::App& app);

}  // namespace velmora::commands
