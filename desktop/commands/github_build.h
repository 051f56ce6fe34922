// github_build: from a repository link and a branch, tag or commit to a
// checked plugin package in the cache.
#pragma once

#include <span>

#include "desktop/commands/dispatch.h"
#include "desktop/github/toolchain/prepare.h"

namespace velmora::commands {

// github_build.
std::span<const Command> github_build_commands();

// Tests serve their own compiler archive; empty: the release's own table.
void set_build_toolchain_for_tests(github::toolchain::PrepareSeams seams);

}  // namespace velmora::commands
