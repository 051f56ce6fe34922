// The catalog on the desktop, each part against a peer in the same run:
//   (a) reading the maker's catalog format on a generated 32 MiB catalog
//       (about 9000 packages with six versions of three files each, every
//       address and digest checked) against a bare nlohmann::json::parse of
//       the same text: time at most 1.0x, and the peak of memory taken while
//       reading at most that of the parsed tree; the same for the Open MPC
//       format;
//   (b) the refresh from the last copies of three sources with 500 and with
//       20000 packages in all, with a drive holding a tenth of them
//       installed: the time per package at 20000 at most 1.3x that at 500;
//   (c) catalog_get through the dispatcher with 2000 packages against
//       python3's json.loads of the same catalog text, timed by python
//       itself in a child: at most 2.0x.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/best_time.h"
#include "bench/xorshift.h"
#include "desktop/base/app.h"
#include "desktop/catalog/catalog_context.h"
#include "desktop/catalog/catalog_model.h"
#include "desktop/catalog/refresh.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/catalog_sources.h"
#include "desktop/commands/dispatch.h"

// While `counting` is set, every allocation is counted, so the peak of
// memory a piece of work takes can be read around it; the timed runs leave
// it off.
namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

[[maybe_unused]] void* counted(std::size_t bytes) {
  void* block = std::malloc(bytes ? bytes : 1);
  if (!block) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const std::size_t size = malloc_usable_size(block);
    const std::size_t now = heap_now.fetch_add(size) + size;
    std::size_t peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return block;
}

[[maybe_unused]] void uncounted(void* block) {
  if (!block) return;
  if (counting.load(std::memory_order_relaxed)) heap_now.fetch_sub(malloc_usable_size(block));
  std::free(block);
}
}  // namespace

// AddressSanitizer keeps its own operator new, which a replacement would
// mismatch: a sanitized build measures no memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool heap_counted = false;
#else
constexpr bool heap_counted = true;
void* operator new(std::size_t bytes) { return counted(bytes); }
void* operator new[](std::size_t bytes) { return counted(bytes); }
void operator delete(void* block) noexcept { uncounted(block); }
void operator delete[](void* block) noexcept { uncounted(block); }
void operator delete(void* block, std::size_t) noexcept { uncounted(block); }
void operator delete[](void* block, std::size_t) noexcept { uncounted(block); }
#endif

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

// The same packages in the Open MPC community format.
const Catalog& openmpc_catalog() {
  static const Catalog made = [] {
    Catalog c;
    bench::XorShift rng;
    c.text = R"({"plugins": [)";
    static const char* const kinds[] = {"instrument", "effect"};
    static const char* const assets[] = {"sdk", "armv7", "aarch64"};
    while (c.text.size() < target_bytes) {
      const std::size_t n = c.packages++;
      if (n) c.text += ',';
      c.text += fmt::format(
          R"({{"id": "pkg-{0}", "name": "Plugin {0}", "author": "Maker {1}", "kind": "{2}", "repo": "maker{1}/p{0}",)"
          R"( "summary": "A generated plugin for the catalog benchmark, number {0}", "license": "MIT",)"
          R"( "homepage": "", "screenshot": "https://img.example/{0}.png",)"
          R"( "tags": ["synth", "pad", "lead", "tag{1}"], "versions": [)",
          n, rng.next() % 500, kinds[n % 2]);
      for (int v = 0; v < 6; ++v) {
        if (v) c.text += ',';
        c.text += fmt::format(R"({{"version": "1.{}.{}", "channel": "{}", "date": "2024-0{}-1{}", "notes": "Fixes",)"
                              R"( "vst2": {{"folder": "Maker - VST - Plugin {}"}}, "manifest": {{"manufacturer": "Maker"}},)"
                              R"( "assets": {{)",
                              rng.next() % 20, v, v == 5 ? "beta" : "stable", 1 + v, v, n);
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

std::string parse_openmpc_ours() {
  const auto parsed = velmora::catalog::formats::parse_openmpc_catalog(openmpc_catalog().text, "Bench");
  if (!parsed) return parsed.error();
  if (parsed->size() != openmpc_catalog().packages) return "the catalog lost packages";
  benchmark::DoNotOptimize(parsed->data());
  return "";
}

std::string parse_openmpc_bare() {
  const auto value = nlohmann::json::parse(openmpc_catalog().text);
  if (value["plugins"].size() != openmpc_catalog().packages) return "the catalog lost packages";
  return "";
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

// The most memory the work held at once above what was held before it.
// Only blocks taken and given back during the work are counted: the work
// frees nothing it did not take.
template <std::string (*Work)()>
std::size_t peak_of() {
  heap_now.store(0);
  heap_peak.store(0);
  counting.store(true);
  const bool worked = Work().empty();
  counting.store(false);
  return worked ? heap_peak.load() : 0;
}

namespace fs = std::filesystem;
namespace client = velmora::catalog::client;

fs::path bench_root;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A small catalog of packages first to first + count; every seventh package
// of a later source repeats a folder of the first source, as sources that
// list the same plugin do.
std::string small_catalog(std::size_t first, std::size_t count, bool repeats) {
  bench::XorShift rng;
  std::string text = R"({"schema": 1, "packages": [)";
  for (std::size_t n = first; n < first + count; ++n) {
    if (n != first) text += ',';
    const std::size_t folder = repeats && n % 7 == 0 ? n % count : n;
    text += fmt::format(
        R"({{"id": "pkg-{0}", "name": "Plugin {0:06}", "manufacturer": "Maker", "folder": "Maker - VST - Plugin {1}",)"
        R"( "kind": "instrument", "summary": "A generated plugin", "tags": ["synth"], "versions": [)",
        n, folder);
    for (int v = 0; v < 3; ++v) {
      if (v) text += ',';
      text += fmt::format(R"({{"version": "1.{}.0", "assets": {{"universal": {{"url": "https://cdn.example/{}-{}.zip",)"
                          R"( "sha256": "{:016x}{:016x}{:016x}{:016x}", "size": 1000}}}}}})",
                          v, n, v, rng.next(), rng.next(), rng.next(), rng.next());
    }
    text += "]}";
  }
  return text + "]}";
}

struct RefreshSetup {
  std::shared_ptr<client::CatalogContext> context;
  std::vector<velmora::catalog::CatalogSource> sources;
  client::DriveRef drive;
};

// Three sources holding `packages` in all and a drive with every tenth
// installed: half in the package's own folder, half in another folder
// that only the package id ties to it.
const RefreshSetup& refresh_setup(std::size_t packages) {
  static std::map<std::size_t, RefreshSetup> made;
  auto [it, fresh] = made.try_emplace(packages);
  if (!fresh) return it->second;
  RefreshSetup& setup = it->second;
  const fs::path root = bench_root / fmt::format("refresh-{}", packages);
  setup.context = client::make_catalog_context(root / "cache");
  const std::size_t per_source = (packages + 2) / 3;
  for (std::size_t s = 0, first = 0; s < 3; ++s, first += per_source) {
    const std::size_t count = std::min(per_source, packages - first);
    setup.sources.push_back({fmt::format("Source {}", s), fmt::format("https://catalog{}.example/index.json", s),
                             velmora::catalog::SourceKind::Vorn, true});
    write_text(client::catalog_cache_path(*setup.context, setup.sources.back().url),
               small_catalog(first, count, s > 0));
  }
  setup.drive = {root / "drive", "MPC"};
  for (std::size_t n = 0; n < packages; n += 10) {
    const std::string folder =
        n % 20 == 0 ? fmt::format("Maker - VST - Plugin {}", n) : fmt::format("Maker - VST - Renamed {}", n);
    write_text(setup.drive.root / "VST2 Plugins" / folder / "plugin.json",
               fmt::format(R"({{"name": "P", "manufacturer": "M", "id": "pkg-{}", "version": "1.0.0"}})", n));
  }
  return setup;
}

template <std::size_t Packages>
std::string refresh() {
  const RefreshSetup& setup = refresh_setup(Packages);
  auto view = client::refresh_catalogs(*setup.context, setup.sources, client::RefreshMode::CacheOnly, setup.drive);
  if (!view) return view.error().message;
  if (!view->errors.empty()) return view->errors.front().message;
  const auto installed = std::ranges::count_if(view->packages, [](const auto& p) { return p.installed.has_value(); });
  if (installed < static_cast<std::ptrdiff_t>(Packages / 20)) return fmt::format("{} of {} packages marked installed", installed, view->packages.size());
  return "";
}

// The app as far as catalog_get needs it: its folders and its state.
class BenchApp : public velmora::shell::App {
 public:
  explicit BenchApp(velmora::shell::Folders folders) : folders_(std::move(folders)) {}
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
  void exit(int) override {}
  const velmora::shell::Folders& folders() const override { return folders_; }

 private:
  velmora::shell::Folders folders_;
};

constexpr std::size_t get_packages = 2000;

struct GetSetup {
  std::unique_ptr<BenchApp> app;
  fs::path copy;  // the source's last copy, which python reads too
};

// One source of 2000 packages whose last copy is fresh, so catalog_get
// answers from it without the network.
const GetSetup& get_setup() {
  static const GetSetup made = [] {
    GetSetup setup;
    const fs::path root = bench_root / "get";
    setup.app = std::make_unique<BenchApp>(velmora::shell::Folders{root / "data", root / "config", root / "logs"});
    auto state = std::make_shared<velmora::commands::AppState>(root / "logs", root / "data");
    state->catalog = client::make_catalog_context(root / "data");
    const velmora::catalog::CatalogSource source{"Bench", "https://catalog.example/index.json",
                                                 velmora::catalog::SourceKind::Vorn, true};
    if (auto path = velmora::commands::catalog_sources_path(*setup.app))
      (void)velmora::commands::save_catalog_sources(*path, {source});
    setup.copy = client::catalog_cache_path(*state->catalog, source.url);
    write_text(setup.copy, small_catalog(0, get_packages, false));
    client::CacheState fresh;
    fresh.gen = 1;
    fresh.fetchedAt = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    fresh.urls = {source.url};
    write_text(root / "data" / "catalog" / "state.json", client::cache_state_text(fresh));
    setup.app->manage(state);
    return setup;
  }();
  return made;
}

std::string catalog_get() {
  auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answer = answered->get_future();
  velmora::commands::Reply reply([answered](bool ok, std::string json) { answered->set_value({ok, std::move(json)}); });
  if (!velmora::commands::invoke_handler(*get_setup().app, {"catalog_get", {false, nlohmann::json::object()}, reply}))
    return "catalog_get is not a command";
  const auto [ok, json] = answer.get();
  if (!ok) return json;
  if (json.find(R"("errors":[])") == std::string::npos) return "catalog_get listed errors: " + json.substr(0, 300);
  return "";
}

// python3 reads the same copy and times json.loads alone.
void python_json_loads(benchmark::State& state) {
  const fs::path script = bench_root / "loads.py";
  write_text(script,
             "import json, sys, time\n"
             "data = open(sys.argv[1], 'rb').read()\n"
             "start = time.perf_counter()\n"
             "catalog = json.loads(data)\n"
             "print(time.perf_counter() - start)\n");
  const std::string command = fmt::format("python3 '{}' '{}'", script.string(), get_setup().copy.string());
  for (auto _ : state) {
    FILE* child = ::popen(command.c_str(), "r");
    double seconds = 0;
    const bool read = child && std::fscanf(child, "%lf", &seconds) == 1;
    if (!child || ::pclose(child) != 0 || !read) {
      state.SkipWithError("python3 could not time json.loads");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

BENCHMARK(bench::measure<parse_ours>)->Name("catalog/parse_vorn_catalog")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(bench::measure<parse_bare>)->Name("catalog/nlohmann_parse")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(bench::measure<parse_openmpc_ours>)->Name("catalog/parse_openmpc_catalog")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(bench::measure<parse_openmpc_bare>)->Name("catalog/nlohmann_parse_openmpc")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(bench::measure<refresh<500>>)->Name("catalog/refresh_500")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(bench::measure<refresh<20000>>)->Name("catalog/refresh_20000")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(bench::measure<catalog_get>)->Name("catalog/catalog_get_2000")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(python_json_loads)->Name("catalog/python_json_loads_2000")->Unit(benchmark::kMillisecond)->UseManualTime()
    ->Iterations(5)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-catalog-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) return 1;
  bench_root = pattern;
  std::printf("catalog: %zu bytes, %zu packages\n", catalog().text.size(), catalog().packages);
  std::printf("Open MPC catalog: %zu bytes, %zu plugins\n", openmpc_catalog().text.size(), openmpc_catalog().packages);
  // The repetitions of ours and of the peers take turns in a random order,
  // so a change in the load of a shared machine falls on both (a later
  // flag on the command line can still turn it off).
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  const auto best = bench::runBest(count, args.data());
  std::error_code ignored;
  if (!best) {
    fs::remove_all(bench_root, ignored);
    return 1;
  }
  bench::printRatio(*best, "catalog/parse_vorn_catalog", "catalog/nlohmann_parse", "parse_vorn_catalog",
                    "nlohmann::json::parse", "parse_vorn_catalog / nlohmann::json::parse:", 1.0);
  if (heap_counted && best->contains("catalog/parse_vorn_catalog")) {
    const std::size_t ours = peak_of<parse_ours>();
    const std::size_t tree = peak_of<parse_bare>();
    std::printf("peak memory: parse_vorn_catalog %.1f MiB, nlohmann tree %.1f MiB, ratio %.3f (goal at most 1.0)\n",
                ours / 1048576.0, tree / 1048576.0, static_cast<double>(ours) / static_cast<double>(tree));
  }
  bench::printRatio(*best, "catalog/parse_openmpc_catalog", "catalog/nlohmann_parse_openmpc", "parse_openmpc_catalog",
                    "nlohmann::json::parse", "parse_openmpc_catalog / nlohmann::json::parse:", 1.0);
  if (heap_counted && best->contains("catalog/parse_openmpc_catalog")) {
    const std::size_t ours = peak_of<parse_openmpc_ours>();
    const std::size_t tree = peak_of<parse_openmpc_bare>();
    std::printf("peak memory: parse_openmpc_catalog %.1f MiB, nlohmann tree %.1f MiB, ratio %.3f (goal at most 1.0)\n",
                ours / 1048576.0, tree / 1048576.0, static_cast<double>(ours) / static_cast<double>(tree));
  }
  if (const auto small = best->find("catalog/refresh_500"), large = best->find("catalog/refresh_20000");
      small != best->end() && large != best->end()) {
    const double per_small = small->second / 500, per_large = large->second / 20000;
    std::printf("refresh per package: 500 %.2f us, 20000 %.2f us, ratio %.3f (goal at most 1.3)\n", per_small * 1e6,
                per_large * 1e6, per_large / per_small);
  }
  bench::printRatio(*best, "catalog/catalog_get_2000", "catalog/python_json_loads_2000", "catalog_get (2000)",
                    "python3 json.loads", "catalog_get / json.loads:", 2.0);
  fs::remove_all(bench_root, ignored);
  return 0;
}
