// A 256 MiB package downloaded from the loopback HTTPS stand-in with
// download_package (streamed to a ".part-" file, hashed, flushed, checked,
// moved into the cache), against `curl -o` of the same address followed by
// `sha256sum` of the file, in the same run. Goal: ratio at most 1.3.
//
// Before the timed runs one download is made alone with the process's peak
// resident memory reset, to show that a package is never held in memory
// (the stand-in, which makes its answer piece by piece, shares the process).
#include <benchmark/benchmark.h>

#include <sodium.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/best_time.h"
#include "bench/spawn.h"
#include "desktop/catalog/download_cache.h"
#include "desktop/packages/files.h"
#include "desktop/tests/support/https_stand_in.h"

namespace {

namespace fs = std::filesystem;
namespace client = velmora::catalog::client;
using velmora::testing::HttpsStandIn;

constexpr std::uint64_t package_size = 256ull << 20;
const std::string address = "https://pkg.test/big.zip";

std::unique_ptr<HttpsStandIn> server;
std::shared_ptr<client::CatalogContext> context;
fs::path root;
std::string digest;

// The stand-in's pattern hashed by libsodium, the digest the record gives.
std::string pattern_digest(std::uint64_t size) {
  const std::string slice = velmora::testing::pattern_bytes((1 << 20) + 251);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, size - done));
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(slice.data()) + done % 251, n);
    done += n;
  }
  velmora::Sha256Digest out;
  crypto_hash_sha256_final(&state, out.data());
  return velmora::hex_string(out);
}

std::string ours() {
  const client::FileCheck file{address, digest, package_size, nullptr};
  auto got = client::download_package(*context, file, {}, {});
  if (!got) return got.error().message;
  client::delete_download(*context, *got);
  return "";
}

std::string theirs() {
  const std::string out = (root / "curl.zip").string();
  if (bench::run({"curl", "-sS", "--fail", "-o", out, "--cacert", server->ca_file().string(), "--connect-to",
                  server->connect_to(), address}) != 0) {
    return "curl failed";
  }
  const int hashed = bench::run({"sha256sum", out}, {.cwd = "", .quietStdout = true});
  fs::remove(out);
  return hashed == 0 ? "" : "sha256sum failed";
}

BENCHMARK(bench::measure<ours>)->Name("download/download_package")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(bench::measure<theirs>)->Name("download/curl_sha256sum")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// The process's resident set (VmRSS) or its peak (VmHWM) in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::string(field).size() + 1, nullptr, 10);
  }
  return -1;
}

void report_peak_memory() {
  // Writing 5 resets the peak to the current resident set.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS");
  const std::string failed = ours();
  const long peak = status_kib("VmHWM");
  if (!failed.empty()) {
    std::printf("download failed: %s\n", failed.c_str());
    return;
  }
  std::printf("resident memory before %.1f MiB, peak during one download %.1f MiB (+%.1f MiB)\n", before / 1024.0,
              peak / 1024.0, (peak - before) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  server = std::make_unique<HttpsStandIn>();
  if (!server->running()) {
    std::fprintf(stderr, "no HTTPS stand-in: %s\n", server->failure().c_str());
    return 1;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-download-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) return 1;
  root = pattern;
  context = client::make_catalog_context(root / "cache");
  context->test_network = {server->connect_to(), server->ca_file()};
  server->answer("/big.zip", velmora::testing::StandInAnswer::pattern(package_size));
  digest = pattern_digest(package_size);
  std::printf("package: %llu MiB from the stand-in on 127.0.0.1:%u, cache in %s\n",
              static_cast<unsigned long long>(package_size >> 20), server->port(), root.c_str());
  report_peak_memory();

  auto best = bench::runBest(argc, argv);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (!best) return 1;
  bench::printRatio(*best, "download/download_package", "download/curl_sha256sum", "download_package",
                    "curl -o + sha256sum", "download_package / (curl + sha256sum)", 1.3);
  return 0;
}
