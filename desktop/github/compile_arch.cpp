/*
 * Compiles a plan's sources for one CPU kind and links the result. compile_arch makes the work
 * folders, fills one ArchRun and passes it to compile_all, whose threads call compile_source and
 * store each outcome in a slot by list position. link_library runs only after compile_all has
 * returned an IR path for every source. Failures come back as Error values, several of them logged
 * on the way. The caller's BuildPlan is shared between calls: a version script dropped while
 * linking one CPU kind stays dropped for later calls with the same plan.
 */
#include "desktop/github/compile_arch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "desktop/github/archive.h"
#include "desktop/github/download.h"
#include "desktop/github/process/run_in_job.hpp"
#include "desktop/github/release.h"
#include "desktop/github/review.h"
#include "desktop/packages/text.h"

namespace velmora::github::build {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Counts for one compiler process, not for the whole build: a source that needs the extra
// dependency run gets the full limit twice.
constexpr auto run_time_limit = 300s;

struct ArchInfo {
  BuildStep phase;
  std::string_view key;
  std::string_view suffix;
};

ArchInfo arch_info(CpuKind kind) {
  return kind == CpuKind::Arm32 ? ArchInfo{BuildStep::CompileArm32, "file32", "-arm32.so"}
                                : ArchInfo{BuildStep::CompileArm64, "file64", "-arm64.so"};
}

// Everything the runs of one CPU kind share.
struct ArchRun {
  CpuKind kind;
  BuildStep phase;
  std::string name;
  std::string phase_name;  // "compile_arm32", "compile_arm64"
  CompileConfig config;
  fs::path ir_folder;
  // Borrowed, as are log and token, so an ArchRun must not outlive the call that filled it.
  const BuildPlan* plan;
  Environment environment;
  OutputWatch watch;
  BuildLog* log;
  // A pointer, so that compile_all can give its workers a copy of the run that listens to a
  // different token.
  const std::stop_token* token;
};

// The request points into the run (its token and its watch), so the run must stay alive and in
// place until the process has ended. Compile runs pass an empty on_line and read the output from
// the result; the link passes a callback and shows lines through it.
process::RunRequest run_request(const ArchRun& run, std::vector<std::string> arguments,
                                std::function<void(std::string_view)> on_line) {
  return {run_time_limit, run.config.zig, std::move(arguments), run.plan->work, run.environment, run.token,
          run.phase_name, &run.watch, std::move(on_line)};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The views point into the given text, which must outlive them. A final newline adds no extra
// line, but a blank line in the middle stays as an empty view.
std::vector<std::string_view> output_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    lines.push_back(output.substr(0, end));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return lines;
}

Error shown_failure(const ArchRun& run, std::string_view label, const RunResult& result) {
  Error error = compiler_failure(run.phase_name, label, result);
  error.message = run.log->apply_placeholders(std::move(error.message));
  return error;
}

// Files are named by list position, not by source name, so two sources called main.cpp in
// different folders do not overwrite each other: index 3 writes 3.ll and 3.d. The dependency list
// must exist before the audit, and the audit must pass before the IR path is returned or the
// compiler's own messages are logged.
Result<fs::path> compile_source(std::size_t index, const fs::path& source, const ArchRun& run) {
  const std::string number = std::to_string(index);
  const fs::path ir = run.ir_folder / (number + ".ll");
  const fs::path dependencies = run.ir_folder / (number + ".d");
  auto compiled = process::run_in_job(
      run_request(run, ir_run_args(run.kind, run.config, source, ir, dependencies), {}));
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  // exit_code is optional: a killed process has none, which compares unequal to 0 and so counts as
  // a failure.
  const bool succeeded = compiled->exit_code == 0;
  std::error_code error;
  // A compile that fails early may leave no dependency list, and the audit needs one. This second
  // run only asks for the list; its exit code is not looked at, because the file check below
  // decides.
  if (!succeeded && !fs::exists(dependencies, error)) {
    auto listed = process::run_in_job(run_request(
        run, dependency_run_args(run.kind, run.config, source, dependencies, run.ir_folder / (number + ".m")), {}));
    if (!listed) return std::unexpected(std::move(listed.error()));
  }
  auto file_name = http::utf8_text(source.filename().string());
  const std::string shown_name = file_name ? *file_name : "?";
  // What the compiler failed to write is its own fault, not the project's:
  // such a run is a failed build, never a refusal.
  auto compiler_fault = [&](std::string line, std::optional<std::string> exit_text) {
    remove_quietly(ir);
    remove_quietly(dependencies);
    run.log->emit(run.phase, "ERROR: " + line);
    Error fault(ErrorCode::Build, run.log->apply_placeholders(std::move(line)));
    if (exit_text) fault.with_param("exitCode", *exit_text);
    return std::unexpected(std::move(fault.with_param("phase", run.phase_name)));
  };
  if (!fs::is_regular_file(dependencies, error)) {
    if (succeeded) return compiler_fault(shown_name + ": the compiler reported success but wrote no output", {});
    const std::string exit_text = compiled->exit_code ? std::to_string(*compiled->exit_code) : "killed";
    return compiler_fault(
        fmt::format("{}: the compiler failed (exit {}) before listing the files it read", shown_name, exit_text),
        exit_text);
  }
  const bool emitted = succeeded && fs::is_regular_file(ir, error);
  std::optional<std::string> finding;
  // This runs on a worker thread, where an escaping exception would end the whole program, so a
  // throwing audit becomes an Error.
  try {
    finding = review::audit_output({dependencies, ir, run.plan->work, run.plan->allowed_roots, emitted});
  } catch (const std::exception& failure) {
    return std::unexpected(Error(ErrorCode::Io, failure.what()));
  }
  remove_quietly(dependencies);
  // Comes before the compiler's own failure: a source that both fails to compile and has a finding
  // is reported as refused, and its compiler output is not logged.
  if (finding) {
    remove_quietly(ir);
    std::string line = fmt::format("{}: {}; the app does not build this project", shown_name, *finding);
    run.log->emit(run.phase, "ERROR: " + line);
    return std::unexpected(Error(ErrorCode::Build, run.log->apply_placeholders(std::move(line)))
                               .with_param("phase", run.phase_name)
                               .with_true_param("refused"));
  }
  if (succeeded && !emitted)
    return compiler_fault(shown_name + ": the compiler reported success but wrote no output", {});
  if (!succeeded) {
    remove_quietly(ir);
    for (std::string_view line : output_lines(compiled->output))
      if (line.find(unused_argument_note) == std::string_view::npos) run.log->compiler_line(run.phase, line);
    return std::unexpected(shown_failure(run, "the compiler", *compiled));
  }
  return ir;
}

// Starts the sources in list order, at most `cap` at once, and gives the
// first failure in list order; the runs still going are stopped.
Result<std::vector<fs::path>> compile_all(ArchRun& run, unsigned cap) {
  const std::vector<fs::path>& sources = run.plan->sources;
  const std::size_t count = sources.size();
  // A stop source of its own lets one failed source stop its siblings without touching the
  // caller's token.
  std::stop_source local;
  std::stop_callback forward(*run.token, [&] { local.request_stop(); });
  std::stop_token local_token = local.get_token();
  // The workers share this copy and only read it. It and the token it points to are declared
  // before the threads, so they are destroyed after the threads have joined.
  ArchRun mine = run;
  mine.token = &local_token;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Result<fs::path>>> results(count);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < count && !local_token.stop_requested(); i = next++) {
      Result<fs::path> result = compile_source(i, sources[i], mine);
      if (result) {
        std::size_t finished = ++done;
        // Dividing by count + 1 keeps compiling below 90 and leaves the rest to the link, which
        // sends 100. Three sources give 22, 45 and 67.
        run.log->send({run.phase, static_cast<std::uint8_t>(finished * 90 / (count + 1)), std::nullopt});
      }
      std::lock_guard lock(mutex);
      results[i] = std::move(result);
      changed.notify_all();
    }
  };
  std::vector<std::jthread> workers;
  for (unsigned n = 0; n < cap && n < count; ++n) workers.emplace_back(worker);

  std::vector<fs::path> ir_files;
  for (std::size_t i = 0; i < count; ++i) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return results[i].has_value(); });
    // Slots are read in list order, so if source 5 fails while source 2 is still running, the loop
    // waits for 2 first and reports that error if 2 fails as well.
    if (!*results[i]) {
      Error error = std::move(results[i]->error());
      // A worker needs the mutex to store its result, and clear() joins the workers, so holding
      // the lock here would deadlock.
      lock.unlock();
      local.request_stop();
      workers.clear();
      return std::unexpected(std::move(error));
    }
    ir_files.push_back(**results[i]);
  }
  return ir_files;
}

// Takes the plan as mutable because dropping the version script must last beyond this call. There
// are at most two attempts, and run.config is refreshed from the plan before each, so the second
// command line no longer names the script.
Result<void> link_library(ArchRun& run, BuildPlan& plan, const std::vector<fs::path>& ir_files,
                          const fs::path& library) {
  const auto started = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    run.config.version_script = plan.version_script;
    auto linked = process::run_in_job(run_request(run, link_args(run.kind, run.config, library, ir_files),
                                                  [&](std::string_view line) {
                                                    if (line.find(unused_argument_note) == std::string_view::npos)
                                                      run.log->compiler_line(run.phase, line);
                                                  }));
    if (!linked) return std::unexpected(std::move(linked.error()));
    if (linked->exit_code != 0) {
      std::string lower = linked->output;
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      bool about_script = lower.find("version-script") != std::string::npos ||
                          lower.find("version script") != std::string::npos ||
                          lower.find("exports.map") != std::string::npos;
      // Retries only when a script was in use and the output mentions it; other link errors fail
      // at once.
      if (attempt == 0 && plan.version_script && about_script) {
        run.log->warn(run.phase, {"version_script_dropped",
                                  "the linker rejected the version script (tools/exports.map); retrying without it",
                                  {{"arch", run.name}}});
        plan.version_script.reset();
        continue;
      }
      return std::unexpected(shown_failure(run, fmt::format("{} build", run.name), *linked));
    }
    break;
  }
  std::error_code error;
  // Doubles as the existence check: exit code 0 without a file is still a failed build.
  std::uintmax_t size = fs::file_size(library, error);
  if (error)
    return std::unexpected(
        Error(ErrorCode::Build, fmt::format("{} build reported success but the library was not created", run.name))
            .with_param("phase", run.phase_name));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.log->emit(run.phase, fmt::format("  [{}] ok ({} KB, {:.1f}s)", run.name, size / 1024, seconds));
  run.log->send({run.phase, 100, std::nullopt});
  return {};
}

}  // namespace

unsigned parallel_compiles(unsigned processors) { return processors == 0 ? 2 : std::min(processors, 4u); }

Result<fs::path> library_path(CpuKind kind, const BuildPlan& plan, BuildLog& log) {
  const ArchInfo info = arch_info(kind);
  std::string path;
  // A missing, non-string or blank entry falls back to the default name: with library_base Foo and
  // the 64-bit kind, VST/Foo-arm64.so. Either way the path goes through inside_folder_parts before
  // it is joined to the staging folder.
  if (auto found = plan.facts.object.find(info.key);
      found != plan.facts.object.end() && found->is_string() &&
      !trim_unicode_blanks(found->get_ref<const std::string&>()).empty()) {
    path = found->get<std::string>();
  } else {
    path = fmt::format("VST/{}{}", plan.library_base, info.suffix);
    log.warn(BuildStep::Package,
             {"default_library_path",
              fmt::format("plugin.json has no \"{}\"; using \"{}\" (add it to plugin.json so the MPC finds the library)",
                          info.key, path),
              {{"key", info.key}, {"path", path}}});
  }
  auto parts = release::inside_folder_parts(path);
  if (!parts)
    return std::unexpected(
        Error(ErrorCode::Build, fmt::format("plugin.json \"{}\" must be a path inside the plugin folder", info.key))
            .with_param("phase", "package"));
  fs::path library = plan.staging;
  for (const std::string& part : *parts) library /= part;
  return library;
}

Result<void> compile_arch(CpuKind kind, BuildPlan& plan, BuildLog& log) {
  const ArchInfo info = arch_info(kind);
  const std::string name(cpu_target(kind).name);
  // Settled first, so that an unusable path fails before anything is compiled.
  auto library = library_path(kind, plan, log);
  if (!library) return std::unexpected(std::move(library.error()));

  const fs::path ir_folder = plan.work / "ir" / name;
  const fs::path out = plan.work / "out";
  for (const fs::path& folder : {ir_folder, plan.work / "tmp", plan.work / "zig-local", out, library->parent_path()}) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (auto failed = http::io_error_cannot_create(error, folder)) return std::unexpected(std::move(*failed));
  }

  const fs::path sdk_root =
      plan.sdk.framework.has_parent_path() ? plan.sdk.framework.parent_path() : plan.sdk.framework;
  ArchRun run{kind,
              info.phase,
              name,
              "compile_" + name,
              CompileConfig{plan.toolchain.zig,
                            {plan.sdk.framework, plan.project / "src"},
                            {{plan.repository_root, "."}, {plan.toolchain_root, "zig"}, {sdk_root, "sdk"}},
                            plan.version_script},
              ir_folder,
              &plan,
              child_environment(plan.toolchain.global_cache, plan.work / "zig-local", plan.work / "tmp"),
              OutputWatch{{ir_folder, plan.work / "tmp", plan.work / "zig-local", out}, compile_max_file_bytes,
                          compile_max_total_bytes},
              &log,
              &log.cancel()};

  std::error_code error;
  fs::path shown = fs::relative(*library, out, error);
  // The full path is shown when the library does not lie below the out folder.
  if (error || shown.empty() || *shown.begin() == "..") shown = *library;
  const std::size_t count = plan.sources.size();
  log.emit(info.phase, fmt::format("  [{}] compiling {} source file{} -> {}", name, count, count == 1 ? "" : "s",
                                   shown.generic_string()));
  log.send({info.phase, 0, std::nullopt});

  auto ir_files = compile_all(run, parallel_compiles(std::thread::hardware_concurrency()));
  if (!ir_files) return std::unexpected(std::move(ir_files.error()));
  return link_library(run, plan, *ir_files, *library);
}

}  // namespace velmora::github::build
