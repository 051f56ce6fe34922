// Tessarel's block cost in its worst case: both voices two octaves up with the
// shortest grains (the most splice searches), full feedback and spread, the
// display on, noise in, and a host that takes the automation calls and does
// nothing with them. The peer is real time: the figure that matters is CPU
// time over audio time, and how much of a block's time a display refresh
// takes.
//
//   tessarel_bench                      Google Benchmark, then the fractions
//   tessarel_bench --instructions N     N worst-case blocks, for callgrind
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugins/harmonizer/tessarel.h"

namespace {

constexpr std::int32_t kFrames = 128;

std::intptr_t quietHost(mpc::AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    return opcode == mpc::audioMasterVersion ? mpc::kVstVersion : 0;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

class WorstCase {
public:
    explicit WorstCase(double rate) {
        effect_ = mpc::createEffect(&quietHost, []() -> mpc::Plugin* { return new tessarel::Tessarel(); });
        plugin_ = static_cast<tessarel::Tessarel*>(static_cast<mpc::Plugin*>(effect_->object));
        set(tessarel::AInt, 24);
        set(tessarel::BInt, 24);
        set(tessarel::Grain, 20);
        set(tessarel::Feedback, 85);
        set(tessarel::Spread, 120);
        set(tessarel::Scope, 1);
        effect_->dispatcher(effect_, mpc::effSetSampleRate, 0, 0, nullptr, static_cast<float>(rate));
        effect_->dispatcher(effect_, mpc::effSetBlockSize, 0, kFrames, nullptr, 0.0f);
        effect_->dispatcher(effect_, mpc::effMainsChanged, 0, 1, nullptr, 0.0f);
        std::uint32_t state = 12345;
        noise_.resize(1 << 16);
        for (float& x : noise_) {
            state = state * 1664525u + 1013904223u;
            x = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
        }
        for (auto& channel : out_) channel.resize(kFrames);
    }
    ~WorstCase() { effect_->dispatcher(effect_, mpc::effClose, 0, 0, nullptr, 0.0f); }

    void block() {
        float* in[2] = {noise_.data() + position_, noise_.data() + ((position_ + 7919) & (noise_.size() - 1))};
        if (position_ + 7919 + kFrames > noise_.size()) in[1] = noise_.data();
        float* out[2] = {out_[0].data(), out_[1].data()};
        effect_->processReplacing(effect_, in, out, kFrames);
        position_ = (position_ + kFrames) % (noise_.size() - 2 * kFrames - 7919);
    }

private:
    void set(std::int32_t index, float plain) {
        plugin_->setParameterNormalized(index, plugin_->params[static_cast<std::size_t>(index)].toNormalized(plain));
    }

    mpc::AEffect* effect_ = nullptr;
    tessarel::Tessarel* plugin_ = nullptr;
    std::vector<float> noise_;
    std::vector<float> out_[2];
    std::size_t position_ = 0;
};

void BM_TessarelBlock(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    WorstCase worst(rate);
    for (int i = 0; i < 100; ++i) worst.block();
    for (auto _ : state) worst.block();
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_TessarelBlock)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);

// Times every block on its own and sorts those that end a display refresh
// from the rest.
void printFractions(double rate) {
    WorstCase worst(rate);
    const auto interval = static_cast<std::int64_t>(std::lround(rate / 20.0));
    const double blockSeconds = kFrames / rate;
    constexpr int kBlocks = 20000;
    std::int64_t frames = 0;
    double total = 0.0, refreshTotal = 0.0, refreshWorst = 0.0, otherWorst = 0.0;
    int refreshes = 0;
    for (int b = 0; b < kBlocks; ++b) {
        const double start = threadSeconds();
        worst.block();
        const double spent = threadSeconds() - start;
        total += spent;
        const bool refresh = (frames % interval) + kFrames >= interval;
        frames += kFrames;
        if (refresh) {
            ++refreshes;
            refreshTotal += spent;
            refreshWorst = std::max(refreshWorst, spent);
        } else {
            otherWorst = std::max(otherWorst, spent);
        }
    }
    const double fraction = total / (kBlocks * blockSeconds);
    std::printf("tessarel %.0f Hz: real-time fraction %.4f of one core (real-time factor %.1f, goal above 20)\n", rate,
                fraction, 1.0 / fraction);
    std::printf("tessarel %.0f Hz: refresh block %.3f of a block's duration on average, %.3f at worst; "
                "other blocks %.3f at worst\n",
                rate, refreshTotal / refreshes / blockSeconds, refreshWorst / blockSeconds, otherWorst / blockSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--instructions") == 0) {
        const long blocks = std::strtol(argv[2], nullptr, 10);
        WorstCase worst(44100.0);
        for (long b = 0; b < blocks; ++b) worst.block();
        std::printf("frames %ld\n", blocks * kFrames);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printFractions(44100.0);
    printFractions(48000.0);
    return 0;
}
