/*
 * Builds the argument lists that turn C++ into LLVM IR text, list a source's headers and link the
 * IR into a shared library, and also the child's environment and the Error drawn from its output.
 * The flags start in include_args: compiler_args extends them for the IR and dependency runs,
 * while link_args takes them directly. Nothing is run here, and the lists begin with the "c++"
 * subcommand, not with the path of the program.
 */
#include "desktop/github/build/compiler_args.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "desktop/base/utf16.h"
#include "desktop/github/path_text.h"
#include "desktop/github/review.h"
#include "desktop/packages/text.h"

namespace velmora::github::build {

namespace {

constexpr CpuTarget arm32{"arm32", "arm-linux-gnueabihf.2.31", "cortex_a17"};
constexpr CpuTarget arm64{"arm64", "aarch64-linux-gnu.2.31", "cortex_a55"};

std::string text_of(const std::filesystem::path& path) { return path_text(path); }

// Dates and times fixed, so a rebuild gives the same bytes.
constexpr std::string_view fixed_macros[] = {
    "-Wno-builtin-macro-redefined",
    "-D__DATE__=\"Jan  1 1970\"",
    "-D__TIME__=\"00:00:00\"",
    "-D__TIMESTAMP__=\"Thu Jan  1 00:00:00 1970\"",
};

void append_target(std::vector<std::string>& args, CpuKind kind) {
  const CpuTarget& cpu = cpu_target(kind);
  args.emplace_back("-target");
  args.emplace_back(cpu.target);
  args.push_back("-mcpu=" + std::string(cpu.cpu));
}

}  // namespace

// A reference to a constant that lives as long as the program, so callers may keep it.
const CpuTarget& cpu_target(CpuKind kind) { return kind == CpuKind::Arm32 ? arm32 : arm64; }

// Separate sections per function and per datum are what lets --gc-sections in link_args drop
// unused code. The includes keep their order, which is the header search order.
std::vector<std::string> include_args(const CompileConfig& config) {
  std::vector<std::string> args{"-std=c++17",          "-fPIC",   "-shared", "-fvisibility=hidden",
                                "-fvisibility-inlines-hidden", "-ffunction-sections", "-fdata-sections",
                                "-Wall",               "-Wextra", "-O2"};
  for (const auto& folder : config.includes) args.push_back("-I" + text_of(folder));
  return args;
}

std::vector<std::string> compiler_args(CpuKind kind, const CompileConfig& config) {
  // These runs stop before linking, so -shared has no use in them; link_args keeps it.
  std::vector<std::string> args{"c++"};
  for (std::string& arg : include_args(config))
    if (arg != "-shared") args.push_back(std::move(arg));
  // The list opens with the flag that silences the warning about redefining built-in macros, which
  // would otherwise show up in the build's output.
  args.insert(args.end(), std::begin(fixed_macros), std::end(fixed_macros));
  // A map from /w/src to "." gives -ffile-prefix-map=/w/src=. and so __FILE__ holds ./a.cpp
  // wherever the build ran.
  for (const PrefixMap& map : config.prefix_maps)
    args.push_back("-ffile-prefix-map=" + text_of(map.from) + "=" + map.to);
  append_target(args, kind);
  return args;
}

// -MD writes the header list as a side effect of the same run, so a source that compiles needs no
// dependency run.
std::vector<std::string> ir_run_args(CpuKind kind, const CompileConfig& config, const std::filesystem::path& source,
                                     const std::filesystem::path& ir, const std::filesystem::path& dependencies) {
  std::vector<std::string> args = compiler_args(kind, config);
  args.insert(args.end(), std::begin(ir_flags), std::end(ir_flags));
  for (std::string text : {text_of(source), std::string("-o"), text_of(ir), std::string("-MD"), std::string("-MF"),
                           text_of(dependencies)})
    args.push_back(std::move(text));
  return args;
}

// -M lists the headers without compiling. -MG accepts a header that cannot be found as one yet to
// be generated, so a missing include does not end the listing.
std::vector<std::string> dependency_run_args(CpuKind kind, const CompileConfig& config,
                                             const std::filesystem::path& source,
                                             const std::filesystem::path& dependencies,
                                             const std::filesystem::path& scratch) {
  std::vector<std::string> args = compiler_args(kind, config);
  for (std::string text : {std::string("-M"), std::string("-MG"), std::string("-MF"), text_of(dependencies),
                           text_of(source), std::string("-o"), text_of(scratch)})
    args.push_back(std::move(text));
  return args;
}

std::vector<std::string> link_args(CpuKind kind, const CompileConfig& config, const std::filesystem::path& library,
                                   const std::vector<std::filesystem::path>& ir_files) {
  std::vector<std::string> args{"c++"};
  for (std::string& arg : include_args(config)) args.push_back(std::move(arg));
  args.emplace_back("-Wl,--gc-sections");
  args.emplace_back("-Wl,-s");
  // The script's rules decide which symbols the library exports; without one, visibility in the
  // code decides alone.
  if (config.version_script) args.push_back("-Wl,--version-script=" + text_of(*config.version_script));
  append_target(args, kind);
  args.emplace_back("-o");
  args.push_back(text_of(library));
  // The inputs are IR files, so there are no headers to look up. The filter runs before the IR
  // paths are added and cannot touch them.
  std::erase_if(args, [](const std::string& arg) { return arg.starts_with("-I"); });
  // The IR is already optimised; the link only generates code from it.
  auto output = std::ranges::find(args, "-o");
  // Goes in before "-o" so that this flag stays next to the library path: -Xclang
  // -disable-llvm-passes -o lib.so a.ll b.ll. The search finds it because "-o" was added above.
  // The insert invalidates the iterator.
  args.insert(output, {"-Xclang", "-disable-llvm-passes"});
  for (const auto& ir : ir_files) args.push_back(text_of(ir));
  return args;
}

std::optional<std::string> program_environment(const char* name) {
#ifdef _WIN32
  // The wide form: the narrow one passes through the ANSI code page.
  const wchar_t* value = ::_wgetenv(shell::wide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return shell::narrow(value);
#else
  // The value is copied because a later change to the environment may overwrite the buffer getenv
  // points to. A variable that is set but empty gives an empty string, not none.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

// This is the complete list, not additions to the app's own variables, so PATH and the like are
// absent unless added here. The temporary folder goes under three names because Windows programs
// read TMP or TEMP and POSIX ones TMPDIR.
Environment child_environment(const std::filesystem::path& global_cache, const std::filesystem::path& local_cache,
                              const std::filesystem::path& temporary, EnvironmentLookup lookup) {
  std::string temp = text_of(temporary);
  Environment environment{{"ZIG_GLOBAL_CACHE_DIR", text_of(global_cache)},
                          {"ZIG_LOCAL_CACHE_DIR", text_of(local_cache)},
                          {"TMP", temp},
                          {"TEMP", temp},
                          {"TMPDIR", temp}};
  // Windows programs rely on these to find system files. An unset one is left out rather than
  // passed as empty.
  for (const char* name : {"SystemRoot", "windir"})
    if (auto value = lookup(name)) environment.emplace_back(name, *value);
  return environment;
}

// The message is the first line that looks like an error, else the last three lines, else the
// label with the exit text. Output "a\nb\nc\nd\n" without an error line gives "b | c | d"; empty
// output gives "<label> failed (exit 1)".
Error compiler_failure(std::string_view phase, std::string_view label, const RunResult& run) {
  std::vector<std::string_view> lines;
  std::string_view rest = run.output;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Output with Windows line ends would otherwise leave a carriage return inside the message.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string reason;
  auto error_line = std::ranges::find_if(lines, [](std::string_view line) {
    return line.find("error:") != std::string_view::npos || line.find("error :") != std::string_view::npos ||
           line.starts_with("error");
  });
  if (error_line != lines.end()) {
    push_clean_text(reason, trim_ascii(*error_line), 200);
  } else {
    // Guarded because the sizes are unsigned: with two lines, 2 - 3 would wrap to a huge index.
    std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (i > first) reason += " | ";
      reason += lines[i];
    }
  }
  std::string exit_text = run.exit_code ? std::to_string(*run.exit_code) : std::string("killed");
  std::string message =
      reason.empty() ? std::string(label) + " failed (exit " + exit_text + ")" : std::move(reason);
  return Error(ErrorCode::Build, std::move(message)).with_param("exitCode", exit_text).with_param("phase", phase);
}

}  // namespace velmora::github::build
