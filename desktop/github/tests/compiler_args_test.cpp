// The compiler's command lines, environment, output limits and failure
// wording.
#include "desktop/github/build/compiler_args.h"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/github/tests/fake_fixture.h"
#include "desktop/packages/tests/temp_folder.h"

namespace velmora::github::build {
namespace {

namespace fs = std::filesystem;

// Pins down what the driver hands to the compiler and how it reads the answer: whole command
// lines, the child's environment, the one-line summary of a failure, the cutting of long lines and
// the limits on files written. No compiler runs here. The command lines are built from the made-up
// paths of this configuration, and only the last test touches the disk. The flag chooses whether a
// version script is set, which the link command must then pass on.
CompileConfig config(bool version_script) {
  CompileConfig c;
  c.zig = "/T/zig/0.17.1/zig";
  c.includes = {"/S/framework", "/W/src/proj/src"};
  c.prefix_maps = {{"/W/src", "."}, {"/T/zig/0.17.1", "zig"}, {"/S", "sdk"}};
  if (version_script) c.version_script = "/S/tools/exports.map";
  return c;
}

// Joins with single blanks and adds no quotes, so the result cannot show where an argument with
// blanks begins or ends.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Whole lines are compared, so a flag that is added, lost or moved fails the test. The IR and
// dependency runs share their first part; a link takes neither include folders nor prefix maps.
// The two CPU kinds differ in -target and -mcpu, and the 32-bit IR run also has -s.
TEST(CompilerArgs, GoldenCommandLines) {
  const std::string common =
      "c++ -std=c++17 -fPIC -fvisibility=hidden -fvisibility-inlines-hidden -ffunction-sections -fdata-sections "
      "-Wall -Wextra -O2 -I/S/framework -I/W/src/proj/src -Wno-builtin-macro-redefined "
      "-D__DATE__=\"Jan  1 1970\" -D__TIME__=\"00:00:00\" -D__TIMESTAMP__=\"Thu Jan  1 00:00:00 1970\" "
      "-ffile-prefix-map=/W/src=. -ffile-prefix-map=/T/zig/0.17.1=zig -ffile-prefix-map=/S=sdk ";
  const std::string link_head =
      "c++ -std=c++17 -fPIC -shared -fvisibility=hidden -fvisibility-inlines-hidden -ffunction-sections "
      "-fdata-sections -Wall -Wextra -O2 -Wl,--gc-sections -Wl,-s ";
  struct Case {
    std::string what, got, want;
  } cases[] = {
      {"32-bit IR run",
       joined(ir_run_args(CpuKind::Arm32, config(true), "/W/src/proj/src/a.cpp", "/W/ir/arm32/0.ll",
                          "/W/ir/arm32/0.d")),
       common + "-target arm-linux-gnueabihf.2.31 -mcpu=cortex_a17 -s -S -emit-llvm -Xclang -emit-llvm-uselists "
                "/W/src/proj/src/a.cpp -o /W/ir/arm32/0.ll -MD -MF /W/ir/arm32/0.d"},
      {"64-bit dependency run",
       joined(dependency_run_args(CpuKind::Arm64, config(true), "/W/src/proj/src/a.cpp", "/W/ir/arm64/0.d",
                                  "/W/ir/arm64/0.m")),
       common + "-target aarch64-linux-gnu.2.31 -mcpu=cortex_a55 -M -MG -MF /W/ir/arm64/0.d /W/src/proj/src/a.cpp "
                "-o /W/ir/arm64/0.m"},
      {"64-bit link",
       joined(link_args(CpuKind::Arm64, config(true), "/W/out/P/lib-arm64.so", {"/W/ir/arm64/0.ll", "/W/ir/arm64/1.ll"})),
       link_head + "-Wl,--version-script=/S/tools/exports.map -target aarch64-linux-gnu.2.31 -mcpu=cortex_a55 "
                   "-Xclang -disable-llvm-passes -o /W/out/P/lib-arm64.so /W/ir/arm64/0.ll /W/ir/arm64/1.ll"},
      {"32-bit link without the version script",
       joined(link_args(CpuKind::Arm32, config(false), "/W/out/P/lib-arm32.so", {"/W/ir/arm32/0.ll"})),
       link_head + "-target arm-linux-gnueabihf.2.31 -mcpu=cortex_a17 -Xclang -disable-llvm-passes "
                   "-o /W/out/P/lib-arm32.so /W/ir/arm32/0.ll"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The quotes belong to the arguments themselves.
  auto ir = compiler_args(CpuKind::Arm32, config(true));
  // Checked as a single argument because the joined text hides the borders: "c++" is number 0, the
  // two include folders are 10 and 11, and the date is 13.
  EXPECT_EQ(ir[13], "-D__DATE__=\"Jan  1 1970\"");
}

// These two take the place of the real environment, so the result does not depend on the machine.
// The second puts the asked name into its answer, which shows that each value landed under its own
// name.
std::optional<std::string> no_windows(const char*) { return std::nullopt; }
std::optional<std::string> windows(const char* name) { return std::string("C:\\") + name; }

// The whole environment is compared, so a variable that leaks in from the parent fails the test. A
// variable that the lookup does not find is left out, not set to an empty text.
TEST(CompilerArgs, EnvironmentHoldsExactlyItsVariables) {
  struct Case {
    EnvironmentLookup lookup;
    Environment want;
  } cases[] = {
      {no_windows,
       {{"ZIG_GLOBAL_CACHE_DIR", "/g"}, {"ZIG_LOCAL_CACHE_DIR", "/l"}, {"TMP", "/t"}, {"TEMP", "/t"}, {"TMPDIR", "/t"}}},
      {windows,
       {{"ZIG_GLOBAL_CACHE_DIR", "/g"},
        {"ZIG_LOCAL_CACHE_DIR", "/l"},
        {"TMP", "/t"},
        {"TEMP", "/t"},
        {"TMPDIR", "/t"},
        {"SystemRoot", "C:\\SystemRoot"},
        {"windir", "C:\\windir"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(child_environment("/g", "/l", "/t", c.lookup), c.want);
}

// In the first row the line with "error:" is chosen over the lines around it; its end is trimmed,
// but the two blanks inside stay. A tab is removed, which turns "error", tab, "something" into one
// word. The linker's output gives its last three lines joined by bars. With no output the label
// and the exit code make the message, and a missing code reads "killed".
TEST(CompilerArgs, FailureWording) {
  struct Case {
    std::string output;
    std::optional<int> exit;
    std::string label, want;
  } cases[] = {
      {"In file included from a.cpp:1:\n/x/a.cpp:3:5:  error: no member named 'q'  \r\nnote: here\n", 1,
       "the compiler", R"(build: /x/a.cpp:3:5:  error: no member named 'q' {"exitCode":"1","phase":"compile_arm32"})"},
      {"error\tsomething\n", 1, "the compiler", R"(build: errorsomething {"exitCode":"1","phase":"compile_arm32"})"},
      {"a\nld.lld: undefined symbol: f\n>>> referenced by x.ll\nnote: see\n", 1, "arm32 build",
       R"(build: ld.lld: undefined symbol: f | >>> referenced by x.ll | note: see {"exitCode":"1","phase":"compile_arm32"})"},
      {"", 1, "the compiler", R"(build: the compiler failed (exit 1) {"exitCode":"1","phase":"compile_arm32"})"},
      {"", -3, "arm64 build", R"(build: arm64 build failed (exit -3) {"exitCode":"-3","phase":"compile_arm32"})"},
      {"", std::nullopt, "the compiler",
       R"(build: the compiler failed (exit killed) {"exitCode":"killed","phase":"compile_arm32"})"},
  };
  // The phase is passed apart from the label, so it stays compile_arm32 even in the row labelled
  // arm64 build.
  for (const Case& c : cases)
    EXPECT_EQ(testing::verdict(compiler_failure("compile_arm32", c.label, {c.output, c.exit})), c.want) << c.output;
}

// The limit is 2000 bytes, and the ellipsis comes on top of it. With 1999 letters and a two-byte
// character the cut would fall inside that character, so all of it goes and 1999 letters remain.
TEST(CompilerArgs, CutLineKeepsWholeCharacters) {
  std::string two_byte_end = std::string(1999, 'a') + "\xc3\xa9";  // 2001 bytes
  struct Case {
    std::string in, want;
  } cases[] = {
      {std::string(2000, 'a'), std::string(2000, 'a')},
      {std::string(2001, 'a'), std::string(2000, 'a') + "\u2026"},
      {two_byte_end, std::string(1999, 'a') + "\u2026"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_line(c.in), c.want) << c.in.size();
}

TEST(CompilerArgs, OutputLimits) {
  velmora::testing::TempFolder folder;
  fs::path ir = folder.path() / "ir";
  fs::create_directories(ir / "deep");
  // The second folder does not exist, as before a first compile; it counts as empty and is no
  // error.
  OutputWatch watch{{ir, folder.path() / "missing"}, compile_max_file_bytes, compile_max_total_bytes};
  EXPECT_EQ(output_limits(watch), std::nullopt);
  // Sparse: the size counts, not the blocks.
  auto sparse = [](const fs::path& path, std::uintmax_t size) {
    { std::ofstream create(path); }
    // resize_file needs an existing file, so the block above creates one and closes it first.
    fs::resize_file(path, size);
  };
  std::error_code no_links;  // a system without links has nothing to follow
  // The link leads to the root of the file system, so following it would count the whole disk. It
  // stays in place for all checks below.
  fs::create_directory_symlink(fs::current_path().root_path(), ir / "root-link", no_links);  // never followed
  // 600 MB in one file, over the 512 MB allowed for a single one, and one folder down, so the
  // check must look into subfolders.
  sparse(ir / "deep" / "big.ll", 600ll << 20);
  EXPECT_EQ(output_limits(watch), "the compiler output is unreasonably large (a file of more than 512 MB)");
  fs::remove(ir / "deep" / "big.ll");
  OutputWatch small{{ir}, 100, 150};
  // Exactly at the limit of 100 bytes for one file, which is still allowed.
  sparse(ir / "a", 100);
  EXPECT_EQ(output_limits(small), std::nullopt);
  // 51 bytes pass the limit for one file, but 100 + 51 = 151 exceeds the total of 150. The message
  // counts whole megabytes, so 150 bytes read as 0 MB.
  sparse(ir / "deep" / "b", 51);
  EXPECT_EQ(output_limits(small), "the compiler output is unreasonably large (more than 0 MB in all)");
}

}  // namespace
}  // namespace velmora::github::build
