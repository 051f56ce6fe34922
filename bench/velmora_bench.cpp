// Velmora's audio callback against the framework's test synthesizer with no
// note playing (the cheapest block a framework plugin has): an idle block,
// where the screen has not changed, and a publishing block, where the plugin
// copies the Manager's screen outputs and nudges its 32 display controls.
// The counting allocator, where the build has it, shows what the callback
// allocates and locks.
//   velmora_bench [benchmark options]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/core/system_paths.h"
#include "device/plugin/manager.h"
#include "device/plugin/velmora_plugin.h"
#include "plugins/framework/tests/test_synth.h"
#if VELMORA_BENCH_COUNTS
#include "plugins/testkit/rt_count.h"
#endif

namespace {

constexpr std::int32_t kBlock = 128;

std::int64_t automations = 0;

// Like the MPC: a version, no time information, automation noted.
std::intptr_t hostCallback(mpc::AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
    if (opcode == mpc::audioMasterVersion) return mpc::kVstVersion;
    if (opcode == mpc::audioMasterAutomate) ++automations;
    return 0;
}

// Nothing of the machine's own drives or /tmp/velmora is touched.
void quietManager(vorn::Manager& m) {
    m.driveScanner = [] { return std::vector<vorn::Drive>{}; };
}

class Rig {
public:
    explicit Rig(mpc::AEffect* (*entry)(mpc::HostCallback)) : effect_(entry(hostCallback)) {
        outputs_[0] = left_;
        outputs_[1] = right_;
        dispatch(mpc::effSetSampleRate, 0, 0, nullptr, 44100.0f);
        dispatch(mpc::effSetBlockSize, 0, kBlock, nullptr, 0.0f);
        dispatch(mpc::effMainsChanged, 0, 1, nullptr, 0.0f);
    }
    ~Rig() { dispatch(mpc::effClose, 0, 0, nullptr, 0.0f); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    void block() { effect_->processReplacing(effect_, nullptr, outputs_, kBlock); }
    mpc::Plugin& plugin() { return *static_cast<mpc::Plugin*>(effect_->object); }
    float last() const { return left_[kBlock - 1]; }

private:
    std::intptr_t dispatch(std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr, float opt) {
        return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
    }
    mpc::AEffect* effect_;
    float left_[kBlock] = {};
    float right_[kBlock] = {};
    float* outputs_[2] = {};
};

Velmora& velmora(Rig& rig) { return static_cast<Velmora&>(rig.plugin()); }

// Makes the next block publish: the time since the last publish is up and
// the screen has changed.
void dueToPublish(Velmora& v) {
    v.samplesSincePublish = 1 << 20;
    v.manager.load()->screenGeneration.fetch_add(1, std::memory_order_relaxed);
}

void BM_TestSynthSilent(benchmark::State& state) {
    Rig rig(testSynthMain);
    for (auto _ : state) {
        rig.block();
        benchmark::DoNotOptimize(rig.last());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_TestSynthSilent);

void BM_VelmoraIdle(benchmark::State& state) {
    Rig rig(velmoraMain);
    for (auto _ : state) {
        rig.block();
        benchmark::DoNotOptimize(rig.last());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_VelmoraIdle);

void BM_VelmoraPublishing(benchmark::State& state) {
    Rig rig(velmoraMain);
    Velmora& v = velmora(rig);
    for (auto _ : state) {
        state.PauseTiming();
        dueToPublish(v);
        state.ResumeTiming();
        rig.block();
        benchmark::DoNotOptimize(rig.last());
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_VelmoraPublishing);

// Per-block times outside the framework of Google Benchmark, for the ratios:
// the timing pauses above cost more than an idle block does.
template <typename Setup>
double timeBlocks(Rig& rig, int blocks, Setup setup) {
    timespec begin{}, end{};
    double total = 0.0;
    for (int b = 0; b < blocks; ++b) {
        setup();
        clock_gettime(CLOCK_MONOTONIC, &begin);
        rig.block();
        clock_gettime(CLOCK_MONOTONIC, &end);
        total += static_cast<double>(end.tv_sec - begin.tv_sec) * 1e9 + static_cast<double>(end.tv_nsec - begin.tv_nsec);
    }
    return total / blocks;
}

void summary() {
    constexpr int kBlocks = 200000;
    Rig synth(testSynthMain);
    Rig idle(velmoraMain);
    Rig publishing(velmoraMain);
    Velmora& v = velmora(publishing);
    const double synthNs = timeBlocks(synth, kBlocks, [] {});
    const double idleNs = timeBlocks(idle, kBlocks, [] {});
    const double publishNs = timeBlocks(publishing, kBlocks / 10, [&v] { dueToPublish(v); });
    std::printf("test synth, silent:     %8.1f ns per %d-frame block\n", synthNs, kBlock);
    std::printf("Velmora, idle:          %8.1f ns per block (goal < 1000), %.2f x the test synth\n", idleNs,
                idleNs / synthNs);
    std::printf("Velmora, publishing:    %8.1f ns per block, %.2f x the test synth, %.2f x an idle block\n",
                publishNs, publishNs / synthNs, publishNs / idleNs);
#if VELMORA_BENCH_COUNTS
    testkit::rt::reset();
    testkit::rt::enter();
    for (int b = 0; b < 10000; ++b) idle.block();
    for (int b = 0; b < 1000; ++b) {
        testkit::rt::leave();
        dueToPublish(v);
        testkit::rt::enter();
        publishing.block();
    }
    testkit::rt::leave();
    const testkit::rt::Counts counts = testkit::rt::counts();
    std::printf("10000 idle and 1000 publishing blocks: %lld allocations, %lld frees, %lld locks%s\n",
                static_cast<long long>(counts.allocations), static_cast<long long>(counts.frees),
                static_cast<long long>(counts.locks), counts.clean() ? "" : "  <-- the audio path must take none");
#else
    std::printf("allocation and lock counts: not in this build (the sanitizers own the allocator)\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/velmora-bench-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return 1;
    vorn::SystemPaths::setLogFolder(folder);  // the log and the state folder
    vorn::Manager::creationHook = quietManager;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
    std::string remove = "rm -rf '" + folder + "'";
    return std::system(remove.c_str()) == 0 ? 0 : 1;
}
