// Quellis's block cost against its peer, real time: the worst case (ten
// sustained voices, both oscillators "Super", sub, noise, full drive, strong
// resonance, the LFO on pitch, filter and amplitude, glide, chorus and a long
// delay at full mix and feedback, a note event in every block) in 128-frame
// blocks at 44100 and 48000 Hz. Also the cost of a silent block after a long
// tail against a fresh one, which shows whether denormals slow the tail down.
//   quellis_bench [benchmark options]      Google Benchmark and the summary
//   quellis_bench --instructions BLOCKS    BLOCKS worst-case blocks, for callgrind
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugins/synth/quellis.h"

namespace {

constexpr std::int32_t kBlock = 128;

class Bench {
public:
    explicit Bench(double rate) {
        effect_ = quellisMain(nullptr);
        dispatch(mpc::effSetSampleRate, 0, 0, nullptr, static_cast<float>(rate));
        dispatch(mpc::effSetBlockSize, 0, kBlock, nullptr, 0.0f);
        outputs_[0] = left_;
        outputs_[1] = right_;
        event_.type = mpc::kEventMidi;
        event_.byteSize = sizeof event_;
        list_.numEvents = 1;
        list_.events[0] = reinterpret_cast<mpc::VstEvent*>(&event_);
    }
    ~Bench() { dispatch(mpc::effClose, 0, 0, nullptr, 0.0f); }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    void set(Quellis::Param index, const char* text) {
        std::string copy = text;
        dispatch(mpc::effString2Parameter, index, 0, copy.data(), 0.0f);
    }
    void resume() { dispatch(mpc::effMainsChanged, 0, 1, nullptr, 0.0f); }
    void midi(std::uint8_t status, std::uint8_t d1, std::uint8_t d2, std::int32_t offset = 0) {
        event_.deltaFrames = offset;
        event_.midiData[0] = static_cast<char>(status);
        event_.midiData[1] = static_cast<char>(d1);
        event_.midiData[2] = static_cast<char>(d2);
        dispatch(mpc::effProcessEvents, 0, 0, &list_, 0.0f);
    }
    void block() { effect_->processReplacing(effect_, nullptr, outputs_, kBlock); }

    void worstCase() {
        using Q = Quellis;
        const std::pair<Q::Param, const char*> settings[] = {
            {Q::kO1Wave, "Super"}, {Q::kO2Wave, "Super"}, {Q::kO1Lvl, "100"},     {Q::kO2Lvl, "100"},
            {Q::kSub, "100"},      {Q::kNoise, "100"},    {Q::kDrive, "100"},     {Q::kReso, "80"},
            {Q::kLfoPitch, "50"},  {Q::kLfoFlt, "50"},    {Q::kLfoAmp, "50"},     {Q::kLfoRetrig, "On"},
            {Q::kLfoRate, "5"},    {Q::kGlide, "60"},     {Q::kChMix, "100"},     {Q::kDlMix, "100"},
            {Q::kDlFb, "95"},      {Q::kASus, "100"},     {Q::kLfoShape, "S&H"},  {Q::kDlTime, "1500"}};
        for (const auto& [index, text] : settings) set(index, text);
        resume();
        for (int n = 0; n < Q::kVoices; ++n) {
            midi(0x90, static_cast<std::uint8_t>(48 + 3 * n), 100);
            block();
        }
    }
    // One worst-case block: a held key struck again, so all ten voices stay.
    void worstBlock() {
        midi(0x90, static_cast<std::uint8_t>(48 + 3 * (next_++ % Quellis::kVoices)), 100, 37);
        block();
    }

private:
    std::intptr_t dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr, float opt) {
        return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
    }
    mpc::AEffect* effect_ = nullptr;
    float left_[kBlock] = {};
    float right_[kBlock] = {};
    float* outputs_[2] = {};
    mpc::VstMidiEvent event_ = {};
    mpc::VstEventsN<1> list_ = {};
    unsigned next_ = 0;
};

void BM_WorstCase(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    Bench bench(rate);
    bench.worstCase();
    for (auto _ : state) bench.worstBlock();
    // Audio seconds per second of CPU time: the real-time factor; inverted,
    // the fraction of one core the plugin takes.
    const double audio = static_cast<double>(state.iterations()) * kBlock / rate;
    state.counters["realtime_factor"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
    state.counters["core_fraction"] =
        benchmark::Counter(audio, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WorstCase)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);

void prepareTail(Bench& bench) {
    bench.set(Quellis::kDlFb, "95");
    bench.set(Quellis::kARel, "200");
    bench.resume();
    for (int n : {48, 55, 60, 64, 67}) bench.midi(0x90, static_cast<std::uint8_t>(n), 127);
    for (int b = 0; b < 200; ++b) bench.block();
    bench.midi(0xB0, 123, 0);
    for (int b = 0; b < static_cast<int>(30.0 * 44100 / kBlock); ++b) bench.block();
}

void BM_SilentTailBlock(benchmark::State& state) {
    Bench bench(44100.0);
    prepareTail(bench);
    for (auto _ : state) bench.block();
}
BENCHMARK(BM_SilentTailBlock)->Unit(benchmark::kMicrosecond);

void BM_FreshSilentBlock(benchmark::State& state) {
    Bench bench(44100.0);
    bench.resume();
    for (auto _ : state) bench.block();
}
BENCHMARK(BM_FreshSilentBlock)->Unit(benchmark::kMicrosecond);

double cpuSecondsPerBlock(Bench& bench, bool worst, int blocks) {
    const std::clock_t begin = std::clock();
    for (int b = 0; b < blocks; ++b) {
        if (worst) {
            bench.worstBlock();
        } else {
            bench.block();
        }
    }
    return static_cast<double>(std::clock() - begin) / CLOCKS_PER_SEC / blocks;
}

void printSummary() {
    for (double rate : {44100.0, 48000.0}) {
        Bench bench(rate);
        bench.worstCase();
        const int blocks = static_cast<int>(10.0 * rate / kBlock);
        const double fraction = cpuSecondsPerBlock(bench, true, blocks) / (kBlock / rate);
        std::printf("worst case at %.0f Hz: %.4f of one core (real-time factor %.1f; goal below 0.05, above 20)\n",
                    rate, fraction, 1.0 / fraction);
    }
    Bench tail(44100.0), fresh(44100.0);
    prepareTail(tail);
    fresh.resume();
    const int blocks = 20000;
    const double tailCost = cpuSecondsPerBlock(tail, false, blocks);
    const double freshCost = cpuSecondsPerBlock(fresh, false, blocks);
    std::printf("silent block after a 30 s tail / fresh silent block: %.2f (about 1 when denormals are kept out)\n",
                tailCost / freshCost);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--instructions") == 0) {
        const long blocks = std::strtol(argv[2], nullptr, 10);
        Bench bench(44100.0);
        bench.worstCase();
        for (long b = 0; b < blocks; ++b) bench.worstBlock();
        // The set-up blocks ran inside processReplacing too.
        std::printf("frames %ld\n", (blocks + Quellis::kVoices) * kBlock);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
