// toolchain::install of the stand-in compiler archive (xz, about 150 MB
// unpacked) against `tar -xJf` of the same file in the same run.
// Goal: our time at most 1.4 times tar's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/best_time.h"
#include "bench/spawn.h"
#include "desktop/github/toolchain/install.h"
#include "desktop/packages/files.h"

namespace {

namespace fs = std::filesystem;

// Set once in main before the benchmarks run, since both contenders build their folders beneath
// it.
fs::path root;
// Shared by both contenders and raised on every call, so no run meets leftovers of an earlier one
// whose removal failed.
int round_number = 0;

std::string ours() {
  const fs::path tools = root / ("ours-" + std::to_string(round_number++));
  fs::create_directories(tools / "zig");
  const fs::path archive = tools / "zig" / "zig-x86_64-linux-0.17.1.tar.xz";
  fs::copy_file(STANDIN_ARCHIVE, archive);  // the install deletes it
  // The staging folder lies under tools, so the removal below also clears whatever a failed
  // install leaves there.
  auto done = velmora::github::toolchain::install(archive, tools / "zig" / ".staging-000000000000",
                                                  velmora::github::toolchain::version_dir(tools),
                                                  archive.filename().string(), {});
  // The error_code overload keeps a failed removal from throwing and hiding the install's own
  // result.
  std::error_code ignored;
  fs::remove_all(tools, ignored);
  return done ? "" : done.error().message;
}

std::string tar_tool() {
  const fs::path out = root / ("tar-" + std::to_string(round_number++));
  fs::create_directories(out);
  const fs::path archive = out / "zig-x86_64-linux-0.17.1.tar.xz";
  fs::copy_file(STANDIN_ARCHIVE, archive);  // the same copy as ours pays for
  // A tar that cannot be started gives -1, so it counts as a failure like any nonzero exit status.
  const int status = bench::run({"tar", "-xJf", archive.string(), "-C", out.string()});
  std::error_code ignored;
  fs::remove_all(out, ignored);
  return status == 0 ? "" : "tar failed";
}

// Each repetition unpacks once.
BENCHMARK(bench::measure<ours>)->Name("toolchain_install/ours")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(bench::measure<tar_tool>)->Name("toolchain_install/tar")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  root = fs::temp_directory_path() / ("velmora-toolchain-bench-" + velmora::files::random_u64());
  fs::create_directories(root);
  auto best = bench::runBest(argc, argv);
  // Removal precedes the check of best, so the folder goes on a failed run too.
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (!best) return 1;
  const auto o = best->find("toolchain_install/ours");
  const auto t = best->find("toolchain_install/tar");
  // With either result absent there is no ratio, and the exit status stays 0.
  if (o != best->end() && t != best->end()) {
    std::printf("ours  %8.1f ms (best)\ntar   %8.1f ms (best)\n", o->second * 1e3, t->second * 1e3);
    // Times of 2.8 s and 2.0 s print 1.400; exceeding the goal does not change the exit status.
    std::printf("ours/tar time %.3f (goal at most 1.4)\n", o->second / t->second);
  }
  return 0;
}
