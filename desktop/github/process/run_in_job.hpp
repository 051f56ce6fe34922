// Every program a build starts runs through here: a cleared environment,
// standard input from nothing, both output streams read line by line, the
// compiler's output folders checked four times a second, a time limit and
// the build's cancellation. Whatever happens, nothing it started outlives
// the call.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/error.h"
#include "desktop/github/build/compiler_args.h"

namespace velmora::github::process {

struct RunRequest {
  std::chrono::nanoseconds time_limit{};
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path working_folder;
  build::Environment environment;
  const std::stop_token* cancellation = nullptr;
  std::string phase;
  const build::OutputWatch* watch = nullptr;
  std::function<void(std::string_view)> on_line;
};

// The kept output (each line and "\n", at most 1 MiB) and the exit code
// (none when a signal ended the program).
using RunOutput = build::RunResult;

inline constexpr std::size_t kept_output_limit = 1048576;
inline constexpr std::uint64_t process_memory_limit = 4294967296;
inline constexpr unsigned active_process_limit = 256;

// Blocking: run it on a worker thread.
Result<RunOutput> run_in_job(const RunRequest& request);

// "the compiler took longer than {} minutes and was stopped".
std::string time_limit_text(std::chrono::nanoseconds limit);

}  // namespace velmora::github::process
