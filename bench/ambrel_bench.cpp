// Ambrel's worst case in 128-frame blocks, against real time: everything
// that costs is on (shimmer, echo into the reverb, diffusion, modulation,
// ducking, the largest room, a 30 s tail) and the input is noise, so the
// engine never goes idle. Also the block after a program change, which
// clears the whole delay pool.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "plugins/reverb/ambrel.h"
#include "tools/mpchost/host.h"

namespace {

constexpr std::int32_t kBlock = 128;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double wallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The plugin in mpchost, set to its worst case, with a second of noise to
// feed it block by block straight through the host record.
class WorstCase {
public:
    explicit WorstCase(double rate) : rate_(rate) {
        if (!host_.attach(&ambrelMain)) {
            std::fprintf(stderr, "cannot start Ambrel: %s\n", host_.error().c_str());
            std::exit(1);
        }
        host_.setSampleRate(rate);
        host_.setBlockSize(kBlock);
        configure();
        host_.resume();
        std::mt19937 random(1234);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        const auto frames = static_cast<std::size_t>(rate);
        for (auto* channel : {&left_, &right_}) {
            channel->resize(frames);
            for (float& x : *channel) x = noise(random);
        }
        outL_.resize(kBlock);
        outR_.resize(kBlock);
        for (int i = 0; i < 400; ++i) block();  // past the first glides
    }

    void configure() {
        using namespace ambrel;
        for (std::int32_t p : {kShimmer, kDlyLevel, kDlySend, kDlyDiff, kModDepth, kDuck, kSize, kPingPong}) {
            host_.setParameter(p, 1.0f);
        }
        host_.setParameterText(kDecay, "30");
    }

    void block() {
        if (at_ + kBlock > left_.size()) at_ = 0;
        float* in[2] = {left_.data() + at_, right_.data() + at_};
        float* out[2] = {outL_.data(), outR_.data()};
        mpc::AEffect* effect = host_.effect();
        effect->processReplacing(effect, in, out, kBlock);
        benchmark::DoNotOptimize(outL_.data());
        at_ += kBlock;
        frames_ += kBlock;
    }

    // Every frame that went through processReplacing, the warm-up included.
    std::int64_t frames() const { return frames_; }

    mpchost::Host& host() { return host_; }
    double rate() const { return rate_; }

private:
    double rate_;
    mpchost::Host host_;
    std::vector<float> left_, right_, outL_, outR_;
    std::size_t at_ = 0;
    std::int64_t frames_ = 0;
};

struct Result {
    double fraction = 0.0;
};
std::map<std::string, Result> results;

void runningBlocks(benchmark::State& state, double rate) {
    WorstCase engine(rate);
    const double blockSeconds = kBlock / rate;
    std::int64_t blocks = 0;
    const double cpuStart = threadCpuSeconds();
    for (auto _ : state) {
        engine.block();
        ++blocks;
    }
    const double cpu = threadCpuSeconds() - cpuStart;
    const double audio = static_cast<double>(blocks) * blockSeconds;
    state.counters["rt_fraction"] = cpu / audio;
    state.counters["rt_factor"] = audio / cpu;
    state.SetItemsProcessed(blocks * kBlock);
    results[std::to_string(static_cast<int>(rate)) + " Hz, running"].fraction = cpu / audio;
}

void afterProgramChange(benchmark::State& state, double rate) {
    WorstCase engine(rate);
    const double blockSeconds = kBlock / rate;
    double spent = 0.0;
    std::int64_t blocks = 0;
    int program = 0;
    for (auto _ : state) {
        engine.host().setProgram(program);
        program = (program + 1) % ambrel::kProgramCount;
        const double start = wallSeconds();
        engine.block();
        const double elapsed = wallSeconds() - start;
        state.SetIterationTime(elapsed);
        spent += elapsed;
        ++blocks;
    }
    const double fraction = spent / (static_cast<double>(blocks) * blockSeconds);
    state.counters["block_fraction"] = fraction;
    results[std::to_string(static_cast<int>(rate)) + " Hz, block after a program change"].fraction = fraction;
}

// For callgrind: the worst case for `blocks` blocks and nothing else.
int countInstructions(int blocks) {
    WorstCase engine(44100.0);
    for (int i = 0; i < blocks; ++i) engine.block();
    std::printf("frames %lld\n", static_cast<long long>(engine.frames()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--instructions") == 0) return countInstructions(std::atoi(argv[2]));

    for (double rate : {44100.0, 48000.0}) {
        const std::string hz = std::to_string(static_cast<int>(rate));
        benchmark::RegisterBenchmark(("ambrel_worst_case/" + hz).c_str(), runningBlocks, rate)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("ambrel_after_program_change/" + hz).c_str(), afterProgramChange, rate)
            ->UseManualTime()
            ->Iterations(200)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The peer is real time itself: one core must keep up twenty times over.
    for (const auto& [what, result] : results) {
        if (what.find("running") != std::string::npos) {
            std::printf("Ambrel %s: %.4f of one core (real-time factor %.1f; goal below 0.05, factor above 20): %s\n",
                        what.c_str(), result.fraction, 1.0 / result.fraction,
                        result.fraction < 0.05 ? "met" : "MISSED");
        } else {
            std::printf("Ambrel %s: %.3f of the block's duration (no goal)\n", what.c_str(), result.fraction);
        }
    }
    return 0;
}
