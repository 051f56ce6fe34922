// http::download of 512 MiB from the fake GitHub on loopback, against the
// curl tool fetching the same file from the same server in the same run.
// Goal: our throughput at least 0.8 of curl's. The download writes its file
// through to the disk before it names it; curl does not, so the run also
// times curl followed by `sync FILE` (the same flush), which is the fair peer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/best_time.h"
#include "bench/spawn.h"
#include "desktop/github/download.h"
#include "tests/fake_github/fake_github.h"

namespace {

namespace fs = std::filesystem;
using velmora::testing::FakeNames;

constexpr std::uint64_t size = 512ull << 20;
velmora::testing::FakeGithub* fake = nullptr;
velmora::github::GithubClient* client = nullptr;
fs::path folder;
const std::string address = "https://" + std::string(FakeNames::release) + "/big";

std::string ours() {
  auto url = velmora::parse_url(address);
  auto result = velmora::github::http::download({*client, *url, folder / "ours.bin", size, size, {}, nullptr, false});
  std::error_code ignored;
  fs::remove(folder / "ours.bin", ignored);
  if (!result) return result.error().message;
  return result->count == size ? "" : "short download";
}

std::string curl_then(bool flush) {
  const std::string connect = std::string(FakeNames::release) + ":443:127.0.0.1:" + std::to_string(fake->https_port());
  const std::string file = (folder / "curl.bin").string();
  int status = bench::run({"curl", "-sSf", "--cacert", fake->ca_file().string(), "--connect-to", connect, "-o", file,
                           address});
  if (status == 0 && flush) status = bench::run({"sync", file});
  const bool whole = status == 0 && fs::file_size(folder / "curl.bin") == size;
  std::error_code ignored;
  fs::remove(folder / "curl.bin", ignored);
  return whole ? "" : "curl failed";
}
std::string curl_tool() { return curl_then(false); }
std::string curl_and_sync() { return curl_then(true); }

BENCHMARK(bench::measure<ours>)->Name("github_download/ours")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(bench::measure<curl_tool>)->Name("github_download/curl")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(bench::measure<curl_and_sync>)->Name("github_download/curl_sync")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  velmora::testing::FakeGithub server;
  server.serve(FakeNames::release, "/big", {200, {}, "", size});
  auto made = velmora::github::make_github_client(server.config());
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message.c_str());
    return 1;
  }
  fake = &server;
  client = &*made;
  folder = fs::temp_directory_path() / ("velmora-download-bench-" + velmora::files::random_u64());
  fs::create_directories(folder);
  auto best = bench::runBest(argc, argv);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!best) return 1;
  const auto o = best->find("github_download/ours");
  const auto c = best->find("github_download/curl");
  const auto cs = best->find("github_download/curl_sync");
  if (o != best->end() && c != best->end() && cs != best->end()) {
    const double mb = static_cast<double>(size) / (1 << 20);
    std::printf("ours               %8.1f MiB/s (best)\ncurl               %8.1f MiB/s (best)\n"
                "curl + sync FILE   %8.1f MiB/s (best)\n",
                mb / o->second, mb / c->second, mb / cs->second);
    std::printf("ours/(curl + sync) throughput %.3f (goal at least 0.8)\n", cs->second / o->second);
    std::printf("ours/curl throughput          %.3f (curl leaves the file unflushed)\n", c->second / o->second);
  }
  return 0;
}
