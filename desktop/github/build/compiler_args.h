// How the build calls the compiler: the exact argument lists, the child's
// whole environment, the limits on what it may write, and how its output
// becomes a failure. Fixed dates, mapped path prefixes, hidden symbols and
// section collection make the same project give the same library anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/base/error.h"

namespace velmora::github::build {

enum class CpuKind : std::uint8_t { Arm32, Arm64 };

struct CpuTarget {
  std::string_view name;    // "arm32", "arm64"
  std::string_view target;  // zig's target triple with the glibc floor
  std::string_view cpu;
};
const CpuTarget& cpu_target(CpuKind kind);

struct PrefixMap {
  std::filesystem::path from;
  std::string to;
};

// What every run of one CPU kind shares (the fields the command lines use).
struct CompileConfig {
  std::filesystem::path zig;
  std::vector<std::filesystem::path> includes;  // SDK framework, project src
  std::vector<PrefixMap> prefix_maps;           // WORK/src=., ROOT=zig, SDK=sdk
  std::optional<std::filesystem::path> version_script;
};

// Folders the compiler writes into, watched while it runs.
struct OutputWatch {
  std::vector<std::filesystem::path> folders;
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_total_bytes = 0;
};
inline constexpr std::uint64_t compile_max_file_bytes = 536870912;
inline constexpr std::uint64_t compile_max_total_bytes = 4294967296;
inline constexpr std::uint64_t watch_max_paths = 200000;

inline constexpr std::string_view ir_flags[] = {"-s", "-S", "-emit-llvm", "-Xclang", "-emit-llvm-uselists"};

using Environment = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> include_args(const CompileConfig& config);
std::vector<std::string> compiler_args(CpuKind kind, const CompileConfig& config);
// An IR run: compiler_args plus the IR flags, source, output and dependency file.
std::vector<std::string> ir_run_args(CpuKind kind, const CompileConfig& config, const std::filesystem::path& source,
                                     const std::filesystem::path& ir, const std::filesystem::path& dependencies);
// The dependency run after a failed IR run.
std::vector<std::string> dependency_run_args(CpuKind kind, const CompileConfig& config,
                                             const std::filesystem::path& source,
                                             const std::filesystem::path& dependencies,
                                             const std::filesystem::path& scratch);
std::vector<std::string> link_args(CpuKind kind, const CompileConfig& config, const std::filesystem::path& library,
                                   const std::vector<std::filesystem::path>& ir_files);

// Reads SystemRoot and windir; tests replace it.
using EnvironmentLookup = std::optional<std::string> (*)(const char* name);
std::optional<std::string> program_environment(const char* name);
Environment child_environment(const std::filesystem::path& global_cache, const std::filesystem::path& local_cache,
                              const std::filesystem::path& temporary, EnvironmentLookup lookup = program_environment);

// The first limit the watched folders break, if any.
std::optional<std::string> output_limits(const OutputWatch& watch);

inline constexpr std::size_t max_line_bytes = 2000;
std::string cut_line(std::string_view line);

struct RunResult {
  std::string output;
  std::optional<int> exit_code;  // none when killed
};
Error compiler_failure(std::string_view phase, std::string_view label, const RunResult& run);

}  // namespace velmora::github::build
