// A loopback HTTPS server for the desktop's transfer tests: it stands in for
// catalog hosts, download hosts and any other https service. It listens on
// 127.0.0.1 at a port the system picks, with a server certificate from a
// test CA made in a fresh folder when the server starts. Each
// path is scripted with an answer: status, headers, body, a lying or missing
// Content-Length, a trickle or a stall. Every connection and request is kept
// for the test to look at.
//
// Clients reach it under any name the certificate holds by mapping every
// host to 127.0.0.1:<port> (libcurl's CONNECT_TO, see `connect_to()`) and
// trusting `ca_file()` alone, so the addresses a test uses keep no port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

struct StandInRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  // Header names in lower case, values as sent (the first of a repeated name).
  std::map<std::string, std::string> headers;
  std::string body;  // as many bytes as its Content-Length says
  std::string header(const std::string& lower_name) const;
};

struct StandInAnswer {
  enum class Length {
    Exact,    // Content-Length: the body's size (or `claimed_length`)
    None,     // no Content-Length; the body ends when the connection closes
    Chunked,  // Transfer-Encoding: chunked
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this many bytes of a fixed pattern (`pattern_byte`)
  // made on the fly, so large answers cost no memory.
  std::optional<std::uint64_t> pattern_size;
  Length length = Length::Exact;
  // A Content-Length that differs from the bytes sent (Exact only).
  std::optional<std::uint64_t> claimed_length;
  // Header lines after the last chunk (Chunked only).
  std::vector<std::pair<std::string, std::string>> trailers;
  // Trickle: the body goes out `piece` bytes at a time with `gap` between
  // pieces (0: in pieces of 64 KiB without pauses).
  std::size_t piece = 0;
  std::chrono::milliseconds gap{0};
  // Stall: after the head and this many body bytes, send nothing more and
  // wait until the client hangs up or the server stops.
  std::optional<std::uint64_t> stall_after;

  static StandInAnswer bytes(std::string body, int status = 200);
  static StandInAnswer pattern(std::uint64_t size);
  static StandInAnswer redirect(std::string location, int status = 302);
  static StandInAnswer not_found();

  std::uint64_t body_size() const { return pattern_size ? *pattern_size : body.size(); }
};

// True when the tests run under wine. Its Schannel differs from Windows' own
// in two ways tests allow for: the server's TLS close alert comes back as a
// receive error (so a body that ends with the connection cannot be read), and
// a certificate from an unknown CA is accepted.
bool under_wine();

// The byte at `offset` of a pattern answer.
char pattern_byte(std::uint64_t offset);
// The first `size` bytes of the pattern, for a test's expected digest.
std::string pattern_bytes(std::uint64_t size);

class HttpsStandIn {
 public:
  // A socket: a file descriptor on Linux, a SOCKET on Windows; -1 when none.
  using Socket = std::intptr_t;

  using Handler = std::function<StandInAnswer(const StandInRequest&)>;

  // `names`: the DNS names the certificate holds besides IP 127.0.0.1.
  explicit HttpsStandIn(std::vector<std::string> names = default_names());
  ~HttpsStandIn();
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;

  static std::vector<std::string> default_names();

  // False (with `failure()` saying why) when the CA or the socket could not be made.
  bool running() const { return port_ != 0; }
  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // "::127.0.0.1:<port>": every host and port to this server.
  std::string connect_to() const;

  // The answer for a path (the target without its query); replaces an
  // earlier script of that path. Unscripted paths get 404.
  void answer(const std::string& path, StandInAnswer answer);
  void handle(const std::string& path, Handler handler);

  std::vector<StandInRequest> requests() const;
  std::size_t requests_for(const std::string& path) const;
  // Accepted TCP connections, whether or not their handshake succeeded.
  std::size_t connections() const { return connections_.load(); }
  void clear_log();

  // A loopback port on which nothing listens: a closed port for the
  // "no connection" cases.
  static std::uint16_t closed_port();

 private:
  struct Tls;
  void accept_loop();
  void serve(Socket fd);

  std::string failure_;
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  std::unique_ptr<Tls> tls_;
  Socket listen_fd_ = -1;
  // A loopback datagram socket that the server sends itself a byte on when it
  // stops, so that every wait for a socket also wakes for the stop.
  Socket stop_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};

  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<StandInRequest> requests_;
  std::vector<Socket> open_fds_;

  std::thread acceptor_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace velmora::testing
