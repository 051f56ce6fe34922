// Installing a ~300 MB plugin package onto a drive by cable: our whole
// install (checks, staging with hashing, the flush of every file, the
// placing rename, the read-back of every file from the device and the
// record) against `cp -r` of the same unpacked files onto the same file
// system, `sync`, `dd iflag=nocache count=0` on every copy (so the next read
// comes from the device) and `sha256sum` of the copies, in the same run;
// then ours/peer (goal at most 1.3). The package keeps its large files
// stored and deflates the small ones, as packaging tools do; the ratio for a
// fully deflated package follows, without a goal.
//
// As root with loop devices the program starts itself again in a private
// mount namespace and installs onto an ext4 loop image; otherwise into a
// temporary folder (said in the output).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/mount_namespace.h"
#include "bench/best_time.h"
#include "bench/spawn.h"
#include "bench/xorshift.h"
#include "desktop/packages/install.h"

namespace {

namespace fs = std::filesystem;
namespace install = velmora::package::install;

constexpr const char* kInsideVariable = "VELMORA_DESKTOP_INSTALL_BENCH_INSIDE";
const std::string folder = "Olvo - VST - Benchpack";

fs::path work;       // this run's temporary folder (a tmpfs in the namespace)
fs::path drive;      // the drive's root
fs::path source;     // the unpacked package folder, the peer's input
fs::path stored_zip;   // large files stored, small ones deflated
fs::path deflated_zip;  // every file deflated
std::string where;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
std::string shell_word(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bench::XorShift random_bytes;
std::string bytes(std::size_t size, bool random) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    const auto high = static_cast<unsigned>(random_bytes.next() >> 56);
    out[i] = random ? static_cast<char>(high) : "0123456789 .,:\"{}\nabcdefgh"[high % 27];
  }
  return out;
}

// The first bytes of an ARM shared library, as the library check reads them.
std::string library(bool arm64, std::size_t size) {
  std::string head(64, '\0');
  head.replace(0, 4, "\x7f" "ELF");
  head[4] = arm64 ? 2 : 1;  // class
  head[5] = 1;              // little-endian
  head[6] = 1;
  head[16] = 3;  // ET_DYN
  head[18] = static_cast<char>(arm64 ? 183 : 40);
  return head + bytes(size - head.size(), true);
}

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

bool make_packages() {
  source = work / "source" / folder;
  write(source / "plugin.json", R"({"name":"Benchpack","manufacturer":"Olvo","version":"1.0","id":"olvo.bench",)"
                                R"("uid":"0x4F766242","file32":"lib/bench32.so","file64":"lib/bench64.so"})");
  write(source / "Plugin Skins/TUI.json", "{}");
  write(source / "lib/bench32.so", library(false, 6u << 20));
  write(source / "lib/bench64.so", library(true, 7u << 20));
  for (int i = 0; i < 200; ++i)
    write(source / ("Presets/Bank " + std::to_string(i / 50) + "/p" + std::to_string(i) + ".json"), bytes(100000, false));
  for (int i = 0; i < 40; ++i) write(source / ("Samples/hit" + std::to_string(i) + ".wav"), bytes(6500000, true));
  stored_zip = work / "stored.zip";
  deflated_zip = work / "deflated.zip";
  const std::string in_source = "cd " + shell_word(work / "source") + " && zip -q -r -X ";
  return sh(in_source + "-n .wav:.so " + shell_word(stored_zip) + " " + shell_word(folder)) &&
         sh(in_source + shell_word(deflated_zip) + " " + shell_word(folder));
}

// The drive as before a first install, with nothing dirty left to flush.
void empty_drive() {
  std::error_code ignored;
  fs::remove_all(drive / "VST2 Plugins", ignored);
  fs::remove_all(drive / ".velmora", ignored);
  fs::remove_all(drive / "copy", ignored);
  ::sync();
}

template <const fs::path* Zip>
void ours(benchmark::State& s) {
  for (auto _ : s) {
    s.PauseTiming();
    empty_drive();
    s.ResumeTiming();
    const auto result = install::install(*Zip, drive, {"desktop", {}, {}, {}}, [](const auto&) {});
    if (!result) {
      s.SkipWithError(result.error().message.c_str());
      break;
    }
  }
}

void peer(benchmark::State& s) {
  const fs::path copy = drive / "copy";
  const std::string script = "cp -r " + shell_word(source) + " " + shell_word(copy) + " && sync && find " + shell_word(copy) +
                             " -type f -exec dd if={} iflag=nocache count=0 status=none ';' && find " + shell_word(copy) +
                             " -type f -exec sha256sum {} + >/dev/null";
  for (auto _ : s) {
    s.PauseTiming();
    empty_drive();
    s.ResumeTiming();
    if (bench::run({"sh", "-c", script}) != 0) {
      s.SkipWithError("cp, sync, dd or sha256sum failed");
      break;
    }
  }
}

BENCHMARK(ours<&stored_zip>)->Name("install/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(peer)->Name("install/cp+sync+dd+sha256sum")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(ours<&deflated_zip>)->Name("install/ours_deflated")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

bool mount_drive() {
  drive = work / "drive";
  fs::create_directories(drive);
  if (sh("truncate -s 1200M " + shell_word(work / "drive.img")) && sh("mkfs.ext4 -q -m 0 -F " + shell_word(work / "drive.img")) &&
      sh("mount -o loop " + shell_word(work / "drive.img") + " " + shell_word(drive))) {
    where = "an ext4 loop image";
    return true;
  }
  where = "a tmpfs (no loop devices)";
  return sh("mount -t tmpfs -o size=1200m tmpfs " + shell_word(drive));
}

}  // namespace

int main(int argc, char** argv) {
  const bool inside = std::getenv(kInsideVariable) != nullptr;
  if (!inside && ::geteuid() == 0 && sh("unshare -m true")) bench::runInMountNamespace(kInsideVariable, argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-install-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) return 1;
  work = pattern;
  if (inside) {
    if (!sh("mount --make-rprivate /") || !sh("mount -t tmpfs -o size=3g tmpfs " + shell_word(work)) || !mount_drive()) {
      std::fprintf(stderr, "could not mount the drive in the namespace\n");
      return 1;
    }
  } else {
    drive = work / "drive";
    fs::create_directories(drive);
    where = "a folder of " + work.string() + " (not root: no drive image)";
  }
  if (!make_packages()) {
    std::fprintf(stderr, "could not make the packages in %s (is zip installed?)\n", work.c_str());
    fs::remove_all(work);
    return 1;
  }
  std::printf("package: %.1f MB stored/deflated, %.1f MB fully deflated, on %s\n",
              static_cast<double>(fs::file_size(stored_zip)) / 1e6, static_cast<double>(fs::file_size(deflated_zip)) / 1e6,
              where.c_str());
  const auto best = bench::runBest(argc, argv);
  if (inside) sh("umount -l " + shell_word(drive) + " && umount -l " + shell_word(work));
  std::error_code ignored;
  fs::remove_all(work, ignored);
  if (!best) return 1;
  bench::printRatio(*best, "install/ours", "install/cp+sync+dd+sha256sum", "ours", "cp+sync+dd+sha256sum",
                    "ours/peer", 1.3);
  const auto deflated = best->find("install/ours_deflated");
  const auto copied = best->find("install/cp+sync+dd+sha256sum");
  if (deflated != best->end() && copied != best->end())
    std::printf("fully deflated: ours %.1f ms (best), ours/peer %.3f (no goal)\n", deflated->second * 1e3,
                deflated->second / copied->second);
  return 0;
}
