// vorn::Json against nlohmann::json in the same run: parse, compact dump and
// pretty dump of a 32 MiB catalog-shaped text that the program makes itself
// (always the same text), the peak live heap of each parse, counted by this
// program's own operator new and delete, and the parse of single objects
// with many keys (1,000 and 200,000 distinct ones, 200,000 equal ones).
// Prints ours/nlohmann for each, and how the time per key grows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/best_time.h"
#include "device/core/json.h"

// ---- counting allocator -----------------------------------------------------

namespace {

// Compares two JSON libraries on speed and on heap use within one process. The replaced operators
// new and delete keep liveBytes and peakBytes, which parsePeak reads around a single parse. Main
// builds the texts, checks that both libraries read them alike and measures the peaks, and only
// then registers and runs the timed benchmarks. The catalog and its two parsed documents are built
// once on first use and shared from then on, so main's checks also keep their construction out of
// the timed loops.
std::atomic<std::int64_t> liveBytes{0};
// The highest liveBytes seen since parsePeak last reset it, not since the start of the program.
std::atomic<std::int64_t> peakBytes{0};
constexpr std::size_t kHeader = 16;  // keeps the block aligned for any scalar

// Returns null when malloc fails and leaves the counters alone. The callers decide whether that
// becomes std::bad_alloc or a null result.
void* countedAlloc(std::size_t n) {
    auto* block = static_cast<char*>(std::malloc(n + kHeader));
    if (!block) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = n;
    // fetch_add returns the value before the addition, so n is added again to get the total that
    // includes this block. Only the requested bytes count: a request for 100 takes 116 from malloc
    // but adds 100.
    const std::int64_t live = liveBytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed) +
                              static_cast<std::int64_t>(n);
    std::int64_t peak = peakBytes.load(std::memory_order_relaxed);
    // A failed exchange reloads peak with the current value. The loop therefore ends as soon as
    // this thread has stored its total or another one has stored a total at least as high.
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return block + kHeader;
}

// Blocks come from malloc with the size in front; GCC cannot see that
// through the replaced operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
[[gnu::noinline]] void countedFree(void* p) noexcept {
    // Deleting null is legal and must do nothing. Without this test the code would step back from
    // null and read a size there.
    if (!p) return;
    char* block = static_cast<char*>(p) - kHeader;
    // The size has to be read before free releases the block that holds it.
    liveBytes.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(block)), std::memory_order_relaxed);
    std::free(block);
}

}  // namespace

// These replacements serve the whole program, both JSON libraries included. The new and delete
// forms below belong together: countedFree expects a header in front of every pointer, so a block
// from any other allocator must not reach it.
void* operator new(std::size_t n) {
    if (void* p = countedAlloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = countedAlloc(n)) return p;
    throw std::bad_alloc();
}
// The nothrow forms pass a null from countedAlloc on to the caller instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
// The size argument is not needed, since the header already holds the size that was added.
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

namespace {

// ---- the catalog text -------------------------------------------------------

class Lcg {
public:
    // The shift keeps the top 31 bits, because the low bits of such a generator repeat after short
    // periods. Results are therefore below 2^31.
    std::uint32_t next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    // Gives 0 to n - 1; n must not be zero.
    std::uint32_t below(std::uint32_t n) { return next() % n; }

private:
    // Every Lcg starts from this same state, and makeCatalog creates its own, which is what keeps
    // the text equal from run to run.
    std::uint64_t state_ = 0x5eed2026ull;
};

// makeCatalog picks with below(24), so that number must follow the length of this list.
const char* const kWords[] = {"warm",  "analog", "pad",   "bass",  "crunch", "tape",  "vintage", "bright",
                              "dark",  "lush",   "shimmer", "glide", "drive", "lofi",  "stereo",  "wide",
                              "punch", "soft",   "chorus", "delay", "reverb", "filter", "grain",   "voice"};
const char* const kNotes[] = {
    "Fixed a crash when the \\\"Tone\\\" knob was turned past 11.",
    "Presets load 40% faster; see C:\\\\Presets for old files.",
    "Neue Oberfl\xC3\xA4" "che f\xC3\xBCr gro\xC3\x9F" "e Bildschirme.",
    "\xE6\x96\xB0\xE3\x81\x97\xE3\x81\x84\xE9\x9F\xB3\xE8\x89\xB2 (new sounds) \xF0\x9F\x8E\xB9",
    "Line one\\nLine two\\n\\t- indented <b>bold</b> & more",
    "Caf\\u00e9 mode, \\u2603 snow and \\ud83d\\ude00 smiles.",
    "Smoother envelopes; MIDI learn keeps its mapping after a reload.",
};

void appendHex(std::string& out, Lcg& random, int digits) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < digits; ++i) out.push_back(hex[random.below(16)]);
}

std::string makeCatalog(std::size_t target, std::size_t& packages) {
    Lcg random;
    std::string out;
    // The loop stops only after a whole package has passed the target, so the text runs over by
    // less than one package. The extra 64 KiB holds that, and the buffer need not grow.
    out.reserve(target + 65536);
    out += "{\n  \"schema\": 1,\n  \"name\": \"Bench catalog\",\n  \"updated\": \"2026-12-01T00:00:00Z\",\n"
           "  \"packages\": [";
    packages = 0;
    while (out.size() < target) {
        const std::uint32_t maker = random.below(300);
        // The id is the count before the increment, so ids start at 0, while packages is already 1
        // for the first entry and selects the separator without a comma.
        const std::size_t id = packages++;
        out += packages == 1 ? "\n" : ",\n";
        out += "    {\n      \"id\": \"maker" + std::to_string(maker) + ".plugin-" + std::to_string(id) + "\",\n";
        out += "      \"name\": \"Plugin " + std::to_string(id) + "\",\n";
        out += "      \"manufacturer\": \"Maker " + std::to_string(maker) + "\",\n";
        out += "      \"author\": \"Author " + std::to_string(random.below(1000)) + "\",\n";
        out += random.below(2) ? "      \"kind\": \"instrument\",\n" : "      \"kind\": \"effect\",\n";
        out += "      \"summary\": \"A ";
        out += kWords[random.below(24)];
        out += " ";
        out += kWords[random.below(24)];
        out += " plugin for the MPC\",\n";
        out += "      \"licence\": \"MIT\",\n";
        out += "      \"homepage\": \"https://example.com/maker" + std::to_string(maker) + "/plugin-" +
               std::to_string(id) + "\",\n";
        out += "      \"screenshot\": \"https://example.com/shots/" + std::to_string(id) + ".png\",\n";
        out += "      \"folder\": \"Maker " + std::to_string(maker) + " - VST - Plugin " + std::to_string(id) + "\",\n";
        // The value runs from 0.00 to 4.99. std::to_string prints six decimals, so 3.47 comes out
        // as 3.470000 and the first four characters restore it.
        out += "      \"rating\": " + std::to_string(random.below(500) / 100.0).substr(0, 4) + ",\n";
        out += "      \"tags\": [";
        // Zero to four tags, so empty arrays occur too, and a word may repeat within one.
        const std::uint32_t tags = random.below(5);
        for (std::uint32_t t = 0; t < tags; ++t) {
            out += t ? ", \"" : "\"";
            out += kWords[random.below(24)];
            out += "\"";
        }
        out += "],\n      \"versions\": [";
        const std::uint32_t versions = 1 + random.below(4);
        for (std::uint32_t v = 0; v < versions; ++v) {
            // Counts down, so the highest version comes first: three versions get the minor
            // numbers 3, 2 and 1.
            const std::uint32_t minor = versions - v;
            out += v ? ",\n        {\n" : "\n        {\n";
            out += "          \"version\": \"1." + std::to_string(minor) + "." + std::to_string(random.below(10)) +
                   (random.below(4) == 0 ? "-beta\",\n" : "\",\n");
            out += random.below(5) == 0 ? "          \"beta\": true,\n" : "          \"beta\": false,\n";
            // Months run from 10 to 12 and days from 10 to 27, so both have two digits without
            // padding and every date exists.
            out += "          \"date\": \"2026-" + std::to_string(10 + random.below(3)) + "-" +
                   std::to_string(10 + random.below(18)) + "\",\n";
            out += "          \"notes\": \"";
            out += kNotes[random.below(7)];
            out += "\",\n          \"url\": \"https://example.com/dl/plugin-" + std::to_string(id) + "-1." +
                   std::to_string(minor) + ".zip\",\n          \"sha256\": \"";
            // 64 hex digits is the length of a SHA-256 digest, but these are random and match no
            // file.
            appendHex(out, random, 64);
            out += "\",\n          \"size\": " + std::to_string(100000 + random.below(50000000)) + ",\n";
            out += "          \"assets\": [";
            for (const char* platform : {"arm32", "arm64"}) {
                // The fourth character is 3 in arm32 and 6 in arm64, which tells the first entry,
                // needing no comma, from the second. Another platform in the list would need a
                // different test.
                out += platform[3] == '3' ? "\n" : ",\n";
                out += "            {\"platform\": \"";
                out += platform;
                out += "\", \"file\": \"Plugin" + std::to_string(id) + "_" + platform + ".so\", \"sha256\": \"";
                appendHex(out, random, 64);
                out += "\", \"size\": " + std::to_string(50000 + random.below(5000000)) + "}";
            }
            out += "\n          ]\n        }";
        }
        out += "\n      ]\n    }";
    }
    out += "\n  ]\n}\n";
    return out;
}

const std::string& catalog() {
    static std::size_t packages = 0;
    // The static initializer runs on the first call only, so the text is built and its size
    // printed once. Later calls return the same string, and references to it stay valid.
    static const std::string text = [] {
        std::string t = makeCatalog(32u << 20, packages);
        std::printf("json_bench: catalog text of %zu bytes, %zu packages\n", t.size(), packages);
        return t;
    }();
    return text;
}

// One object of `count` members with 9-byte keys, all distinct or all the
// same; each member is 18 bytes.
std::string makeWideObject(std::size_t count, bool distinct) {
    std::string out;
    // A member is a comma, an 11-byte quoted key, a colon and a five-digit value, 18 bytes
    // together. The first has no comma, so 1,000 members with both braces take 18,001 bytes and
    // fit the reserve.
    out.reserve(count * 18 + 2);
    out += '{';
    char member[32];
    for (std::size_t i = 0; i < count; ++i) {
        // The modulo keeps values between 10000 and 99999, always five digits. With distinct keys,
        // i = 255 gives the key k000000ff and the value 10255; otherwise every key is k00000000
        // and only the values differ.
        const int n = std::snprintf(member, sizeof member, "%s\"k%08zx\":%zu", i ? "," : "", distinct ? i : 0,
                                    10000 + i % 90000);
        out.append(member, static_cast<std::size_t>(n));
    }
    out += '}';
    return out;
}

// The name is the first half of the benchmark names, and distinct also tells main how many members
// to expect after parsing.
struct WideObject {
    const char* name;
    std::size_t keys;
    bool distinct;
};
// The growth table at the end of main looks up keys-1000 and keys-200000 by name and divides by
// those counts, so a change here must be made there too.
constexpr WideObject kWideObjects[] = {
    {"keys-1000", 1000, true},
    {"keys-200000", 200000, true},
    {"equal-keys-200000", 200000, false},
};

const vorn::Json& oursDocument() {
    static const vorn::Json doc = [] {
        vorn::Json d;
        // The dump benchmarks would mean nothing on a half-read document, so a failed parse ends
        // the program.
        if (!vorn::Json::parse(catalog(), d)) std::abort();
        return d;
    }();
    return doc;
}

const nlohmann::json& theirDocument() {
    // nlohmann reports bad input by throwing, so no result needs testing here.
    static const nlohmann::json doc = nlohmann::json::parse(catalog());
    return doc;
}

// ---- benchmarks -------------------------------------------------------------

void parseOurs(benchmark::State& state) {
    const std::string& text = catalog();
    for (auto _ : state) {
        // The document lives on the heap so that its release can happen at a chosen point, while
        // the clock is paused. A local one would be destroyed inside the timed part.
        auto* doc = new vorn::Json();
        const bool ok = vorn::Json::parse(text, *doc);
        benchmark::DoNotOptimize(ok);
        state.PauseTiming();
        delete doc;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parseTheirs(benchmark::State& state) {
    const std::string& text = catalog();
    for (auto _ : state) {
        // Built with new for the same reason as in parseOurs, so both sides leave out the release.
        auto* doc = new nlohmann::json(nlohmann::json::parse(text));
        benchmark::DoNotOptimize(doc);
        state.PauseTiming();
        delete doc;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The wide objects are timed with their release: pausing the clock costs
// more than a 1,000-key parse can bear.
void parseWideOurs(benchmark::State& state, const std::string* text) {
    for (auto _ : state) {
        vorn::Json doc;
        const bool ok = vorn::Json::parse(*text, doc);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(doc);
    }
}

void parseWideTheirs(benchmark::State& state, const std::string* text) {
    for (auto _ : state) {
        nlohmann::json doc = nlohmann::json::parse(*text);
        benchmark::DoNotOptimize(doc);
    }
}

void compactOurs(benchmark::State& state) {
    // Fetched before the loop, so even a first-time parse would fall outside the timing.
    const vorn::Json& doc = oursDocument();
    for (auto _ : state) {
        std::string out = doc.dump(false);
        benchmark::DoNotOptimize(out.data());
    }
}

void compactTheirs(benchmark::State& state) {
    const nlohmann::json& doc = theirDocument();
    for (auto _ : state) {
        std::string out = doc.dump();
        benchmark::DoNotOptimize(out.data());
    }
}

void prettyOurs(benchmark::State& state) {
    const vorn::Json& doc = oursDocument();
    for (auto _ : state) {
        std::string out = doc.dump(true);
        benchmark::DoNotOptimize(out.data());
    }
}

void prettyTheirs(benchmark::State& state) {
    const nlohmann::json& doc = theirDocument();
    for (auto _ : state) {
        // An indent of 2 selects nlohmann's pretty form; dump() without an argument is the compact
        // one.
        std::string out = doc.dump(2);
        benchmark::DoNotOptimize(out.data());
    }
}

template <typename Parse>
std::int64_t parsePeak(Parse parse) {
    // What is already allocated, the text included, forms the base and is subtracted. The peak
    // must be reset to it, or an earlier, higher peak would be reported. With 40 MiB live before
    // and a peak of 100 MiB, the result is 60 MiB, covering the document and any temporary buffers
    // counted during the parse.
    const std::int64_t base = liveBytes.load();
    peakBytes.store(base);
    parse();
    return peakBytes.load() - base;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Builds the text before any measurement, so its own allocations never show up as part of a
    // parse.
    const std::string& text = catalog();

    // Both read the same document: nlohmann reads our compact text back equal to its own.
    if (nlohmann::json::parse(oursDocument().dump(false)) != theirDocument()) {
        std::printf("json_bench: the two parsers disagree on the catalog\n");
        return 1;
    }

    // The document is destroyed when the lambda returns, so it is no longer live when the other
    // library's base is taken.
    const std::int64_t oursPeak = parsePeak([&] {
        vorn::Json doc;
        if (!vorn::Json::parse(text, doc)) std::abort();
    });
    const std::int64_t theirPeak = parsePeak([&] { nlohmann::json doc = nlohmann::json::parse(text); });

    // The wide objects, each checked to read the same in both.
    std::vector<std::string> wideTexts;
    for (const WideObject& wide : kWideObjects) {
        wideTexts.push_back(makeWideObject(wide.keys, wide.distinct));
        vorn::Json ours;
        // Equal keys must collapse into one member, and the comparison also requires the value
        // that nlohmann keeps. For distinct keys no member may be lost.
        if (!vorn::Json::parse(wideTexts.back(), ours) ||
            nlohmann::json::parse(ours.dump(false)) != nlohmann::json::parse(wideTexts.back()) ||
            ours.members().size() != (wide.distinct ? wide.keys : 1)) {
            std::printf("json_bench: the two parsers disagree on %s\n", wide.name);
            return 1;
        }
    }

    benchmark::RegisterBenchmark("parse/ours", parseOurs)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("parse/nlohmann", parseTheirs)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("compact/ours", compactOurs)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    benchmark::RegisterBenchmark("compact/nlohmann", compactTheirs)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    benchmark::RegisterBenchmark("pretty/ours", prettyOurs)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    benchmark::RegisterBenchmark("pretty/nlohmann", prettyTheirs)->Unit(benchmark::kMillisecond)->MinTime(1.0);
    for (std::size_t i = 0; i < std::size(kWideObjects); ++i) {
        // The benchmarks keep this pointer until they run. It is taken only after wideTexts is
        // complete, because a later push_back could move the strings.
        const std::string* wide = &wideTexts[i];
        benchmark::RegisterBenchmark((std::string(kWideObjects[i].name) + "/ours").c_str(), parseWideOurs, wide)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.5)
            ->Repetitions(5);
        benchmark::RegisterBenchmark((std::string(kWideObjects[i].name) + "/nlohmann").c_str(), parseWideTheirs, wide)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.5)
            ->Repetitions(5);
    }
    bench::BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const std::map<std::string, double>& best = reporter.best;  // seconds per iteration

    std::printf("\nours/nlohmann (goal: every ratio <= 1.0)\n");
    for (const char* what : {"parse", "compact", "pretty"}) {
        const auto ours = best.find(std::string(what) + "/ours");
        const auto theirs = best.find(std::string(what) + "/nlohmann");
        // A benchmark without a result, for example one left out by a filter, drops its row
        // instead of dividing by something missing.
        if (ours == best.end() || theirs == best.end()) continue;
        // Times are divided directly, so below 1 means ours is faster: 150 ms against 200 ms
        // prints 0.750.
        std::printf("  %-17s %6.3f  (%.1f ms / %.1f ms)\n", what, ours->second / theirs->second, ours->second * 1e3,
                    theirs->second * 1e3);
    }
    // Main measured the peaks itself, so this row is printed whichever benchmarks ran.
    std::printf("  %-17s %6.3f  (%.1f MiB / %.1f MiB)\n", "parse peak heap",
                static_cast<double>(oursPeak) / static_cast<double>(theirPeak), oursPeak / 1048576.0,
                theirPeak / 1048576.0);
    for (const WideObject& wide : kWideObjects) {
        const auto ours = best.find(std::string(wide.name) + "/ours");
        const auto theirs = best.find(std::string(wide.name) + "/nlohmann");
        if (ours == best.end() || theirs == best.end()) continue;
        std::printf("  %-17s %6.3f  (%.3f ms / %.3f ms)\n", wide.name, ours->second / theirs->second,
                    ours->second * 1e3, theirs->second * 1e3);
    }

    // Linear in the key count: the time per key at 200,000 keys against 1,000.
    std::printf("\ntime per key, 200,000 keys / 1,000 keys (goal: <= 2.0)\n");
    for (const char* who : {"ours", "nlohmann"}) {
        const auto small = best.find(std::string("keys-1000/") + who);
        const auto large = best.find(std::string("keys-200000/") + who);
        if (small == best.end() || large == best.end()) continue;
        // Seconds become nanoseconds per key: 50 microseconds for 1,000 keys is 50 ns, and 12 ms
        // for 200,000 keys is 60 ns, a ratio of 1.2. Purely linear work would stay near 1, while
        // purely quadratic work would reach about 200.
        const double perKeySmall = small->second * 1e9 / 1000.0;
        const double perKeyLarge = large->second * 1e9 / 200000.0;
        std::printf("  %-17s %6.3f  (%.1f ns / %.1f ns)\n", who, perKeyLarge / perKeySmall, perKeyLarge,
                    perKeySmall);
    }
    return 0;
}
