// The GitHub screen's commands that read a repository and fetch its release
// files, and the clearing of what downloads and builds leave in the cache.
#pragma once

#include <cstdint>
#include <span>

#include "desktop/commands/app_state.h"
#include "desktop/commands/dispatch.h"

namespace velmora::commands {

// github_inspect, github_fetch_release.
std::span<const Command> github_commands();
// cache_clear.
std::span<const Command> cache_clear_commands();

// The bytes freed, or the first refusal or failed deletion.
Result<std::uint64_t> cache_clear_blocking(AppState& state);

}  // namespace velmora::commands
