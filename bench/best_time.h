// A console reporter that also keeps each benchmark's best real time per
// iteration over its repetitions: the least disturbed by whatever else the
// machine is doing, and what the ratios against the peers are taken from.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class BestTimeReporter : public benchmark::ConsoleReporter {
public:
    BestTimeReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
            const double seconds = r.real_accumulated_time / static_cast<double>(r.iterations);
            auto [it, fresh] = best.try_emplace(r.run_name.function_name, seconds);
            if (!fresh && seconds < it->second) it->second = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Seconds per iteration, by benchmark name.
    std::map<std::string, double> best;
};

// Runs the benchmarks the command line picks and gives each one's best time;
// nothing when the command line holds arguments Google Benchmark does not know.
inline std::optional<std::map<std::string, double>> runBest(int& argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return std::nullopt;
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return std::move(reporter.best);
}

// Prints the best times of ours and of its peer, each under its label, and
// their ratio against the goal; nothing unless both ran.
inline void printRatio(const std::map<std::string, double>& best, const std::string& ours, const std::string& peer,
                       const std::string& oursLabel, const std::string& peerLabel, const std::string& ratioLabel,
                       double goal) {
    const auto o = best.find(ours);
    const auto p = best.find(peer);
    if (o == best.end() || p == best.end()) return;
    const int width = static_cast<int>(std::max(oursLabel.size(), peerLabel.size()));
    std::printf("%-*s %8.1f ms (best)\n%-*s %8.1f ms (best)\n", width, oursLabel.c_str(), o->second * 1e3, width,
                peerLabel.c_str(), p->second * 1e3);
    std::printf("%s %.3f (goal at most %.1f)\n", ratioLabel.c_str(), o->second / p->second, goal);
}

// Times Work, which gives an error text or "" when all went well; the first
// error ends the benchmark with that text.
template <std::string (*Work)()>
void measure(benchmark::State& s) {
    for (auto _ : s) {
        const std::string error = Work();
        if (!error.empty()) {
            s.SkipWithError(error.c_str());
            break;
        }
    }
}

}  // namespace bench
