// The package check of an install by cable on a large package, against
// Info-ZIP's `unzip -tq` (which reads and CRC-checks every entry) of the
// same file in the same run:
//   (a) check_package in cable mode alone (goal: ratio at most 1.0);
//   (b) the same, then every plugin file read to its end through read_entry,
//       CRC checked (goal: ratio at most 1.0).
//
// The package (20000 entries, about 600 MB: deflated preset texts, stored
// sample-like data, two libraries with ARM headers) is written at start by
// python3's zipfile from a fixed seed into a temporary folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/best_time.h"
#include "bench/spawn.h"
#include "desktop/packages/package_check.h"
#include "desktop/packages/zip.h"

namespace {

namespace fs = std::filesystem;

fs::path root;
fs::path package;

const char* const maker = R"PY(
import random, sys, zipfile, json, struct
out = sys.argv[1]
rng = random.Random(20000)
folder = "Olvo - VST - Benchpack/"
def elf(bits, machine):
    ident = b"\x7fELF" + bytes([1 if bits == 32 else 2, 1, 1]) + bytes(9)
    return ident + struct.pack("<HHI", 3, machine, 1) + bytes(44) + rng.randbytes(200000)
words = [b'"cutoff": ', b'"resonance": ', b'0.25, ', b'1.0, ', b'{\n', b'}\n', b'"name": "Warm Pad", ', b'-12.5, ']
with zipfile.ZipFile(out, "w") as z:
    manifest = {"name": "Benchpack", "manufacturer": "Olvo", "version": "1.0.0", "uid": "0x42656e63",
                "file32": "lib/bench32.so", "file64": "lib/bench64.so"}
    z.writestr(folder + "plugin.json", json.dumps(manifest), zipfile.ZIP_DEFLATED)
    z.writestr(folder + "lib/bench32.so", elf(32, 40), zipfile.ZIP_DEFLATED)
    z.writestr(folder + "lib/bench64.so", elf(64, 183), zipfile.ZIP_DEFLATED)
    z.writestr(folder + "Plugin Skins/TUI.json", "{}", zipfile.ZIP_DEFLATED)
    z.writestr(folder + "version.xml", "<version><uiversion>0.1.0.0</uiversion></version>", zipfile.ZIP_DEFLATED)
    for i in range(19000):
        text = b"".join(rng.choice(words) for _ in range(1000))
        z.writestr(folder + "Presets/Bank %d/Preset %d.json" % (i // 500, i), text, zipfile.ZIP_DEFLATED)
    for i in range(995):
        z.writestr(folder + "Samples/Kit %d/hit%d.raw" % (i // 50, i), rng.randbytes(600000), zipfile.ZIP_STORED)
)PY";

bool make_package() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-zip-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) return false;
  root = pattern;
  package = root / "package.zip";
  return bench::run({"python3", "-c", maker, package.string()}, {.cwd = "", .quietStdout = true}) == 0;
}

std::string check_only() {
  auto inspection = velmora::package::check::check_package(package, false);
  return inspection ? "" : inspection.error().message;
}

std::string check_and_read() {
  auto layout = velmora::package::zip::validate(package);
  if (!layout) return layout.error().message;
  for (const auto& file : layout->plugin_files) {
    auto bytes = velmora::package::zip::read_entry(layout->zip, file.index, file.size + 1);
    if (!bytes) return bytes.error().message;
    if (bytes->size() != file.size) return "short read of " + file.path;
  }
  return "";
}

std::string unzip_test() {
  return bench::run({"unzip", "-tq", package.string()}, {.cwd = "", .quietStdout = true}) == 0 ? "" : "unzip -tq failed";
}

BENCHMARK(bench::measure<check_only>)->Name("desktop_zip/check")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(bench::measure<check_and_read>)->Name("desktop_zip/check_read")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(bench::measure<unzip_test>)->Name("desktop_zip/unzip_tq")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  if (!make_package()) {
    std::fprintf(stderr, "could not make the package in %s\n", root.c_str());
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
    return 1;
  }
  {
    auto zip = velmora::package::open_zip(package);
    std::printf("package: %llu entries, %.1f MB, in %s\n",
                static_cast<unsigned long long>(zip ? zip->entries() : 0), static_cast<double>(fs::file_size(package)) / 1e6,
                root.c_str());
  }
  auto best = bench::runBest(argc, argv);
  if (!best) return 1;
  std::error_code ignored;
  fs::remove_all(root, ignored);

  auto& b = *best;
  if (b.count("desktop_zip/check") && b.count("desktop_zip/check_read") && b.count("desktop_zip/unzip_tq")) {
    const double unzip = b["desktop_zip/unzip_tq"];
    std::printf("check          %9.1f ms (best)\ncheck + read   %9.1f ms (best)\nunzip -tq      %9.1f ms (best)\n",
                b["desktop_zip/check"] * 1e3, b["desktop_zip/check_read"] * 1e3, unzip * 1e3);
    std::printf("(a) check/unzip -tq        %.3f (goal at most 1.0)\n", b["desktop_zip/check"] / unzip);
    std::printf("(b) check+read/unzip -tq   %.3f (goal at most 1.0)\n", b["desktop_zip/check_read"] / unzip);
  }
  return 0;
}
