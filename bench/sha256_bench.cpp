// SHA-256 throughput of vorn::Sha256, libsodium's crypto_hash_sha256 and
// OpenSSL's EVP SHA-256 over the same 64 MiB buffer, then ours/libsodium and
// ours/OpenSSL. OpenSSL uses the CPU's SHA instructions where it has them, so
// that ratio is only for reference; libsodium's is portable C like ours.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "device/core/sha256.h"
#include "device/core/text.h"

namespace {

constexpr std::size_t kSize = 64u << 20;

const std::vector<std::uint8_t>& buffer() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(kSize);
        std::uint32_t x = 0x12345678;
        for (auto& v : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = static_cast<std::uint8_t>(x);
        }
        return b;
    }();
    return bytes;
}

void ours(std::uint8_t out[32]) {
    vorn::Sha256 state;
    state.init();
    state.update(buffer().data(), buffer().size());
    state.finalBytes(out);
}

void sodium(std::uint8_t out[32]) { crypto_hash_sha256(out, buffer().data(), buffer().size()); }

void openssl(std::uint8_t out[32]) {
    unsigned int length = 0;
    EVP_Digest(buffer().data(), buffer().size(), out, &length, EVP_sha256(), nullptr);
}

template <void (*Hash)(std::uint8_t*)>
void run(benchmark::State& state) {
    std::uint8_t out[32];
    for (auto _ : state) {
        Hash(out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}

// Five repetitions each; the ratios use the best one, which is the least
// disturbed by whatever else the machine is doing.
BENCHMARK(run<ours>)->Name("sha256/ours")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(run<sodium>)->Name("sha256/libsodium")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(run<openssl>)->Name("sha256/openssl")->Unit(benchmark::kMillisecond)->Repetitions(5);

// Keeps each benchmark's best throughput (MB/s of real time) for the ratios.
class Reporter : public benchmark::ConsoleReporter {
public:
    Reporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.real_accumulated_time <= 0) continue;
            const double mbps = static_cast<double>(r.iterations) * kSize / r.real_accumulated_time / 1e6;
            double& best = throughput[r.run_name.function_name];
            if (mbps > best) best = mbps;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> throughput;
};

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    std::uint8_t a[32], b[32], c[32];
    ours(a);
    sodium(b);
    openssl(c);
    const std::string digest = vorn::toHex(a, 32);
    if (digest != vorn::toHex(b, 32) || digest != vorn::toHex(c, 32)) {
        std::fprintf(stderr, "digests differ: ours %s\n", digest.c_str());
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& t = reporter.throughput;
    for (const auto& [name, mbps] : t) std::printf("%-18s %8.1f MB/s (best of the repetitions)\n", name.c_str(), mbps);
    if (t.count("sha256/ours") && t.count("sha256/libsodium") && t.count("sha256/openssl")) {
        const double mine = t["sha256/ours"];
        std::printf("ours/libsodium %.3f (goal at least 0.8)\n", mine / t["sha256/libsodium"]);
        std::printf("ours/openssl   %.3f (OpenSSL may use SHA instructions: reference only)\n",
                    mine / t["sha256/openssl"]);
    }
    return 0;
}
