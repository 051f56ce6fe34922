// Unpacking a whole plugin package: our zip reader (open, the package rules,
// extractTo of every entry) against Info-ZIP's `unzip -q -o`, both onto the
// same file system in the same run, then ours/unzip (goal at most 1.2).
//
// The package (about 100 MB: text-like presets, sample-like audio, random
// binaries) is made at start from a fixed seed in a temporary folder and
// zipped once with Info-ZIP `zip`.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/best_time.h"
#include "bench/spawn.h"
#include "bench/xorshift.h"
#include "device/core/files.h"
#include "device/core/paths.h"
#include "device/packages/package_checks.h"
#include "device/packages/zip_reader.h"

namespace {

// The one top folder of the package: zip runs beside it and gets this relative name, so entry
// names start with it and not with the temporary path.
const char* const kFolder = "Olvo Plugins - VST - Benchpack";

std::string root;        // the temporary folder of this run
std::string packageZip;  // root + "/package.zip"
// The zipped size, so the throughput reported below is compressed bytes per second.
std::uint64_t packageBytes = 0;

// All generators draw from this one sequence, so an added, removed or reordered call changes the
// contents of what is generated after it.
bench::XorShift rng;

bool writeFile(const std::string& path, const std::string& bytes) {
    if (!vorn::makeDirs(vorn::parentPath(path))) return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose writes out what stdio still buffers, so its result counts too; it stands first so
    // that the file is closed even after a short write.
    return std::fclose(f) == 0 && ok;
}

std::string textLike(std::size_t size) {
    static const char* const words[] = {"\"cutoff\": ", "\"resonance\": ", "0.25, ", "1.0, ", "{\n", "}\n",
                                        "\"name\": \"Warm Pad\", ", "\"attack\": ", "\"release\": ", "-12.5, "};
    std::string out;
    // The loop overshoots by less than one word, and the longest has 20 characters, so 32 spare
    // bytes rule out a second allocation.
    out.reserve(size + 32);
    while (out.size() < size) out += words[rng.next() % 10];
    out.resize(size);
    return out;
}

// Decaying sine plus noise as 16-bit little-endian samples. The peak stays within 14000 + 32, so
// the cast cannot overflow; after 40000 samples the sine has fallen to about 5150. An odd size
// leaves the last byte zero.
std::string sampleLike(std::size_t size, double pitch) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const double t = static_cast<double>(i / 2);
        const double v = 14000.0 * std::sin(t * pitch) * std::exp(-t / 40000.0) + static_cast<double>(rng.next() % 64) - 32;
        const auto s = static_cast<std::int16_t>(v);
        out[i] = static_cast<char>(s & 0xFF);
        out[i + 1] = static_cast<char>((s >> 8) & 0xFF);
    }
    return out;
}

// Takes each number apart from its low byte up, so the bytes don't depend on the machine's byte
// order. A tail shorter than eight bytes stays zero; the sizes used here are multiples of eight.
std::string randomBytes(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng.next();
        for (int k = 0; k < 8; ++k) out[i + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    }
    return out;
}

bool makePackage() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-zip-bench-XXXXXX";
    // mkdtemp fills in the X's in place, so it needs the writable buffer. root is set only once
    // the folder exists, which main relies on when it cleans up.
    if (!::mkdtemp(pattern.data())) return false;
    root = pattern;
    const std::string folder = root + "/src/" + kFolder;
    bool ok = writeFile(folder + "/plugin.json",
                        "{\n  \"id\": \"benchpack\",\n  \"name\": \"Benchpack\",\n  \"vendor\": \"Olvo Plugins\",\n"
                        "  \"version\": \"1.0.0\",\n  \"uid\": \"Bnch\"\n}\n");
    // Fifty presets to a bank: preset 399 lands in "Bank 7". The first failed write ends this loop
    // and keeps the later ones from starting.
    for (int i = 0; ok && i < 400; ++i) {
        ok = writeFile(folder + "/Presets/Bank " + std::to_string(i / 50) + "/Preset " + std::to_string(i) + ".json",
                       textLike(40000 + rng.next() % 20000));
    }
    for (int i = 0; ok && i < 60; ++i) {
        ok = writeFile(folder + "/Samples/Kit " + std::to_string(i / 12) + "/hit" + std::to_string(i) + ".wav",
                       sampleLike(500000 + rng.next() % 200000, 0.01 + 0.002 * i));
    }
    // Random bytes hardly compress, so these 40 MiB stay nearly full size in the zip.
    for (int i = 0; ok && i < 4; ++i) {
        ok = writeFile(folder + "/lib/part" + std::to_string(i) + ".so", randomBytes(10u << 20));
    }
    ok = ok && writeFile(folder + "/file64.so", randomBytes(2u << 20)) && writeFile(folder + "/file32.so", randomBytes(2u << 20));
    packageZip = root + "/package.zip";
    ok = ok && bench::run({"zip", "-q", "-r", "-X", packageZip, kFolder}, {.cwd = root + "/src"}) == 0;
    packageBytes = vorn::fileSize(packageZip);
    return ok;
}

// Ours, as the install core unpacks a package: open, rules, every entry.
std::string ours(const std::string& target) {
    vorn::ZipReader zip;
    std::string error;
    if (!zip.open(packageZip, error)) return error;
    vorn::PackageLayout layout;
    vorn::PackageIdentity identity;
    // The rule check belongs to the measured work; the layout and identity it fills in are not
    // used afterwards.
    if (!vorn::readPackageLayout(zip, layout, identity, error)) return "package rules: " + error;
    // Folders already asked for, so files that share a parent cost one makeDirs between them.
    std::set<std::string> made;
    for (const vorn::ZipEntry& entry : zip.entries) {
        const std::string path = target + "/" + entry.name;
        // A trailing slash marks a folder entry in a zip; it has no contents to extract.
        if (!entry.name.empty() && entry.name.back() == '/') {
            if (made.insert(path).second && !vorn::makeDirs(path)) return "mkdir " + path;
            continue;
        }
        const std::string parent = vorn::parentPath(path);
        // Makes the parent even when the archive has no earlier entry for it.
        if (made.insert(parent).second && !vorn::makeDirs(parent)) return "mkdir " + parent;
        if (!zip.extractTo(entry, path, error)) return error;
    }
    return "";
}

// Returns an empty string on success, as ours does, so both fit the same template. The measured
// time includes starting the process.
std::string unzip(const std::string& target) {
    return bench::run({"unzip", "-q", "-o", packageZip, "-d", target}) == 0 ? "" : "unzip failed";
}

template <std::string (*Extract)(const std::string&)>
void extract(benchmark::State& s) {
    const std::string target = root + "/out";
    for (auto _ : s) {
        s.PauseTiming();
        // Removing the previous output is kept off the clock, and each iteration unpacks into a
        // fresh folder instead of overwriting.
        vorn::removeTree(target);
        s.ResumeTiming();
        const std::string error = Extract(target);
        if (!error.empty()) {
            s.SkipWithError(error.c_str());
            break;
        }
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * static_cast<std::int64_t>(packageBytes));
}

// Two iterations in five repetitions give ten unpackings. The names must match those passed to
// printRatio in main.
BENCHMARK(extract<ours>)->Name("zip_extract/ours")->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5);
BENCHMARK(extract<unzip>)->Name("zip_extract/unzip")->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5);

// Both unpackings give the same tree, byte for byte.
bool sameTrees(const std::string& a, const std::string& b, std::uint64_t& files) {
    if (vorn::isDirectory(a) != vorn::isDirectory(b)) return false;
    if (!vorn::isDirectory(a)) {
        std::string x, y;
        ++files;
        // The 64 MiB read limit leaves room above the largest generated file, 10 MiB.
        return vorn::readFile(a, x, 64u << 20) && vorn::readFile(b, y, 64u << 20) && x == y;
    }
    const std::vector<std::string> names = vorn::listDir(a, false);
    if (names != vorn::listDir(b, false)) return false;
    for (const std::string& name : names) {
        if (!sameTrees(a + "/" + name, b + "/" + name, files)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!makePackage()) {
        std::fprintf(stderr, "could not make the package in %s\n", root.c_str());
        if (!root.empty()) vorn::removeTree(root);
        return 1;
    }
    std::uint64_t unpacked = 0;
    {
        vorn::ZipReader zip;
        std::string error;
        if (zip.open(packageZip, error)) {
            for (const vorn::ZipEntry& e : zip.entries) unpacked += e.size;
        }
        std::printf("package: %zu entries, %.1f MB zipped, %.1f MB unpacked, in %s\n", zip.entries.size(),
                    static_cast<double>(packageBytes) / 1e6, static_cast<double>(unpacked) / 1e6, root.c_str());
    }
    // Both results are compared before anything is timed, so a ratio is never printed for
    // unpackings that differ. Each step runs only if the one before left error empty.
    std::string error = ours(root + "/check-ours");
    if (error.empty()) error = unzip(root + "/check-unzip");
    std::uint64_t files = 0;
    if (error.empty() && !sameTrees(root + "/check-ours", root + "/check-unzip", files)) error = "the trees differ";
    vorn::removeTree(root + "/check-ours");
    vorn::removeTree(root + "/check-unzip");
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        vorn::removeTree(root);
        return 1;
    }
    std::printf("ours and unzip give the same %llu files\n", static_cast<unsigned long long>(files));

    const auto best = bench::runBest(argc, argv);
    if (!best) return 1;
    vorn::removeTree(root);

    bench::printRatio(*best, "zip_extract/ours", "zip_extract/unzip", "ours", "unzip", "ours/unzip", 1.2);
    return 0;
}
