// Grizzet's block cost in its heaviest setting, against the clock it must
// keep: 128-frame blocks at 44100 and 48000 Hz with every stage working.
// `--instructions BLOCKS` runs that many blocks for callgrind
// (bench/plugin_instructions.sh) instead of timing them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "plugins/crusher/grizzet.h"
#include "tools/mpchost/host.h"

namespace {

constexpr std::int32_t kBlock = 128;

mpc::AEffect* grizzetMain(mpc::HostCallback host) {
    return mpc::createEffect(host, []() -> mpc::Plugin* { return new grizzet::Grizzet(); });
}

// One instance in its worst case, fed with noise.
class Rig {
public:
    explicit Rig(double rate) {
        if (!host_.attach(&grizzetMain)) {
            std::fprintf(stderr, "grizzet_bench: %s\n", host_.error().c_str());
            std::exit(1);
        }
        auto* plugin = static_cast<mpc::Plugin*>(host_.effect()->object);
        auto set = [&](grizzet::Param p, float plain) {
            host_.setParameter(p, plugin->params[static_cast<std::size_t>(p)].toNormalized(plain));
        };
        // A fractional factor and the anti-alias filter keep every stage busy.
        set(grizzet::Rate, 1.06f);
        set(grizzet::AntiAlias, 1.0f);
        set(grizzet::Drive, 100.0f);
        set(grizzet::Wow, 100.0f);
        set(grizzet::Flutter, 100.0f);
        set(grizzet::Noise, 100.0f);
        set(grizzet::WowRate, 8.0f);
        set(grizzet::Tone, 5000.0f);
        set(grizzet::Mix, 50.0f);
        host_.setSampleRate(rate);
        host_.setBlockSize(kBlock);
        host_.resume();

        std::uint32_t x = 0x12345678u;
        for (auto& channel : in_) {
            channel.resize(kBlock * 64);
            for (float& s : channel) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                s = static_cast<float>(static_cast<std::int32_t>(x)) * (0.7f / 2147483648.0f);
            }
        }
        for (auto& channel : out_) channel.assign(kBlock, 0.0f);
    }

    void block() {
        float* inputs[2] = {in_[0].data() + at_, in_[1].data() + at_};
        float* outputs[2] = {out_[0].data(), out_[1].data()};
        host_.effect()->processReplacing(host_.effect(), inputs, outputs, kBlock);
        at_ = (at_ + kBlock) % in_[0].size();
    }
    float last() const { return out_[0][kBlock - 1]; }

private:
    mpchost::Host host_;
    std::vector<float> in_[2];
    std::vector<float> out_[2];
    std::size_t at_ = 0;
};

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The last measured CPU time per second of audio, by sample rate.
std::map<int, double> fractions;

void BM_GrizzetBlock(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    Rig rig(rate);
    for (int i = 0; i < 64; ++i) rig.block();  // settle the controls first
    const double begin = threadCpuSeconds();
    for (auto _ : state) {
        rig.block();
        benchmark::DoNotOptimize(rig.last());
    }
    const double cpu = threadCpuSeconds() - begin;
    const double audio = static_cast<double>(state.iterations()) * kBlock / rate;
    const double fraction = audio > 0.0 ? cpu / audio : 0.0;
    // CPU time per second of audio (goal below 0.05 of one core) and its inverse.
    state.counters["rt_fraction"] = fraction;
    state.counters["rt_factor"] = fraction > 0.0 ? 1.0 / fraction : 0.0;
    state.SetItemsProcessed(state.iterations() * kBlock);
    fractions[static_cast<int>(state.range(0))] = fraction;
}
BENCHMARK(BM_GrizzetBlock)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--instructions") == 0) {
        const long blocks = std::strtol(argv[2], nullptr, 10);
        Rig rig(44100.0);
        for (long b = 0; b < blocks; ++b) rig.block();
        std::printf("frames %ld\n", blocks * kBlock);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The peer is the clock itself: a block must take far less than it lasts.
    for (const auto& [rate, fraction] : fractions) {
        std::printf("grizzet %d Hz, %d-frame blocks: real-time fraction %.4f of one core (goal < 0.05), "
                    "real-time factor %.0f (goal > 20)\n",
                    rate, kBlock, fraction, fraction > 0.0 ? 1.0 / fraction : 0.0);
    }
    return 0;
}
