// The stand-in compiler runs the build's own command lines: both ARM kinds
// link into shared libraries that export the plugin entry alone, and what
// the compiler read passes the output review.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "desktop/github/tests/readelf_facts.h"
#include "desktop/github/build/compiler_args.h"
#include "desktop/github/build/sdk_check.h"
#include "desktop/github/process/run_in_job.hpp"
#include "desktop/github/review.h"
#include "desktop/github/toolchain/install.h"
#include "desktop/github/toolchain/prepare.h"
#include "desktop/packages/tests/temp_folder.h"

namespace velmora::github::build {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compiles and links a small plugin with the real build arguments for both ARM kinds and inspects
// the libraries. The compiler is installed once for the suite; each call of build then makes its
// own work folder, produces IR, audits what was read, links, and returns the library's bytes. It
// also leaves readelf's text in library_facts_, which the next call overwrites. The test compares
// the bytes of two builds to prove that the work folder leaves no trace.
std::string command_output(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string said;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) said.append(buffer, n);
  ::pclose(pipe);
  return said;
}

// Binary mode keeps the bytes exact, which the comparison of two libraries depends on.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses a vector and a square root so that the C++ and math libraries take part in the build. No
// shared C++ library is accepted later, so that code has to end up inside the plugin.
constexpr std::string_view plugin_source = R"(#include "mpc_plugin.h"
#include <cmath>
#include <vector>
static mpc_sdk::Effect* make(mpc_sdk::HostCallback) {
  static std::vector<mpc_sdk::Effect> effects(1);
  effects[0].unique_id = static_cast<int>(std::sqrt(16.0));
  return &effects[0];
}
MPC_PLUGIN_ENTRY(make)
)";

class StandIn : public ::testing::Test {
 protected:
  // Runs once before the tests of this class, because unpacking the compiler for each build would
  // be slow.
  static void SetUpTestSuite() {
    tools_ = new velmora::testing::TempFolder;
    fs::path zig = tools_->path() / "zig";
    fs::create_directories(zig);
    // Works on a copy because the install deletes the archive it is given.
    fs::copy_file(STANDIN_ARCHIVE, zig / "standin.tar.xz");
    std::stop_source stop;
    auto installed = toolchain::install(zig / "standin.tar.xz", zig / ".staging-000000000000",
                                        toolchain::version_dir(tools_->path()), "standin.tar.xz", stop.get_token());
    ASSERT_TRUE(installed) << installed.error().message;
    // The build starts this file as a program, so it needs the execute bits.
    fs::permissions(toolchain::version_dir(tools_->path()) / "zig", fs::perms(0755));
  }
  static void TearDownTestSuite() { delete tools_; }

  // Compiles the plugin in a fresh work folder; the library's bytes.
  std::string build(CpuKind kind) {
    // Removed when build returns, so everything needed from the library must be read before that.
    velmora::testing::TempFolder work;
    fs::path src = work / "src";
    velmora::testing::write_file(src / "src" / "plugin.cpp", plugin_source);
    fs::create_directories(work / "ir" / cpu_target(kind).name);
    fs::create_directories(work / "tmp");
    fs::create_directories(work / "zig-local");
    fs::create_directories(work / "out");
    auto sdk = check_sdk(SHIPPED_SDK);
    EXPECT_TRUE(sdk);
    // Links are resolved first so that the include folders, the name mapping and the audit speak
    // of the same real paths.
    fs::path root = fs::canonical(toolchain::version_dir(tools_->path()));
    // The pairs give each real folder a fixed name, such as "." for the source. Without them the
    // changing work folder could show up in the library.
    CompileConfig config{root / "zig",
                         {sdk->framework, src / "src"},
                         {{src, "."}, {root, "zig"}, {sdk->framework.parent_path(), "sdk"}},
                         sdk->exports_map};
    fs::path ir_folder = work / "ir" / cpu_target(kind).name;
    // The first cache lies with the tools and is shared by the builds. The local cache and the
    // temporary folder belong to this one build.
    Environment environment = child_environment(tools_->path() / "zig" / "cache-0.17.1", work / "zig-local", work / "tmp");
    OutputWatch watch{{ir_folder, work / "tmp", work / "zig-local", work / "out"}, compile_max_file_bytes,
                      compile_max_total_bytes};
    std::stop_source stop;
    std::stop_token token = stop.get_token();
    // Runs the compiler once and waits for it. The request points to token and watch, which live
    // until build returns.
    auto run = [&](std::vector<std::string> args) {
      process::RunRequest request{300s, config.zig, std::move(args), work.path(), environment, &token,
                                  std::string(cpu_target(kind).name), &watch, {}};
      auto out = process::run_in_job(request);
      EXPECT_TRUE(out) << out.error().message;
      EXPECT_EQ(out->exit_code, 0) << out->output;
    };
    // The order matters: this run writes 0.ll and 0.d, the audit reads both, and the link takes
    // 0.ll as its input.
    run(ir_run_args(kind, config, src / "src" / "plugin.cpp", ir_folder / "0.ll", ir_folder / "0.d"));
    review::ReviewInputs review{ir_folder / "0.d", ir_folder / "0.ll", work.path(),
                                {fs::canonical(src), sdk->framework, fs::canonical(root / "lib")}, true};
    // No value means the audit has no objection to what the compiler read and wrote.
    EXPECT_EQ(review::audit_output(review), std::nullopt);
    fs::path library = work / "out" / ("plugin-" + std::string(cpu_target(kind).name) + ".so");
    run(link_args(kind, config, library, {ir_folder / "0.ll"}));
    std::string header = command_output("readelf -h --dyn-syms -d -V '" + library.string() + "'");
    // Taken while the library file still exists, for the caller to inspect after the work folder
    // is gone.
    library_facts_ = header;
    return read_all(library);
  }

  // Static because the suite setup runs without a test object. It is made there and deleted in the
  // teardown.
  static velmora::testing::TempFolder* tools_;
  std::string library_facts_;
};
velmora::testing::TempFolder* StandIn::tools_ = nullptr;

TEST_F(StandIn, BuildsBothArmKindsReproducibly) {
  struct Case {
    CpuKind kind;
    std::string elf_class, machine;
  } cases[] = {{CpuKind::Arm32, "ELF32", "ARM"}, {CpuKind::Arm64, "ELF64", "AArch64"}};
  for (const Case& c : cases) {
    std::string first = build(c.kind);
    // A copy, because the second build below overwrites library_facts_.
    const std::string facts = library_facts_;
    github::testing::expect_plugin_library(facts, c.elf_class, c.machine);
    // Only the C library and its loader are needed, at a version the device has.
    std::istringstream again(facts);
    for (std::string line; std::getline(again, line);) {
      if (std::size_t at = line.find("Shared library: ["); at != std::string::npos) {
        // The searched text has 17 characters, so the name starts at + 17. In "Shared library:
        // [libc.so.6]" the ']' is at 26, and 26 - 0 - 17 = 9 characters are taken.
        std::string needed = line.substr(at + 17, line.find(']') - at - 17);
        EXPECT_TRUE(needed == "libc.so.6" || needed == "libm.so.6" || needed == "ld-linux-armhf.so.3") << needed;
      }
      // One line can name several versions, so the search goes on after each hit. "GLIBC_2." has 8
      // characters, and atoi stops at the first non-digit: "GLIBC_2.34" gives 34, which is within
      // 35.
      for (std::size_t at = line.find("GLIBC_2."); at != std::string::npos; at = line.find("GLIBC_2.", at + 1))
        EXPECT_LE(std::atoi(line.c_str() + at + 8), 35) << line;
    }
    EXPECT_EQ(build(c.kind), first) << "a second work folder gives the same library";
  }
}

}  // namespace
}  // namespace velmora::github::build
