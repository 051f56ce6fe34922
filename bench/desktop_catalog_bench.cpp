// Reading the maker's catalog format on a generated 32 MiB catalog (about
// 9000 packages with six versions of three files each, every address and
// digest checked), against a bare nlohmann::json::parse of the same text,
// which is where most of the time goes. Goal: ratio at most 2.0.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/best_time.h"
#include "bench/xorshift.h"
#include "desktop/catalog/catalog_model.h"

namespace {

constexpr std::size_t target_bytes = 32u << 20;

std::string hex_digest(bench::XorShift& rng) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:016x}", rng.next());
  return out;
}

struct Catalog {
  std::string text;
  std::size_t packages = 0;
};

const Catalog& catalog() {
  static const Catalog made = [] {
    Catalog c;
    bench::XorShift rng;
    c.text = R"({"schema": 1, "packages": [)";
    static const char* const kinds[] = {"instrument", "effect"};
    static const char* const assets[] = {"arm32", "arm64", "universal"};
    while (c.text.size() < target_bytes) {
      const std::size_t n = c.packages++;
      if (n) c.text += ',';
      c.text += fmt::format(
          R"({{"id": "pkg-{0}", "name": "Plugin {0}", "manufacturer": "Maker {1}", "kind": "{2}",)"
          R"( "summary": "A generated plugin for the catalog benchmark, number {0}", "license": "MIT",)"
          R"( "homepage": "https://maker{1}.example/plugins/{0}", "screenshot": "https://img.example/{0}.png",)"
          R"( "tags": ["synth", "pad", "lead", "tag{1}"], "versions": [)",
          n, rng.next() % 500, kinds[n % 2]);
      for (int v = 0; v < 6; ++v) {
        if (v) c.text += ',';
        c.text += fmt::format(R"({{"version": "1.{}.{}", "channel": "{}", "date": "2024-0{}-1{}", "notes": "Fixes",)"
                              R"( "minVorn": "0.3.0", "assets": {{)",
                              rng.next() % 20, v, v == 5 ? "beta" : "stable", 1 + v, v);
        for (int a = 0; a < 3; ++a) {
          if (a) c.text += ',';
          c.text += fmt::format(R"("{}": {{"url": "https://cdn.example/{}/{}-{}.zip", "sha256": "{}", "size": {}}})",
                                assets[a], n, v, assets[a], hex_digest(rng), 100000 + rng.next() % 10000000);
        }
        c.text += "}}";
      }
      c.text += "]}";
    }
    c.text += "]}";
    return c;
  }();
  return made;
}

std::string parse_ours() {
  const auto parsed = velmora::catalog::formats::parse_vorn_catalog(catalog().text, "Bench", std::nullopt);
  if (!parsed) return parsed.error();
  if (parsed->size() != catalog().packages) return "the catalog lost packages";
  benchmark::DoNotOptimize(parsed->data());
  return "";
}

std::string parse_bare() {
  const auto value = nlohmann::json::parse(catalog().text);
  if (value["packages"].size() != catalog().packages) return "the catalog lost packages";
  return "";
}

BENCHMARK(bench::measure<parse_ours>)->Name("catalog/parse_vorn_catalog")->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(bench::measure<parse_bare>)->Name("catalog/nlohmann_parse")->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  std::printf("catalog: %zu bytes, %zu packages\n", catalog().text.size(), catalog().packages);
  const auto best = bench::runBest(argc, argv);
  if (!best) return 1;
  bench::printRatio(*best, "catalog/parse_vorn_catalog", "catalog/nlohmann_parse", "parse_vorn_catalog",
                    "nlohmann::json::parse", "parse_vorn_catalog / nlohmann::json::parse:", 2.0);
  return 0;
}
