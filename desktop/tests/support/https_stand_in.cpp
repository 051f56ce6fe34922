#include "desktop/tests/support/https_stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>

extern char** environ;

namespace velmora::testing {
namespace fs = std::filesystem;

namespace {

// Runs openssl with the arguments in `folder`; true when it exits 0.
bool run_openssl(const fs::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A test CA and a server certificate for 127.0.0.1 and the names.
bool make_certificates(const fs::path& folder, const std::vector<std::string>& names) {
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Velmora Desktop Test CA",
                       "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  if (!run_openssl(folder, ca)) return false;
  std::vector<std::string> request = {"req"};
  request.insert(request.end(), ec.begin(), ec.end());
  request.insert(request.end(), {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=stand-in"});
  if (!run_openssl(folder, request)) return false;
  std::string san = "subjectAltName=IP:127.0.0.1";
  for (const std::string& name : names) san += ",DNS:" + name;
  std::ofstream(folder / "server.ext") << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  return run_openssl(folder, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                              "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Parses "METHOD target HTTP/1.x" and the header lines; none when malformed.
std::optional<StandInRequest> parse_head(std::string_view head) {
  StandInRequest request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const std::size_t space1 = first.find(' ');
  const std::size_t space2 = first.rfind(' ');
  if (space1 == std::string_view::npos || space2 == space1) return std::nullopt;
  request.method = std::string(first.substr(0, space1));
  request.target = std::string(first.substr(space1 + 1, space2 - space1 - 1));
  request.path = request.target.substr(0, request.target.find('?'));
  while (line_end != std::string_view::npos && line_end + 2 < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    request.headers.try_emplace(lower(std::string(line.substr(0, colon))), std::string(value));
  }
  return request;
}

}  // namespace

std::string StandInRequest::header(const std::string& lower_name) const {
  const auto found = headers.find(lower_name);
  return found == headers.end() ? std::string() : found->second;
}

StandInAnswer StandInAnswer::bytes(std::string body, int status) {
  StandInAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

StandInAnswer StandInAnswer::pattern(std::uint64_t size) {
  StandInAnswer answer;
  answer.pattern_size = size;
  return answer;
}

StandInAnswer StandInAnswer::redirect(std::string location, int status) {
  StandInAnswer answer = bytes("moved\n", status);
  answer.headers.emplace_back("Location", std::move(location));
  return answer;
}

StandInAnswer StandInAnswer::not_found() { return bytes("not here\n", 404); }

char pattern_byte(std::uint64_t offset) {
  // 251 is prime, so the pattern does not line up with any power-of-two piece size.
  return static_cast<char>(offset % 251);
}

std::string pattern_bytes(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = pattern_byte(i);
  return out;
}

struct HttpsStandIn::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() {
    if (context) SSL_CTX_free(context);
  }
};

std::vector<std::string> HttpsStandIn::default_names() {
  return {"catalog.test", "pkg.test", "mirror.test", "cdn.test", "releases.test", "api.test", "localhost",
          "a.localhost"};
}

HttpsStandIn::HttpsStandIn(std::vector<std::string> names) : tls_(std::make_unique<Tls>()) {
  // A client that hangs up mid-answer must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmora-https-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    failure_ = "cannot make a folder for the test CA";
    return;
  }
  folder_ = pattern;
  if (!make_certificates(folder_, names)) {
    failure_ = "openssl could not make the test CA";
    return;
  }
  ca_file_ = folder_ / "ca.pem";
  tls_->context = SSL_CTX_new(TLS_server_method());
  if (!tls_->context ||
      SSL_CTX_use_certificate_chain_file(tls_->context, (folder_ / "server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->context, (folder_ / "server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    failure_ = "cannot load the server certificate";
    return;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (stop_fd_ < 0 || listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    failure_ = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsStandIn::~HttpsStandIn() {
  stopping_ = true;
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Wakes connections blocked in a read or a write.
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  {
    std::lock_guard lock(workers_mutex_);
    for (std::thread& worker : workers_) worker.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

std::string HttpsStandIn::connect_to() const { return "::127.0.0.1:" + std::to_string(port_); }

void HttpsStandIn::answer(const std::string& path, StandInAnswer answer) {
  handle(path, [answer = std::move(answer)](const StandInRequest&) { return answer; });
}

void HttpsStandIn::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

std::vector<StandInRequest> HttpsStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpsStandIn::requests_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(requests_, [&](const StandInRequest& r) { return r.path == path; }));
}

void HttpsStandIn::clear_log() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  connections_ = 0;
}

std::uint16_t HttpsStandIn::closed_port() {
  // Bound and never listened on: connections are refused while the socket
  // holds the port, and the system does not hand it out again meanwhile.
  static const int holder = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  }();
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

void HttpsStandIn::accept_loop() {
  while (!stopping_) {
    std::array<pollfd, 2> fds{{{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    {
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
    }
    std::lock_guard lock(workers_mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

// Writes all bytes; false when the client is gone.
bool write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits for the stop signal for up to `timeout` (-1: until the client's side
// of `fd` becomes readable, which a hang-up makes it). True when stopping.
bool wait_or_stop(int stop_fd, int fd, int timeout_ms) {
  std::array<pollfd, 2> fds{{{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}}};
  const nfds_t count = fd >= 0 ? 2 : 1;
  while (true) {
    const int ready = ::poll(fds.data(), count, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && fds[0].revents != 0;
  }
}

}  // namespace

void HttpsStandIn::serve(int fd) {
  SSL* ssl = SSL_new(tls_->context);
  SSL_set_fd(ssl, fd);
  bool keep = SSL_accept(ssl) == 1;
  std::string buffer;
  while (keep && !stopping_) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos && buffer.size() < (64 << 10)) {
      char chunk[4096];
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (head_end == std::string::npos) break;
    std::optional<StandInRequest> request = parse_head(std::string_view(buffer).substr(0, head_end));
    buffer.erase(0, head_end + 4);
    if (!request) break;
    if (const std::string length = request->header("content-length"); !length.empty()) {
      const std::size_t wanted = std::strtoull(length.c_str(), nullptr, 10);
      while (buffer.size() < wanted) {
        char chunk[16384];
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      if (buffer.size() < wanted) break;
      request->body = buffer.substr(0, wanted);
      buffer.erase(0, wanted);
    }
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
      const auto found = handlers_.find(request->path);
      if (found != handlers_.end()) handler = found->second;
    }
    const StandInAnswer answer = handler ? handler(*request) : StandInAnswer::not_found();
    const std::uint64_t size = answer.body_size();
    // A lying length leaves the stream out of step, so such answers end the connection.
    const bool closes = answer.length == StandInAnswer::Length::None || answer.stall_after || answer.claimed_length ||
                        lower(request->header("connection")) == "close";

    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason_phrase(answer.status)) +
                       "\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    if (answer.length == StandInAnswer::Length::Exact) {
      head += "Content-Length: " + std::to_string(answer.claimed_length.value_or(size)) + "\r\n";
    } else if (answer.length == StandInAnswer::Length::Chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    }
    if (closes) head += "Connection: close\r\n";
    head += "\r\n";
    keep = write_all(ssl, head) && request->method != "HEAD";

    const std::uint64_t send_until = answer.stall_after ? std::min(*answer.stall_after, size) : size;
    const std::size_t piece = answer.piece ? answer.piece : (64 << 10);
    std::string out;
    for (std::uint64_t offset = 0; keep && offset < send_until;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, send_until - offset));
      if (answer.pattern_size) {
        // The pattern repeats every 251 bytes, so each piece is one slice
        // of a table long enough for any start.
        static const std::string table = pattern_bytes((64 << 10) + 251);
        if (n <= (64 << 10)) {
          out.assign(table, static_cast<std::size_t>(offset % 251), n);
        } else {
          out.resize(n);
          for (std::size_t i = 0; i < n; ++i) out[i] = pattern_byte(offset + i);
        }
      } else {
        out.assign(answer.body, static_cast<std::size_t>(offset), n);
      }
      if (answer.length == StandInAnswer::Length::Chunked) {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        out = size_line + out + "\r\n";
      }
      keep = write_all(ssl, out);
      offset += n;
      if (keep && answer.gap.count() > 0 && offset < send_until &&
          wait_or_stop(stop_fd_, -1, static_cast<int>(answer.gap.count()))) {
        keep = false;
      }
    }
    if (!keep) break;
    if (answer.stall_after) {
      wait_or_stop(stop_fd_, fd, -1);
      break;
    }
    if (answer.length == StandInAnswer::Length::Chunked) {
      std::string last = "0\r\n";
      for (const auto& [name, value] : answer.trailers) last += name + ": " + value + "\r\n";
      if (!write_all(ssl, last + "\r\n")) break;
    }
    if (closes) {
      // A clean TLS close marks the end of a body without a length.
      SSL_shutdown(ssl);
      break;
    }
  }
  SSL_free(ssl);
  {
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
  }
  ::close(fd);
}

}  // namespace velmora::testing
