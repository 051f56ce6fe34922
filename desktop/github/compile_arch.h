// Turning the project's sources into one shared library for one CPU kind:
// every source to LLVM IR first, each reviewed with what it read, then all
// reviewed IR linked in one run, so nothing unreviewed reaches the library.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/base/error.h"
#include "desktop/github/build/build_log.h"
#include "desktop/github/build/compiler_args.h"
#include "desktop/github/build/sdk_check.h"
#include "desktop/github/project.h"
#include "desktop/github/toolchain/prepare.h"

namespace velmora::github::build {

// What the driver settles before compiling.
struct BuildPlan {
  std::filesystem::path work;  // WORK
  std::filesystem::path repository_root;  // WORK/src
  std::filesystem::path project;
  std::string project_relative;  // "" for the repository root
  PluginFacts facts;
  std::vector<std::filesystem::path> sources;
  std::string library_base;
  std::string plugin_folder;
  std::filesystem::path staging;  // WORK/out/PLUGIN FOLDER
  SdkFiles sdk;
  toolchain::InstalledToolchain toolchain;
  std::filesystem::path toolchain_root;  // canonical
  std::vector<std::filesystem::path> allowed_roots;
  // The SDK's export list until the linker rejects it once; none after.
  std::optional<std::filesystem::path> version_script;
};

inline constexpr std::string_view unused_argument_note = "argument unused during compilation";

// How many sources compile at once for a processor count (0: unknown).
unsigned parallel_compiles(unsigned processors);

// The library's path inside the staging folder for the CPU kind, with the
// default_library_path warning when plugin.json names none.
Result<std::filesystem::path> library_path(CpuKind kind, const BuildPlan& plan, BuildLog& log);

// Blocking; the compiler processes run in their own jobs.
Result<void> compile_arch(CpuKind kind, BuildPlan& plan, BuildLog& log);

}  // namespace velmora::github::build
