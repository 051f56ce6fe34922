/*
 * Runs two TLS servers on the loopback address that answer under several host names. One replies
 * to GET requests from a table of canned answers and logs what it saw; the other gives each
 * connection its own thread and, after the handshake, passes it to a handler set by the test. The
 * constructor writes fresh certificates to a scratch folder and starts both, and config() steers
 * each name to one of the two ports. One mutex guards the table, the log, the handler, the hold
 * counter and the socket list. The destructor wakes and joins the threads before it frees what
 * they use.
 */
#include "tests/fake_github/fake_github.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include <httplib.h>

#include "desktop/base/utf16.h"
#include "tests/fake_github/test_ca.h"

namespace velmora::testing {
namespace {

// The raw server's sockets: winsock's on Windows, descriptors elsewhere;
// neither reaches a child program.
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket no_socket = INVALID_SOCKET;
Socket listening_socket() {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
Socket accept_one(Socket listener) { return ::accept(listener, nullptr, nullptr); }
void close_socket(Socket s) { ::closesocket(s); }
void shut_socket(Socket s) { ::shutdown(s, SD_BOTH); }
// Closing a winsock socket with bytes still unsent can reset the
// connection, and the client then loses the end of the body: end the
// sending side and wait (at most two seconds) for the client to close.
void finish_sending(Socket s) {
  ::shutdown(s, SD_SEND);
  DWORD wait_ms = 2000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms), sizeof wait_ms);
  char drain[256];
  while (::recv(s, drain, sizeof drain, 0) > 0) {
  }
}
using AddressLength = int;
#else
using Socket = int;
constexpr Socket no_socket = -1;
Socket listening_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
Socket accept_one(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
void close_socket(Socket s) { ::close(s); }
// Ends both directions but keeps the descriptor, so a thread blocked on the socket wakes while the
// number still belongs to it.
void shut_socket(Socket s) { ::shutdown(s, SHUT_RDWR); }
void finish_sending(Socket) {}
using AddressLength = socklen_t;
#endif

// A fresh scratch folder for the certificates.
std::filesystem::path scratch_folder() {
#ifdef _WIN32
  std::random_device random;
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("velmora-fake-github-" + std::to_string(random()) + std::to_string(random()));
  std::error_code error;
  // create_directory also returns false for a folder that already exists, so a name clash throws
  // instead of sharing a folder.
  if (!std::filesystem::create_directory(folder, error)) throw std::runtime_error("fake GitHub: no scratch folder");
  return folder;
#else
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's in place, which is why
  // the pattern is a writable string, and creates the folder for its owner alone.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmora-fake-github-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("fake GitHub: no scratch folder");
  return pattern;
#endif
}

// The SplitMix64 step as a pure function: the same x gives the same word, with no state between
// calls. Without the first addition, zero would map to zero.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Byte i of a generated body is byte i % 8 (little end first) of mix(i / 8),
// so that any piece can be made on its own.
void fill_generated(std::uint64_t offset, char* out, std::size_t length) {
  // Works in three stages: single bytes up to a multiple of 8, whole words, then the rest. For
  // offset 13 and length 20 that is bytes 13 to 15, the words at 16 and 24, and byte 32. The
  // stages must agree byte for byte, since a body may be cut anywhere.
  std::size_t i = 0;
  for (; i < length && (offset + i) % 8 != 0; ++i) {
    const std::uint64_t at = offset + i;
    out[i] = static_cast<char>(mix(at / 8) >> (8 * (at % 8)));
  }
  for (; i + 8 <= length; i += 8) {
    const std::uint64_t word = mix((offset + i) / 8);
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(word >> (8 * b));
  }
  for (; i < length; ++i) {
    const std::uint64_t at = offset + i;
    out[i] = static_cast<char>(mix(at / 8) >> (8 * (at % 8)));
  }
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  // Binary mode keeps line ends as they are on Windows too.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Turns "name:443" into "name", so that the answer table can be keyed by bare names. A host with a
// bracket is an IPv6 literal, full of colons, and is left whole.
std::string strip_port(std::string host) {
  if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host.resize(colon);
  return host;
}

}  // namespace

// Everything the server threads share. They hold plain pointers to it, so all of them must be
// joined before it is destroyed.
struct FakeGithub::Impl {
  std::unique_ptr<httplib::SSLServer> https;
  std::thread https_thread;

  mutable std::mutex mutex;
  // Keyed by host without port and by the request target, which must match exactly, query
  // included.
  std::map<std::pair<std::string, std::string>, CannedAnswer> answers;
  std::vector<SeenRequest> seen;

  // The raw server.
  SSL_CTX* ssl_ctx = nullptr;
  Socket listen_fd = no_socket;
  std::thread accept_thread;
  std::vector<std::thread> connection_threads;
  std::function<void(RawConnection&)> raw_handler;
  // Atomic because raw_connections() reads it without the mutex. It counts accepted sockets,
  // including those whose handshake then fails.
  std::atomic<std::uint64_t> raw_count{0};
  std::condition_variable held_cv;
  std::uint64_t release_generation = 0;
  bool stopping = false;
  // Sockets now being served, kept so that the destructor can wake threads blocked on them.
  std::vector<Socket> open_fds;

  class Connection : public RawConnection {
   public:
    Connection(Impl& impl, SSL* ssl) : impl_(impl), ssl_(ssl) {}
    // Reads one byte at a time so that nothing after the blank line is consumed. A closed or
    // failed connection gives an empty string, even when part of a head had arrived; a head that
    // reaches 65536 bytes is returned as it stands, without waiting for its end.
    std::string read_head() override {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (SSL_read(ssl_, &c, 1) != 1) return {};
        head += c;
      }
      return head;
    }
    bool write(std::string_view bytes) override {
      while (!bytes.empty()) {
        // SSL_write takes its length as an int, so long data goes out in pieces of at most 65536
        // bytes, and the view moves on by what was really written. Empty input returns true
        // without calling it.
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    void hold() override {
      std::unique_lock lock(impl_.mutex);
      // Comparing generations releases only the connections already waiting: one that starts at 3
      // leaves when the counter reaches 4, while a hold begun after that waits for 5. A simple
      // flag would let later holds straight through.
      const auto generation = impl_.release_generation;
      impl_.held_cv.wait(lock, [&] { return impl_.stopping || impl_.release_generation != generation; });
    }

   private:
    Impl& impl_;
    SSL* ssl_;
  };

  // Runs on the connection's own thread and owns fd from here until it closes it.
  void serve_raw(Socket fd) {
    SSL* ssl = SSL_new(ssl_ctx);
    SSL_set_fd(ssl, static_cast<int>(fd));
    // A client that rejects the certificate ends here: the handler is skipped but the cleanup
    // below still runs.
    if (SSL_accept(ssl) == 1) {
      std::function<void(RawConnection&)> handler;
      {
        std::lock_guard lock(mutex);
        // Copied so that it can run without the lock. A handler may call hold(), which takes the
        // same mutex, and it may also be replaced meanwhile; a replacement applies to later
        // connections.
        handler = raw_handler;
      }
      Connection connection(*this, ssl);
      if (handler) handler(connection);
      // Sends the TLS closing alert, by which a client tells a finished stream from a cut one. It
      // must go out before the sending side is ended.
      SSL_shutdown(ssl);
      finish_sending(fd);
    }
    SSL_free(ssl);
    {
      std::lock_guard lock(mutex);
      // Taken off the list before the close: afterwards the system may give the same number to a
      // new socket, and the destructor would shut down the wrong one.
      std::erase(open_fds, fd);
    }
    close_socket(fd);
  }

  void accept_loop() {
    for (;;) {
      const Socket fd = accept_one(listen_fd);
      if (fd == no_socket) {
        // accept fails both for passing errors and when the destructor shuts the listener; the
        // flag tells the two apart.
        std::lock_guard lock(mutex);
        if (stopping) return;
        continue;
      }
      ++raw_count;
      std::lock_guard lock(mutex);
      // The destructor has already gone through open_fds by now, so a socket added here would
      // never be woken. The check and the registration share one lock, which leaves no gap between
      // them.
      if (stopping) {
        close_socket(fd);
        return;
      }
      open_fds.push_back(fd);
      connection_threads.emplace_back([this, fd] { serve_raw(fd); });
    }
  }
};

FakeGithub::FakeGithub() : impl_(std::make_unique<Impl>()) {
#ifdef _WIN32
  WSADATA winsock{};
  // Winsock counts startups, so this one is paired with the cleanup in the destructor.
  if (::WSAStartup(MAKEWORD(2, 2), &winsock) != 0) throw std::runtime_error("fake GitHub: no sockets");
#endif
  folder_ = scratch_folder();
  const std::vector<std::string> names = {
      std::string(FakeNames::web),     std::string(FakeNames::api),     std::string(FakeNames::archive),
      std::string(FakeNames::object),  std::string(FakeNames::release), std::string(FakeNames::toolchain),
      std::string(FakeNames::elsewhere)};
  // One certificate carries all the names, so either server can answer for any of them.
  const auto certificates = make_test_certificates(names);
  ca_file_ = folder_ / "ca.pem";
  write_text(ca_file_, certificates.ca_pem);
  write_text(folder_ / "cert.pem", certificates.cert_pem);
  write_text(folder_ / "key.pem", certificates.key_pem);

  // Both servers load their certificate and key from files, so these must be written before either
  // is set up.
  const std::string cert_file = shell::path_utf8(folder_ / "cert.pem");
  const std::string key_file = shell::path_utf8(folder_ / "key.pem");
  impl_->https = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  if (!impl_->https->is_valid()) throw std::runtime_error("fake GitHub: the HTTPS server cannot start");
  // The pattern matches any path; choosing the answer is left to the table lookup inside.
  impl_->https->Get(".*", [impl = impl_.get()](const httplib::Request& request, httplib::Response& response) {
    SeenRequest seen{strip_port(request.get_header_value("Host")), request.target, {}};
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers.emplace(lower, value);
    }
    // The reply when nothing was served for this host and target.
    CannedAnswer answer{404, {}, R"({"message":"Not Found"})", std::nullopt};
    {
      std::lock_guard lock(impl->mutex);
      if (auto found = impl->answers.find({seen.host, seen.target}); found != impl->answers.end())
        answer = found->second;
      // Logged even when no answer was found. The move has to follow the lookup, which still needs
      // the host and target.
      impl->seen.push_back(std::move(seen));
    }
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    if (answer.generated_size) {
      // The size is declared up front, but the bytes are made as they are sent, so a huge body is
      // never held whole. A 600 KiB body goes out as pieces of 256, 256 and 88 KiB when the
      // library asks for all that remains each time.
      response.set_content_provider(static_cast<std::size_t>(*answer.generated_size), "application/octet-stream",
                                    [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      std::string piece(std::min<std::size_t>(length, 256 * 1024), '\0');
                                      fill_generated(offset, piece.data(), piece.size());
                                      return sink.write(piece.data(), piece.size());
                                    });
    } else {
      response.set_content(answer.body, "application/json");
    }
  });
  // The system picks a free port, so test programs running side by side do not collide.
  https_port_ = impl_->https->bind_to_any_port("127.0.0.1");
  if (https_port_ <= 0) throw std::runtime_error("fake GitHub: cannot bind the HTTPS server");
  impl_->https_thread = std::thread([server = impl_->https.get()] { server->listen_after_bind(); });
  // The socket is bound already: a client that connects now waits in the backlog.

  // The raw TLS server.
  impl_->ssl_ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(impl_->ssl_ctx, cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ssl_ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("fake GitHub: the raw server's certificate");
  impl_->listen_fd = listening_socket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so bind chooses one and getsockname reads it back into the same
  // structure.
  AddressLength length = sizeof(address);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(impl_->listen_fd, 16) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("fake GitHub: cannot bind the raw server");
  raw_port_ = ntohs(address.sin_port);
  // Started last, because the loop uses the listener and the TLS context as soon as a client
  // connects.
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeGithub::~FakeGithub() {
  // Stopping makes listen_after_bind() return, so the join below can finish.
  impl_->https->stop();
  if (impl_->https_thread.joinable()) impl_->https_thread.join();
  {
    // Set under the mutex so that a thread in hold() cannot test the flag, miss the change and
    // then sleep through the notification. Shutting the sockets wakes threads blocked in a TLS
    // read or write.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (Socket fd : impl_->open_fds) shut_socket(fd);
  }
  impl_->held_cv.notify_all();
  shut_socket(impl_->listen_fd);
#ifdef _WIN32
  // A socket that winsock is still accepting on only gives up when closed.
  close_socket(impl_->listen_fd);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
#else
  // The descriptor stays open until the loop has ended, so accept can never be called on a reused
  // number.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  close_socket(impl_->listen_fd);
#endif
  // With the accept thread gone no more threads can be added. They are joined outside the lock
  // because each needs the mutex to take its socket off the list; holding it here would deadlock.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->connection_threads);
  }
  for (auto& thread : threads) thread.join();
  SSL_CTX_free(impl_->ssl_ctx);
  // The error_code form does not report a failed removal by throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
#ifdef _WIN32
  ::WSACleanup();
#endif
}

github::GithubConfig FakeGithub::config(const std::set<std::string>& raw_hosts) const {
  github::GithubConfig config;
  config.web_host = FakeNames::web;
  config.api_host = FakeNames::api;
  config.archive_host = FakeNames::archive;
  config.object_host = FakeNames::object;
  config.release_host = FakeNames::release;
  config.toolchain_host = FakeNames::toolchain;
  config.ca_file = shell::path_utf8(ca_file_);
  for (std::string_view name : {FakeNames::web, FakeNames::api, FakeNames::archive, FakeNames::object,
                                FakeNames::release, FakeNames::toolchain, FakeNames::elsewhere}) {
    const int port = raw_hosts.contains(std::string(name)) ? raw_port_ : https_port_;
    config.connect_to.push_back(std::string(name) + ":443:127.0.0.1:" + std::to_string(port));
  }
  return config;
}

void FakeGithub::serve(std::string_view host, std::string_view target, CannedAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  // Serving the same host and target again replaces the earlier answer.
  impl_->answers[{std::string(host), std::string(target)}] = std::move(answer);
}

void FakeGithub::redirect(std::string_view host, std::string_view target, std::string location, int status) {
  serve(host, target, CannedAnswer{status, {{"Location", std::move(location)}}, "", std::nullopt});
}

std::vector<SeenRequest> FakeGithub::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returned as a copy, since requests may still be arriving on the server's threads.
  return impl_->seen;
}

void FakeGithub::set_raw_handler(std::function<void(RawConnection&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->raw_handler = std::move(handler);
}

void FakeGithub::release_held() {
  {
    std::lock_guard lock(impl_->mutex);
    // Changed under the mutex for the same reason as the stopping flag: a waiter must not miss it
    // between its check and its sleep.
    ++impl_->release_generation;
  }
  impl_->held_cv.notify_all();
}

std::uint64_t FakeGithub::raw_connections() const { return impl_->raw_count.load(); }

// Gives the same bytes as a served answer with this generated_size, for comparing with a download.
std::string FakeGithub::generated_bytes(std::uint64_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  fill_generated(0, bytes.data(), bytes.size());
  return bytes;
}

}  // namespace velmora::testing
