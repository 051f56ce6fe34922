// archive::unpack_source of a 20000-file source tarball against `tar -xzf`
// of the same file in the same run. Goal: our throughput at least 0.7 of tar's.
//
// The tarball (GitHub's layout: one top folder, a pax global header, small
// source files and a few larger assets) is written at start by python3's
// tarfile from a fixed seed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/best_time.h"
#include "bench/spawn.h"
#include "desktop/github/archive.h"
#include "desktop/packages/files.h"

namespace {

namespace fs = std::filesystem;

// Times two ways of unpacking one generated tarball. Main makes the temporary folder and the
// tarball before any timing, and ours and tar_tool reach both through these globals because
// bench::measure takes them as plain functions without arguments. Each call unpacks into a new
// subfolder, removes it again and returns an empty string for success or a message for failure.
// Main then compares the best times.
fs::path root;
fs::path tarball;
// Shared by both functions and never reset, so no two rounds get the same output folder name, even
// if an earlier removal failed.
int round_number = 0;

const char* const maker = R"PY(
import io, random, sys, tarfile
rng = random.Random(20000)
top = "olvo-plugins-0123abc/"
words = [b"int ", b"float ", b"return ", b"x;\n", b"{\n", b"}\n", b"// note\n", b"voice.next(in);\n"]
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT, pax_headers={"comment": "0123abc"}) as tar:
    def add(name, data):
        info = tarfile.TarInfo(top + name)
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    for i in range(19900):
        add("src/m%d/f%d.cpp" % (i // 200, i), b"".join(rng.choice(words) for _ in range(300)))
    for i in range(100):
        add("assets/a%d.bin" % i, rng.randbytes(200000))
)PY";

std::string ours() {
  const fs::path out = root / ("ours-" + std::to_string(round_number++));
  auto result = velmora::github::archive::unpack_source(tarball, out, {});
  std::error_code ignored;
  // The removal sits inside the measured function here and in tar_tool, so both sides carry it.
  fs::remove_all(out, ignored);
  if (!result) return result.error().message;
  // 19900 sources plus 100 assets make the 20000 files expected.
  return result->files_written == 20000 ? "" : "not every file was written";
}

std::string tar_tool() {
  const fs::path out = root / ("tar-" + std::to_string(round_number++));
  // tar -C needs a folder that already exists.
  fs::create_directories(out);
  const int status = bench::run({"tar", "-xzf", tarball.string(), "-C", out.string()});
  std::error_code ignored;
  fs::remove_all(out, ignored);
  return status == 0 ? "" : "tar failed";
}

BENCHMARK(bench::measure<ours>)->Name("github_unpack/ours")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(bench::measure<tar_tool>)->Name("github_unpack/tar")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  root = fs::temp_directory_path() / ("velmora-unpack-bench-" + velmora::files::random_u64());
  fs::create_directories(root);
  tarball = root / "source.tar.gz";
  if (bench::run({"python3", "-c", maker, tarball.string()}) != 0) {
    std::fprintf(stderr, "could not make the tarball in %s\n", root.c_str());
    return 1;
  }
  auto best = bench::runBest(argc, argv);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (!best) return 1;
  const auto o = best->find("github_unpack/ours");
  const auto t = best->find("github_unpack/tar");
  if (o != best->end() && t != best->end()) {
    std::printf("ours  %8.1f ms (best)\ntar   %8.1f ms (best)\n", o->second * 1e3, t->second * 1e3);
    // Throughput is the inverse of time, so tar's time goes on top: 700 ms for tar and 1000 ms for
    // ours give 0.700.
    std::printf("ours/tar throughput %.3f (goal at least 0.7)\n", t->second / o->second);
  }
  return 0;
}
