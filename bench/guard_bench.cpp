// The source guard before a build: guard::scan_sources over a generated
// project (one source that includes 2000 headers of about 50 KB each, 100 MB
// in all, every header including two others by quoted paths) against
// `clang++-14 -E` of the same source in the same run, then guard/preprocess
// (goal at most 0.5). Both read every header once: the headers have include
// guards, and the guard keeps a visited set.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/best_time.h"
#include "bench/spawn.h"
#include "bench/xorshift.h"
#include "desktop/github/guard/guard.h"

namespace {

namespace fs = std::filesystem;

// Builds a tree of generated headers in a temporary folder, then times two readers of it. makeTree
// fills root and treeBytes, after which guard and preprocess both start from the same
// src/main.cpp. Main runs each once before the timing and gives up on any message, so a finding or
// a compiler error cannot pass as a fast result. Both report through a string that is empty on
// success.
constexpr int kHeaders = 2000;
constexpr std::size_t kHeaderBytes = 50000;

fs::path root;
std::uint64_t treeBytes = 0;

// One generator runs through all the headers, so the text of a header depends on those made before
// it.
bench::XorShift rng;

// Ordinary library code: comments, declarations, literals, small macros and
// conditions on the repository's own macros.
std::string header(int n) {
    const std::string id = std::to_string(n);
    std::string out = "// Generated header " + id + " of the guard benchmark.\n"
                      "// It looks like ordinary library code.\n"
                      "#ifndef GEN_H_" + id + "\n#define GEN_H_" + id + "\n\n";
    // Header n includes lower-numbered headers only, so there are no cycles. For n = 10 the steps
    // give (10-1)/2 = 4 and (10-2)/3 = 2, hence h4.h and h2.h. Header 0 includes nothing, header 1
    // only h0.h, and header 2 names h0.h twice.
    for (int k = 1; k <= 2 && n - k >= 0; ++k) out += "#include \"h" + std::to_string((n - k) / (k + 1)) + ".h\"\n";
    out += "\n#define GEN_SCALE_" + id + "(x) ((x) * " + id + ")\n";
    out += "#define GEN_LEVEL_" + id + " " + std::to_string(n % 7) + "\n\nnamespace gen_" + id + " {\n\n";
    int i = 0;
    // The size is tested before each item, so a header ends slightly above kHeaderBytes: by part
    // of the last item and the closing lines.
    while (out.size() < kHeaderBytes) {
        // The header number and the item counter together keep every generated name unique across
        // the tree.
        const std::string s = id + "_" + std::to_string(i++);
        switch (rng.next() % 5) {
            case 0:
                out += "/* A block comment about thing " + s + ",\n   which spans two lines. */\n";
                break;
            case 1:
                out += "struct Thing_" + s + " {\n  int count = 0;\n  const char* name = \"thing " + s +
                       "\";\n  double weight = 1.5e3;\n  unsigned mask = 0xFF'FFu;\n};\n";
                break;
            case 2:
                out += "inline int scaled_" + s + "(int x, int y) {  // scales and adds\n  return GEN_SCALE_" + id +
                       "(x) + y * 3 - (x << 2);\n}\n";
                break;
            case 3:
                // Neither the tree nor the clang command line defines GEN_FLAG, so preprocessing
                // keeps the #else branch and only one limit_ definition remains.
                out += "#if defined(GEN_FLAG) && GEN_LEVEL_" + id + " > 2\nconstexpr long limit_" + s +
                       " = 1000L;\n#else\nconstexpr long limit_" + s + " = 10L;\n#endif\n";
                break;
            default:
                out += "template <class T>\nT pick_" + s + "(T a, T b, bool first) { return first ? a : b; }\n";
                break;
        }
    }
    out += "\n}  // namespace gen_" + id + "\n\n#endif\n";
    return out;
}

bool makeTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/guard-bench-XXXXXX";
    // mkdtemp writes the final name over the X characters in place, so pattern must be writable
    // and holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) return false;
    root = pattern;
    std::error_code ec;
    fs::create_directories(root / "src/gen", ec);
    if (ec) return false;
    std::string main = "// Includes every generated header.\n";
    for (int n = 0; n < kHeaders; ++n) {
        const std::string text = header(n);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the next one is made.
        std::ofstream(root / "src/gen" / ("h" + std::to_string(n) + ".h"), std::ios::binary) << text;
        treeBytes += text.size();
        // Main lies in src and needs the gen/ prefix. The headers name each other without it,
        // because a quoted include is looked up first beside the including file.
        main += "#include \"gen/h" + std::to_string(n) + ".h\"\n";
    }
    main += "int main() { return 0; }\n";
    std::ofstream(root / "src/main.cpp", std::ios::binary) << main;
    treeBytes += main.size();
    return true;
}

std::size_t filesRead = 0;

std::string guard() {
    // A finding becomes the error text, so the generated code must pass the scan for the benchmark
    // to run.
    auto finding = velmora::guard::scan_sources(root, root / "src", {root / "src/main.cpp"}, &filesRead);
    return finding ? finding->display() : "";
}

std::string preprocess() {
    // The output goes to /dev/null, so writing the preprocessed text to a disk is not part of the
    // time.
    return bench::run({"clang++-14", "-x", "c++", "-std=c++17", "-E", "-o", "/dev/null", (root / "src/main.cpp").string()}) == 0
               ? ""
               : "clang++-14 -E failed";
}

// Wall time is used because clang works in a child process, whose CPU time is not counted as this
// process's own.
BENCHMARK(bench::measure<guard>)->Name("guard/scan_sources")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);
BENCHMARK(bench::measure<preprocess>)->Name("guard/clang_E")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    if (!makeTree()) {
        std::fprintf(stderr, "could not make the tree in %s\n", root.c_str());
        return 1;
    }
    // This first call also fills filesRead for the line printed below.
    std::string error = guard();
    if (error.empty()) error = preprocess();
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        fs::remove_all(root);
        return 1;
    }
    std::printf("tree: %d headers, %.1f MB, in %s; the guard reads %zu files and passes them\n", kHeaders,
                static_cast<double>(treeBytes) / 1e6, root.c_str(), filesRead);

    const auto best = bench::runBest(argc, argv);
    if (!best) return 1;
    fs::remove_all(root);

    bench::printRatio(*best, "guard/scan_sources", "guard/clang_E", "guard", "clang++ -E", "guard/preprocess", 0.5);
    return 0;
}
