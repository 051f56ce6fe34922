// One publish of the MPC screen as the host asks for it: the seven status
// texts (each request builds all seven) and the 25 page texts (one build of
// the rows and the page, then the cache), with 2000 catalog packages and 50
// installed plugins of which 20 have an update. No peer exists; the figure
// is printed per publish, with the parts beside it.
//   screen_publish_bench [benchmark options]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/best_time.h"
#include "device/core/text.h"
#include "device/plugin/manager.h"

namespace {

constexpr int kPackages = 2000;
constexpr int kInstalled = 50;

void fill(vorn::Manager& m) {
    const char* kinds[] = {"instrument", "effect", "midi"};
    for (int i = 0; i < kPackages; ++i) {
        // Names in no particular order, so the sort has work to do.
        const int n = (i * 7919) % kPackages;
        vorn::CatalogPackage p;
        p.id = vorn::format("pkg-%04d", n);
        p.source = i % 3 == 0 ? "Open MPC" : "Community";
        p.name = vorn::format("%c%s Synth %d", 'A' + n % 26, n % 2 ? "rpeggio" : "nalog", n);
        p.manufacturer = "Maker " + std::to_string(n % 40);
        p.kind = kinds[n % 3];
        p.summary = "A plugin with a summary long enough to be split over the two lines of the details page.";
        p.license = "MIT";
        p.folder = "Maker - VST - " + p.id;
        vorn::CatalogVersion v;
        v.version = "1.2.0";
        v.size = 1048576 + static_cast<std::uint64_t>(n);
        p.versions.push_back(v);
        m.packages.push_back(p);
    }
    for (int i = 0; i < kInstalled; ++i) {
        vorn::InstalledPlugin plugin;
        plugin.drive = "/media/card";
        plugin.folder = vorn::format("Maker - VST - pkg-%04d", i * 37);
        plugin.manifest.version = i < 20 ? "1.1.0" : "1.2.0";
        plugin.libraryFound = true;
        m.installed.push_back(plugin);
    }
    vorn::Drive card;
    card.name = "card";
    card.mount = "/media/card";
    card.free = 1u << 30;
    m.drives = {card};
    m.deviceInfo.address = "10.0.0.2";
    m.catalogTime = 1;
    m.releasesChecked = true;
    m.selectedKey = "Community\npkg-0100";
    std::lock_guard lock(m.mutex);
    m.publishList();
}

vorn::Manager& manager() {
    static vorn::Manager* m = [] {
        auto* created = new vorn::Manager();
        fill(*created);
        return created;
    }();
    return *m;
}

// The host's requests after one change of the screen.
void BM_Publish(benchmark::State& state) {
    vorn::Manager& m = manager();
    std::size_t bytes = 0;
    for (auto _ : state) {
        m.screenGeneration.fetch_add(1);
        for (int k = 0; k < 7; ++k) bytes += m.screenStatus().status.size();
        for (int k = 0; k < 25; ++k) bytes += m.screenPage().name.size();
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_Publish)->Unit(benchmark::kMicrosecond);

void BM_StatusTexts(benchmark::State& state) {
    vorn::Manager& m = manager();
    for (auto _ : state) benchmark::DoNotOptimize(m.screenStatus());
}
BENCHMARK(BM_StatusTexts)->Unit(benchmark::kMicrosecond);

void BM_PageRebuild(benchmark::State& state) {
    vorn::Manager& m = manager();
    for (auto _ : state) {
        m.screenGeneration.fetch_add(1);
        benchmark::DoNotOptimize(m.screenPage());
    }
}
BENCHMARK(BM_PageRebuild)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& best = reporter.best;
    if (best.count("BM_Publish") && best.count("BM_StatusTexts") && best.count("BM_PageRebuild")) {
        const double publish = best.at("BM_Publish") * 1e6;
        const double status = best.at("BM_StatusTexts") * 1e6;
        std::printf("one publish (7 status + 25 page texts, %d packages, %d installed): %.1f us; "
                    "status texts %.1f us each request (%.0f%% of the publish), page rebuild %.1f us\n",
                    kPackages, kInstalled, publish, status, 700.0 * status / publish, best.at("BM_PageRebuild") * 1e6);
    }
    benchmark::Shutdown();
    return 0;
}
