// The device upload against curl: a 256 MiB file sent to a sink on
// 127.0.0.1 that reads every body and throws it away.
//   ours: upload_blocking (a fresh session, the file hashed, then streamed
//         in 64 KiB pieces as a signed request: the file is read twice);
//   peer: curl --data-binary @file to the same sink.
// Goal: ratio ours/curl at most 1.5. The peak memory that our upload adds
// is printed beside it; it should stay within a few MiB.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/best_time.h"
#include "bench/spawn.h"
#include "desktop/link/answers.h"
#include "desktop/link/crypto.h"
#include "desktop/link/upload.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

const std::string token(64, 'a');
fs::path root;
fs::path package;
std::uint16_t port = 0;
long peak_added_kib = 0;

// One connection at a time: the head, then the body read and dropped, then
// an answer. Sessions are opened for real; upload answers are signed.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd_, 16);
    socklen_t size = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
    port = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  void serve() {
    std::vector<char> buffer(1 << 20);
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      std::size_t end = std::string::npos;
      while (end == std::string::npos) {
        const ssize_t got = ::read(c, buffer.data(), buffer.size());
        if (got <= 0) break;
        head.append(buffer.data(), static_cast<std::size_t>(got));
        end = head.find("\r\n\r\n");
      }
      if (end == std::string::npos) {
        ::close(c);
        continue;
      }
      std::string body = head.substr(end + 4);
      head.resize(end);
      const auto value = [&](std::string name) -> std::string {
        const auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        const auto from = at + name.size() + 4;
        return head.substr(from, head.find("\r\n", from) - from);
      };
      std::uint64_t left = std::stoull("0" + value("Content-Length")) - body.size();
      const bool session = head.starts_with("POST /api/session ");
      while (left > 0) {
        const ssize_t got = ::read(c, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
        if (got <= 0) break;
        if (session) body.append(buffer.data(), static_cast<std::size_t>(got));
        left -= static_cast<std::uint64_t>(got);
      }
      std::string answer = R"({"ok":true})";
      std::string extra;
      if (session) {
        const auto asked = nlohmann::json::parse(body, nullptr, false);
        const std::string client_nonce = asked.value("nonce", "");
        const std::string device_key = vornapi::sha256_hex(token);
        const std::string device_nonce = vornapi::random_hex(16);
        key_ = vornapi::session_key(device_key, client_nonce, device_nonce);
        answer = nlohmann::json{{"session", vornapi::random_hex(16)},
                                {"nonce", device_nonce},
                                {"proof", vornapi::hmac_sha256_hex(device_key, "vorn|" + client_nonce + "|" + device_nonce)}}
                     .dump();
      } else if (!key_.empty() && !value("X-Vorn-Seq").empty()) {
        extra = "X-Vorn-Sign: " +
                vornapi::answer_signature(key_, std::stoull(value("X-Vorn-Seq")), 200, vornapi::sha256_hex(answer)) +
                "\r\n";
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(answer.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + answer;
      [[maybe_unused]] const ssize_t sent = ::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string key_;
};

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string ours() {
  auto store = std::make_shared<vornapi::MemoryTokenStore>();
  if (!store->set("127.0.0.1", token)) return "the token cannot be stored";
  auto link = vornapi::make_vorn_client(store, true);
  link->port = port;
  auto connection = vornapi::connect(*link);
  if (!connection) return connection.error().message;
  const long before = peak_kib();
  auto sent = vornapi::upload_blocking(*link, *connection, {127, 0, 0, 1}, token,
                                       {.path = package, .name = "bench.zip", .drive = ""}, {});
  peak_added_kib = std::max(peak_added_kib, peak_kib() - before);
  return sent ? "" : sent.error().message;
}

std::string curl() {
  const int status = bench::run({"curl", "-s", "-o", "/dev/null", "-H", "Content-Type: application/zip", "-H", "Expect:",
                                 "--data-binary", "@" + package.string(),
                                 "http://127.0.0.1:" + std::to_string(port) + "/api/upload?name=bench.zip"});
  return status == 0 ? "" : "curl failed";
}

BENCHMARK(bench::measure<ours>)->Name("desktop_upload/ours")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(bench::measure<curl>)->Name("desktop_upload/curl")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  char folder[] = "/tmp/velmora-upload-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  root = folder;
  package = root / "bench.zip";
  {
    std::ofstream out(package, std::ios::binary);
    std::mt19937_64 random(256);
    std::vector<std::uint64_t> block(1 << 17);
    for (int i = 0; i < 256; ++i) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  int status = 0;
  {
    Sink sink;
    auto best = bench::runBest(argc, argv);
    if (!best) {
      status = 1;
    } else {
      bench::printRatio(*best, "desktop_upload/ours", "desktop_upload/curl", "ours (upload_blocking)",
                        "curl --data-binary", "ratio ours/curl", 1.5);
      std::printf("peak memory added by our upload: %.1f MiB\n", static_cast<double>(peak_added_kib) / 1024.0);
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
