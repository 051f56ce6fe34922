#include "desktop/tests/support/https_stand_in.h"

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
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "desktop/testing/test_certificate_signing.h"

namespace velmora::testing {
namespace fs = std::filesystem;

namespace {

using Socket = HttpsStandIn::Socket;

// The few places where winsock and BSD sockets differ.
#ifdef _WIN32
using socklen_t = int;
constexpr int shut_both = SD_BOTH;
constexpr int shut_send = SD_SEND;
int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms) {
  return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}
Socket open_socket(int type) { return static_cast<Socket>(::socket(AF_INET, type, 0)); }
Socket accept_socket(Socket listener) { return static_cast<Socket>(::accept(listener, nullptr, nullptr)); }
void close_socket(Socket s) { ::closesocket(static_cast<SOCKET>(s)); }
bool interrupted() { return false; }
std::string socket_error() { return "winsock error " + std::to_string(::WSAGetLastError()); }
// The local static makes WSAStartup run once, even when several threads get here together.
void start_sockets() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
constexpr int shut_both = SHUT_RDWR;
constexpr int shut_send = SHUT_WR;
int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms) {
  return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}
// Close-on-exec keeps a program started by a test from inheriting the socket and holding it open
// after this process has closed it.
Socket open_socket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }
Socket accept_socket(Socket listener) { return ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC); }
void close_socket(Socket s) { ::close(static_cast<int>(s)); }
bool interrupted() { return errno == EINTR; }
std::string socket_error() { return std::strerror(errno); }
void start_sockets() {
  // A client that hangs up mid-answer must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
}
#endif

// Poll also reports errors and hang-ups, though only POLLIN is asked for, so callers test revents
// for any bit.
pollfd readable(Socket s) {
  pollfd entry{};
  entry.fd = static_cast<decltype(entry.fd)>(s);
  entry.events = POLLIN;
  return entry;
}

// The port stays 0, which lets bind pick a free one; bound_port reads it afterwards.
sockaddr_in loopback_address() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The port a socket is bound to; 0 when it has none.
std::uint16_t bound_port(Socket s) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// A datagram socket on loopback connected to itself: sending one byte makes
// it readable for good.
Socket open_stop_socket() {
  const Socket s = open_socket(SOCK_DGRAM);
  if (s < 0) return -1;
  sockaddr_in address = loopback_address();
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // The system chose the port during bind and the local address still says 0, so it is filled in
    // before the socket connects to itself.
    address.sin_port = htons(bound_port(s));
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return s;
  }
  close_socket(s);
  return -1;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate for `key` named `common_name`, signed by the issuer (itself
// when none), valid from an hour ago for two days.
Certificate make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                             const std::vector<std::pair<int, std::string>>& extensions) {
  Certificate cert(X509_new(), X509_free);
  if (!cert) return cert;
  X509* x = cert.get();
  // A random serial: clients that keep certificates by issuer and serial
  // never mix two test CAs up.
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // The bytes are read as an unsigned number, and DER would put a zero octet before a set top bit.
  // Clearing it, as 0xff becomes 0x7f, keeps the serial positive within eight octets.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x)) != nullptr;
  BN_free(number);
  X509_NAME* name = X509_get_subject_name(x);
  // The first failing step turns ok false and skips the rest. Version numbers count from 0, so 2
  // means X.509 v3, which extensions need.
  ok = ok && X509_set_version(x, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(x), -3600) &&
       X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400) && X509_set_pubkey(x, key) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                  -1, 0) == 1 &&
       X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1;
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The key identifiers are worked out from this context: the subject's from the key in x, the
  // authority's from the issuer. So the public key must be set already, and the issuer must carry
  // its own subject key identifier.
  X509V3_set_ctx(&context, issuer ? issuer : x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    if (!ok) break;
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    ok = extension && X509_add_ext(x, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed on success and failure alike; null is
    // accepted.
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers every field set above. Without an issuer key
  // the certificate signs itself.
  if (!ok || !sign_test_certificate(x, issuer_key ? issuer_key : key)) cert.reset();
  return cert;
}

// A test CA (written to `ca_file` for clients) and a server certificate for
// 127.0.0.1 and the names, loaded into `context`.
bool make_certificates(SSL_CTX* context, const fs::path& ca_file, const std::vector<std::string>& names) {
  Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Key server_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!ca_key || !server_key) return false;
  const Certificate ca = make_certificate(ca_key.get(), "Velmora Desktop Test CA", nullptr, nullptr,
                                          {{NID_basic_constraints, "critical,CA:TRUE"},
                                           {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                           {NID_subject_key_identifier, "hash"}});
  if (!ca) return false;
  std::string san = "IP:127.0.0.1";
  for (const std::string& name : names) san += ",DNS:" + name;
  const Certificate server = make_certificate(server_key.get(), "stand-in", ca.get(), ca_key.get(),
                                              {{NID_subject_alt_name, san},
                                               {NID_basic_constraints, "CA:FALSE"},
                                               {NID_key_usage, "critical,digitalSignature"},
                                               {NID_ext_key_usage, "serverAuth"},
                                               {NID_subject_key_identifier, "hash"},
                                               {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return false;
  const std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
  if (!pem || PEM_write_bio_X509(pem.get(), ca.get()) != 1) return false;
  // data will point into the memory BIO's own buffer, so pem has to outlive the write.
  char* data = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &data);
  std::ofstream out(ca_file, std::ios::binary);
  out.write(data, size);
  // Closing before out is tested makes a failed final flush count as a failure too.
  out.close();
  // The context takes its own references, so the local certificate and key may be released on
  // return.
  return out && SSL_CTX_use_certificate(context, server.get()) == 1 &&
         SSL_CTX_use_PrivateKey(context, server_key.get()) == 1;
}

// A fresh folder under the system's temporary folder.
std::optional<fs::path> make_folder() {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return std::nullopt;
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path folder = base / ("velmora-https-" + std::to_string(random()));
    // create_directory returns false for a folder that already exists, so another number is tried
    // and two test programs never share a folder.
    if (fs::create_directory(folder, error)) return folder;
  }
  return std::nullopt;
}

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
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
  // With a single blank, as in "GET /a", both searches find the same place and no target lies
  // between them.
  if (space1 == std::string_view::npos || space2 == space1) return std::nullopt;
  request.method = std::string(first.substr(0, space1));
  request.target = std::string(first.substr(space1 + 1, space2 - space1 - 1));
  // For "/a?x=1" the path is "/a". Handlers are looked up by path, so the query does not affect
  // the choice.
  request.path = request.target.substr(0, request.target.find('?'));
  while (line_end != std::string_view::npos && line_end + 2 < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    // The caller cuts the head off before its closing blank line, so the last header has no line
    // break and runs to the end.
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Names are stored in lower case, and a repeated header keeps its first value because
    // try_emplace does not overwrite.
    request.headers.try_emplace(lower(std::string(line.substr(0, colon))), std::string(value));
  }
  return request;
}

}  // namespace

// A missing header and one with an empty value both come back as an empty string.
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

// Only the size is stored; serve produces the bytes while sending, so a large download needs no
// body in memory.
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

bool under_wine() {
#ifdef _WIN32
  // Wine's ntdll exports this function and the one in Windows does not.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

char pattern_byte(std::uint64_t offset) {
  // 251 is prime, so the pattern does not line up with any power-of-two piece size.
  return static_cast<char>(offset % 251);
}

// Gives the same bytes that a pattern answer of this size sends, for comparing with what a client
// received.
std::string pattern_bytes(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = pattern_byte(i);
  return out;
}

// Freed after the destructor's body has joined the threads that make connections from the context.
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

// A failed step leaves its reason in failure_ and returns before the accept thread starts. The
// destructor checks each part, so it can also take down a half-built object.
HttpsStandIn::HttpsStandIn(std::vector<std::string> names) : tls_(std::make_unique<Tls>()) {
  start_sockets();
  const std::optional<fs::path> folder = make_folder();
  if (!folder) {
    failure_ = "cannot make a folder for the test CA";
    return;
  }
  folder_ = *folder;
  ca_file_ = folder_ / "ca.pem";
  tls_->context = SSL_CTX_new(TLS_server_method());
  if (!tls_->context || !make_certificates(tls_->context, ca_file_, names)) {
    failure_ = "cannot make the test CA and the server certificate";
    return;
  }
  stop_fd_ = open_stop_socket();
  listen_fd_ = open_socket(SOCK_STREAM);
  sockaddr_in address = loopback_address();
  if (stop_fd_ < 0 || listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    failure_ = "cannot listen on 127.0.0.1: " + socket_error();
    return;
  }
  port_ = bound_port(listen_fd_);
  // Started last, because the thread uses the context and both sockets. Clients that connect
  // before it runs wait in the listen queue.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsStandIn::~HttpsStandIn() {
  // The order matters. The accept thread ends first, so no new connection can appear while the
  // open ones are shut down and their threads joined. The listening and stop sockets close last,
  // because those threads still poll them.
  stopping_ = true;
  if (stop_fd_ >= 0) ::send(stop_fd_, "x", 1, 0);
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Wakes connections blocked in a read or a write.
    std::lock_guard lock(mutex_);
    // Only shut down, not closed: the connection's thread still uses the descriptor and closes it
    // itself.
    for (Socket fd : open_fds_) ::shutdown(fd, shut_both);
  }
  {
    // mutex_ must be free again here, since each worker locks it before it ends.
    std::lock_guard lock(workers_mutex_);
    for (std::thread& worker : workers_) worker.join();
  }
  if (listen_fd_ >= 0) close_socket(listen_fd_);
  if (stop_fd_ >= 0) close_socket(stop_fd_);
  // An empty path means that no folder was made, so there is nothing to remove.
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

std::string HttpsStandIn::connect_to() const { return "::127.0.0.1:" + std::to_string(port_); }

void HttpsStandIn::answer(const std::string& path, StandInAnswer answer) {
  // The handler keeps the answer and returns a copy each time, so it serves any number of
  // requests.
  handle(path, [answer = std::move(answer)](const StandInRequest&) { return answer; });
}

void HttpsStandIn::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier handler for the path; a request already being answered keeps the copy it
  // took.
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

// Handlers stay in place. A connection still open is not counted again, so later requests on it
// can appear while connections_ is 0.
void HttpsStandIn::clear_log() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  connections_ = 0;
}

std::uint16_t HttpsStandIn::closed_port() {
  // Bound and never listened on: connections are refused while the socket
  // holds the port, and the system does not hand it out again meanwhile.
  static const Socket holder = [] {
    start_sockets();
    const Socket fd = open_socket(SOCK_STREAM);
    sockaddr_in address = loopback_address();
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  }();
  return bound_port(holder);
}

void HttpsStandIn::accept_loop() {
  while (!stopping_) {
    std::array<pollfd, 2> fds{readable(listen_fd_), readable(stop_fd_)};
    if (poll_sockets(fds.data(), fds.size(), -1) < 0) {
      if (interrupted()) continue;
      return;
    }
    // Checked before the listener, so a connection that arrives together with the stop signal is
    // not accepted.
    if (fds[1].revents) return;
    const Socket fd = accept_socket(listen_fd_);
    // The client may have gone between poll and accept; the loop then waits for the next one.
    if (fd < 0) continue;
    ++connections_;
    {
      // The socket is listed before its thread exists. Otherwise a short connection could remove
      // itself first and leave a closed descriptor in the list.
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
    // SSL_write takes its length as an int, so each call gets at most 1 MiB and the loop sends the
    // rest.
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits for the stop signal for up to `timeout` (-1: until the client's side
// of `fd` becomes readable, which a hang-up makes it). True when stopping.
bool wait_or_stop(Socket stop_fd, Socket fd, int timeout_ms) {
  std::array<pollfd, 2> fds{readable(stop_fd), readable(fd)};
  // With fd at -1 only the stop socket is polled, which makes this a sleep that stopping can cut
  // short.
  const std::size_t count = fd >= 0 ? 2 : 1;
  while (true) {
    const int ready = poll_sockets(fds.data(), count, timeout_ms);
    // An interrupted wait starts again with the full timeout.
    if (ready < 0 && interrupted()) continue;
    return ready > 0 && fds[0].revents != 0;
  }
}

// After the server's last byte: ends its sending half and reads until the
// client closes (or stops, or 5 s pass), so that closing the socket with
// the client's unread close alert in it cannot reset the connection before
// the client has read the end of the body.
void linger_until_closed(Socket stop_fd, Socket fd) {
  ::shutdown(fd, shut_send);
  char sink[4096];
  while (true) {
    // The 5 s apply to each wait, so a client that keeps sending starts them afresh.
    std::array<pollfd, 2> fds{readable(stop_fd), readable(fd)};
    if (poll_sockets(fds.data(), fds.size(), 5000) <= 0 || fds[0].revents) return;
    // Reads straight from the socket, past TLS, because the bytes are thrown away; 0 means the
    // client has closed.
    if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

}  // namespace

void HttpsStandIn::serve(Socket fd) {
  SSL* ssl = SSL_new(tls_->context);
  // OpenSSL takes a SOCKET as an int on Windows too.
  SSL_set_fd(ssl, static_cast<int>(fd));
  // A client that breaks off the handshake, perhaps because it does not trust the CA, ends here:
  // its connection is counted but no request is logged.
  bool keep = SSL_accept(ssl) == 1;
  // Outlives a single request: bytes read beyond one request are the start of the next.
  std::string buffer;
  while (keep && !stopping_) {
    std::size_t head_end;
    // A head that has not ended once 64 KiB are buffered leaves head_end at npos, as a hang-up
    // does, and the connection is dropped.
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
      // Text that is not a number gives 0, which means an empty body.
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
    // claimed_length replaces the true size in the header only; the body sent stays as it is. With
    // Length::None neither header is written, and the close marks the end.
    if (answer.length == StandInAnswer::Length::Exact) {
      head += "Content-Length: " + std::to_string(answer.claimed_length.value_or(size)) + "\r\n";
    } else if (answer.length == StandInAnswer::Length::Chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    }
    if (closes) head += "Connection: close\r\n";
    head += "\r\n";
    keep = write_all(ssl, head) && request->method != "HEAD";

    // With stall_after 100 and a body of 1000 bytes, 100 are sent. A value beyond the body is cut
    // to its size.
    const std::uint64_t send_until = answer.stall_after ? std::min(*answer.stall_after, size) : size;
    // A piece of 0 stands for the default of 64 KiB.
    const std::size_t piece = answer.piece ? answer.piece : (64 << 10);
    std::string out;
    for (std::uint64_t offset = 0; keep && offset < send_until;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, send_until - offset));
      if (answer.pattern_size) {
        // The pattern repeats every 251 bytes, so each piece is one slice
        // of a table long enough for any start.
        static const std::string table = pattern_bytes((64 << 10) + 251);
        // The start is at most 250 and n at most 65536, so the slice ends by 65786, within the
        // table's 65787 bytes. The second full piece starts at 65536 % 251 = 25. Larger pieces
        // would run past the table, so they are computed byte by byte.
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
        // Chunk sizes are written in hexadecimal: 65536 bytes are announced as "10000".
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        out = size_line + out + "\r\n";
      }
      keep = write_all(ssl, out);
      offset += n;
      // The gap falls between pieces, not after the last one. The client is left out of the wait,
      // so its hang-up shows at the next write.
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
      // A chunk of size 0 ends the body, then come the trailers and a blank line. Without trailers
      // this is "0\r\n\r\n".
      std::string last = "0\r\n";
      for (const auto& [name, value] : answer.trailers) last += name + ": " + value + "\r\n";
      if (!write_all(ssl, last + "\r\n")) break;
    }
    if (closes) {
      // A clean TLS close marks the end of a body without a length.
      SSL_shutdown(ssl);
      linger_until_closed(stop_fd_, fd);
      break;
    }
  }
  // Leaves the socket open, since SSL_set_fd does not hand over ownership; it is closed below.
  SSL_free(ssl);
  {
    std::lock_guard lock(mutex_);
    // Taken off the list before the close. Afterwards the system may give the same number to
    // another socket, and the destructor would shut down the wrong one.
    std::erase(open_fds_, fd);
  }
  close_socket(fd);
}

}  // namespace velmora::testing
