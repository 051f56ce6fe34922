// Installing a ~100 MB plugin package onto a drive: our whole install (digest,
// package rules, room, unpacking into staging, folder rules, the rename into
// "VST2 Plugins", the record and both flushes of the drive) against
// `sha256sum pkg.zip` plus `unzip -q pkg.zip -d dir`, with the zip on the
// same file system, in the same run; then ours/peer (goal at most 1.5).
//
// As root with loop devices the program starts itself again in a private
// mount namespace and works on an ext4 loop image; without loop devices on a
// tmpfs; without root in a temporary folder (said in the output).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "bench/mount_namespace.h"
#include "device/core/files.h"
#include "device/core/paths.h"
#include "device/core/tests/child_program.h"
#include "device/packages/install.h"
#include "device/packages/install_records.h"
#include "device/packages/tests/plugin_package_fixture.h"

namespace {

using coretest::shellQuoted;

constexpr const char* kInsideVariable = "VORN_INSTALL_BENCH_INSIDE";

std::string work;       // temporary folder of this run (a tmpfs in the namespace)
std::string where;      // what the drive is, for the output
vorn::Drive drive;      // the drive the packages go to
std::string zipPath;    // the package, on the drive
std::string folder;     // its plugin folder name
double bestOurs = std::numeric_limits<double>::max();
double bestPeer = std::numeric_limits<double>::max();

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Fixed-seed bytes: `random` ones do not compress, the others are preset-like text.
std::uint64_t seed = 0x2545F4914F6CDD1Dull;
std::string bytes(std::size_t size, bool random) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const auto high = static_cast<unsigned>(seed >> 56);
        out[i] = random ? static_cast<char>(high) : "0123456789 .,:\"{}\nabcdefgh"[high % 27];
    }
    return out;
}

// The package, zipped by Info-ZIP zip: text presets (deflated) and random
// samples and libraries (stored), about 100 MB in all.
bool makePackage(const std::string& sourceRoot) {
    packagetest::PluginRecipe recipe;
    recipe.manufacturer = "Olvo";
    recipe.name = "Benchpack";
    recipe.version = "1.0";
    std::map<std::string, std::string> files = recipe.tree();
    for (int i = 0; i < 300; ++i) {
        files["Presets/Bank " + std::to_string(i / 50) + "/p" + std::to_string(i)] = bytes(60000, false);
    }
    for (int i = 0; i < 40; ++i) files["Samples/hit" + std::to_string(i) + ".wav"] = bytes(1500000, true);
    for (int i = 0; i < 3; ++i) files["lib/part" + std::to_string(i) + ".bin"] = bytes(8u << 20, true);
    folder = recipe.folder();
    for (const auto& [path, content] : files) {
        const std::string full = sourceRoot + "/" + folder + "/" + path;
        if (!vorn::makeDirs(vorn::parentPath(full)) || !vorn::writeFileAtomic(full, content)) return false;
    }
    zipPath = drive.stateFolder() + "/downloads/pkg.zip";
    if (!vorn::makeDirs(vorn::parentPath(zipPath))) return false;
    return sh("cd " + shellQuoted(sourceRoot) + " && zip -q -r -X " + shellQuoted(zipPath) + " " + shellQuoted(folder));
}

// The drive as before a first install: no plugin, no record, nothing dirty
// waiting to be flushed.
void emptyDrive(const std::string& peerDir) {
    vorn::removeTree(drive.pluginFolder());
    vorn::removeTree(drive.stateFolder() + "/backup");
    vorn::removeTree(vorn::installRecordsPath(drive));
    vorn::removeTree(peerDir);
    ::sync();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void installOurs(benchmark::State& s) {
    vorn::InstallRequest request;
    request.zipPath = zipPath;
    request.drive = drive;
    request.cpuKind = vorn::kCpuArm64;
    request.source = "bench";
    for (auto _ : s) {
        s.PauseTiming();
        emptyDrive("");
        s.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const vorn::InstallResult result = vorn::installPackage(request);
        bestOurs = std::min(bestOurs, secondsSince(start));
        if (!result.ok) {
            s.SkipWithError(result.error.c_str());
            break;
        }
    }
}

void sha256sumAndUnzip(benchmark::State& s) {
    const std::string dir = drive.mount + "/unzipped";
    const std::string peer = "sha256sum " + shellQuoted(zipPath) + " >/dev/null && unzip -q " + shellQuoted(zipPath) +
                             " -d " + shellQuoted(dir);
    for (auto _ : s) {
        s.PauseTiming();
        emptyDrive(dir);
        s.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = std::system(peer.c_str()) == 0;
        bestPeer = std::min(bestPeer, secondsSince(start));
        if (!ok) {
            s.SkipWithError("sha256sum or unzip failed");
            break;
        }
    }
}

BENCHMARK(installOurs)
    ->Name("install/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(sha256sumAndUnzip)
    ->Name("install/sha256sum+unzip")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);

bool sameAsUnzip() {
    vorn::InstallRequest request;
    request.zipPath = zipPath;
    request.drive = drive;
    request.cpuKind = vorn::kCpuArm64;
    const std::string dir = drive.mount + "/unzipped";
    emptyDrive(dir);
    const vorn::InstallResult result = vorn::installPackage(request);
    if (!result.ok) std::fprintf(stderr, "install: %s\n", result.error.c_str());
    return result.ok && sh("unzip -q " + shellQuoted(zipPath) + " -d " + shellQuoted(dir)) &&
           packagetest::snapshot(drive.pluginFolder() + "/" + folder) == packagetest::snapshot(dir + "/" + folder);
}

// The drive: an ext4 loop image, else a tmpfs, mounted in this namespace.
bool mountDrive() {
    const std::string mount = work + "/bench";
    if (!vorn::makeDirs(mount)) return false;
    const bool mounted =
        sh("truncate -s 640M " + work + "/drive.img") && sh("mkfs.ext4 -q -m 0 -F " + work + "/drive.img") &&
        sh("mount -o loop " + work + "/drive.img " + mount);
    where = "an ext4 loop image";
    if (!mounted) {
        if (!sh("mount -t tmpfs -o size=640m tmpfs " + mount)) return false;
        where = "a tmpfs (no loop devices)";
    }
    drive.mount = mount;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool inside = std::getenv(kInsideVariable) != nullptr;
    if (!inside && ::geteuid() == 0 && sh("unshare -m true")) bench::runInMountNamespace(kInsideVariable, argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-install-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) return 1;
    work = pattern;
    drive.name = "bench";
    if (inside) {
        if (!sh("mount --make-rprivate /") || !sh("mount -t tmpfs -o size=1g tmpfs " + work) || !mountDrive()) {
            std::fprintf(stderr, "could not mount the drive in the namespace\n");
            return 1;
        }
    } else {
        drive.mount = work + "/bench";
        where = "a folder of " + work + " (not root: no drive image)";
        if (!vorn::makeDirs(drive.mount)) return 1;
    }
    if (!makePackage(work + "/source")) {
        std::fprintf(stderr, "could not make the package in %s\n", work.c_str());
        vorn::removeTree(work);
        return 1;
    }
    vorn::removeTree(work + "/source");
    std::printf("package: %.1f MB zipped, on %s\n", static_cast<double>(vorn::fileSize(zipPath)) / 1e6, where.c_str());

    // Ours puts exactly the package's folder in place.
    if (!sameAsUnzip()) {
        std::fprintf(stderr, "our install and unzip do not give the same folder\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Leaves only what the mounts held: the namespace takes them along.
    if (inside) sh("umount -l " + work);
    vorn::removeTree(work);
    if (bestOurs < std::numeric_limits<double>::max() && bestPeer < std::numeric_limits<double>::max()) {
        std::printf("ours             %8.1f ms (best)\nsha256sum+unzip  %8.1f ms (best)\n", bestOurs * 1e3,
                    bestPeer * 1e3);
        std::printf("ours/peer %.3f (goal at most 1.5)\n", bestOurs / bestPeer);
    }
    return 0;
}
