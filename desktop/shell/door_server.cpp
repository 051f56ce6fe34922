/*
 * Serves HTTP on the loopback address with one polling thread and a fixed set of workers. The head
 * thread accepts connections and gathers bytes until a request head is complete, then queues the
 * connection. A worker parses the head, asks the routes' check for a body limit, reads the body,
 * calls the answer route and writes the reply. The connection then returns to the head thread to
 * await its next request or be drained, unless it was closed or streamed. One mutex guards both
 * hand-overs. Call bind before start; stop joins the threads.
 */
#include "desktop/shell/door_server.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora::shell::http {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
using socket_t = SOCKET;
constexpr socket_t kNoSocket = INVALID_SOCKET;
void close_socket(socket_t s) { closesocket(s); }
void shut_send(socket_t s) { ::shutdown(s, SD_SEND); }
// An interrupted call counts as well, so callers just try again.
bool would_block() {
  int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR;
}
int poll_sockets(pollfd* fds, std::size_t n, int ms) { return WSAPoll(fds, static_cast<ULONG>(n), ms); }
void set_nonblocking(socket_t s) {
  u_long one = 1;
  ioctlsocket(s, FIONBIO, &one);
}
long receive(socket_t s, char* into, std::size_t most) { return ::recv(s, into, static_cast<int>(most), 0); }
long transmit(socket_t s, const char* from, std::size_t n) { return ::send(s, from, static_cast<int>(n), 0); }
// Not inherited by child processes, which could otherwise hold the port or a connection open. The
// socket starts out blocking here, unlike the POSIX one.
socket_t new_socket() {
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
// Does after the accept what accept4 does in one step elsewhere: no inheritance, and non-blocking.
socket_t accept_socket(socket_t listener, sockaddr_in* peer = nullptr) {
  int size = sizeof(sockaddr_in);
  socket_t s = ::accept(listener, reinterpret_cast<sockaddr*>(peer), peer ? &size : nullptr);
  if (s != kNoSocket) {
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    set_nonblocking(s);
  }
  return s;
}
#else
using socket_t = int;
constexpr socket_t kNoSocket = -1;
void close_socket(socket_t s) { ::close(s); }
void shut_send(socket_t s) { ::shutdown(s, SHUT_WR); }
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
int poll_sockets(pollfd* fds, std::size_t n, int ms) { return ::poll(fds, n, ms); }
void set_nonblocking(socket_t s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }
long receive(socket_t s, char* into, std::size_t most) { return ::recv(s, into, most, 0); }
// MSG_NOSIGNAL makes a send to a closed peer fail with an error; without it the signal would end
// the process by default.
long transmit(socket_t s, const char* from, std::size_t n) { return ::send(s, from, n, MSG_NOSIGNAL); }
socket_t new_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }
socket_t accept_socket(socket_t listener, sockaddr_in* peer = nullptr) {
  socklen_t size = sizeof(sockaddr_in);
  return ::accept4(listener, reinterpret_cast<sockaddr*>(peer), peer ? &size : nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}
#endif

// Small answers and stream chunks go out at once instead of waiting for earlier data to be
// acknowledged.
void no_delay(socket_t s) {
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Binding to this address keeps the server reachable from this machine only. Port 0 lets the
// system choose one.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A passed deadline gives 0 and a far one at most 1000, so 2500 ms left gives 1000. Callers loop,
// and so look at their other conditions at least about once a second.
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Waits for `events` on one socket until the deadline; false when it passed.
bool wait_for(socket_t s, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd one{};
    one.fd = s;
    one.events = events;
    int ready = poll_sockets(&one, 1, ms_until(deadline));
    // An error or a hang-up also counts as ready; the caller's next read or write reports it.
    if (ready > 0) return true;
    if (ready < 0 && !would_block()) return false;
    if (Clock::now() >= deadline) return false;
  }
}

// Sends piece by piece and waits only when the socket's buffer is full. False may mean that part
// of the data went out, so the connection cannot carry another answer.
bool send_all(socket_t s, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    long sent = transmit(s, data.data(), data.size());
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && would_block()) {
      if (!wait_for(s, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

constexpr std::size_t kReadPiece = 16 * 1024;
// A draining connection is dropped after this time or after kDrainBytes, whichever comes first.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainBytes = 32 * 1024 * 1024;
constexpr std::size_t kMaxChunkLine = 1024;
constexpr std::size_t kMaxTrailerBytes = 4096;

// Passed from holder to holder by move, but it has no destructor that closes the socket. Whoever
// holds it last must call close_socket, and a moved-from one must not be closed.
struct Connection {
  socket_t socket = kNoSocket;
  std::string buffer;  // read and not used yet
  Clock::time_point deadline;
  bool draining = false;  // answered with a refusal: what still comes is dropped
  std::size_t drained = 0;
};

bool is_token_char(unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// can hold.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once: "%41" is 4 * 16 + 1 = 65, "A", while "%2541" becomes "%41" and stays so. A broken
// or cut escape such as "%zz" or a final "%4" is kept as it stands. A plus becomes a blank only in
// queries.
std::string percent_decode(std::string_view text, bool plus_as_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else if (plus_as_blank && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// How the end of the body is found. A Content-Length of 0 counts as none.
enum class Framing { none, length, chunked };

struct Head {
  Framing framing = Framing::none;
  std::uint64_t length = 0;
  bool keep_alive = true;
};

// The text is only a view, so it must be a literal or something else that outlives the parse.
struct Fault {
  int status;
  std::string_view text;
};

// The strict reading of a request head (without its blank line).
std::optional<Fault> parse_head(std::string_view text, Request& req, Head& head) {
  constexpr Fault bad{400, "bad request head"};
  std::vector<std::string_view> lines;
  // Splits on CRLF only. A lone CR or LF stays inside its line and fails the checks below.
  for (std::size_t start = 0;;) {
    auto end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  std::string_view line = lines.front();
  auto sp1 = line.find(' ');
  // "GET /a?x=1 HTTP/1.1" has blanks at 3 and 10, which gives the target "/a?x=1", the path "/a"
  // and the query "x=1". A third blank is refused.
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return bad;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(),
                                         [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
    return bad;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad;
  // Only targets that start with a slash are taken, so a full URL or "*" is refused. Bytes above
  // 0x7f pass.
  if (req.target.empty() || req.target[0] != '/' || std::any_of(req.target.begin(), req.target.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
      })) {
    return bad;
  }
  // Split before decoding, so that an encoded question mark stays part of the path. The query is
  // kept encoded for param to split.
  auto q = req.target.find('?');
  req.path = percent_decode(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);

  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view h = lines[i];
    auto colon = h.find(':');
    // No folded lines, no blank before the colon, no control bytes (a
    // bare CR or LF among them) in a value.
    if (colon == std::string_view::npos || colon == 0) return bad;
    std::string_view name = h.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
      return bad;
    }
    std::string_view value = h.substr(colon + 1);
    if (std::any_of(value.begin(), value.end(), [](char c) {
          auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && u != '\t') || u == 0x7f;
        })) {
      return bad;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Names are stored in lower case; count and header compare exactly and rely on it.
    req.headers.push_back({lower(name), std::string(value)});
  }

  // One Host and one Origin: a second one would be read by someone else.
  if (req.count("host") > 1) return Fault{400, "more than one Host header"};
  if (req.count("origin") > 1) return Fault{400, "more than one Origin header"};
  std::size_t lengths = req.count("content-length");
  // Two equal lengths are refused as well. The length alone tells where the next request starts,
  // so it must leave no doubt.
  if (lengths > 1) return Fault{400, "more than one Content-Length header"};
  std::size_t codings = req.count("transfer-encoding");
  if (codings > 0) {
    if (lengths > 0) return Fault{400, "Content-Length and Transfer-Encoding together"};
    if (codings > 1 || lower(req.header("transfer-encoding")) != "chunked") {
      return Fault{501, "only the chunked transfer coding is understood"};
    }
    head.framing = Framing::chunked;
  } else if (lengths == 1) {
    std::string value = req.header("content-length");
    // At most 15 digits always fit in 64 bits, so stoull below can neither overflow nor throw.
    // Signs and blanks fail the digit test.
    if (value.empty() || value.size() > 15 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Fault{400, "bad Content-Length"};
    }
    head.length = std::stoull(value);
    head.framing = head.length > 0 ? Framing::length : Framing::none;
  }
  std::string connection = lower(req.header("connection"));
  // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless told to stay open.
  head.keep_alive = version == "HTTP/1.1" ? connection.find("close") == std::string::npos
                                          : connection.find("keep-alive") != std::string::npos;
  return std::nullopt;
}

// A stream has no length in advance and is sent in chunks; other answers state theirs. A HEAD
// answer states one only when a body was built, since a length of 0 could contradict what GET
// would send.
std::string answer_head(const Request& req, const Response& res, std::size_t length, bool keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason(res.status));
  if (!res.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", res.content_type);
  for (const auto& h : res.headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
  if (res.stream) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (req.method != "HEAD" || length > 0) {
    out += fmt::format("Content-Length: {}\r\n", length);
  }
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

}  // namespace

std::size_t Request::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return h.name == name; }));
}

// Gives the first match, and "" both for a missing header and an empty one; count tells them
// apart. Ask in lower case.
std::string Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return "";
}

// Cuts at "&" and "=" before decoding, so "a=1&b=x%26y" gives "x&y" for b. The first match wins,
// and a name without "=" gives "", as a missing one does.
std::string Request::param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
    }
  }
  return "";
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
  }
  // Clients go by the number, so a status not listed needs no phrase of its own.
  return "Status";
}

// The state shared by the head thread and the workers. A connection sits in exactly one place: the
// head thread's own waiting list, heads, a worker's hands, or given_back.
struct Server::Impl {
  Routes routes;
  std::size_t worker_count;
  socket_t listener = kNoSocket;
  socket_t wake_read = kNoSocket;   // the head thread polls it too, so that
  socket_t wake_write = kNoSocket;  // a connection given back is seen at once
  std::atomic<bool> stopping{false};
  // Requests being answered now. A stream leaves the count while it runs.
  std::atomic<int> busy{0};
  std::thread head_thread;
  std::vector<std::thread> workers;
#ifdef _WIN32
  bool wsa = false;
#endif

  std::mutex mutex;  // guards the two hand-overs below
  std::condition_variable work_ready;
  std::deque<Connection> heads;        // complete heads for the workers
  std::vector<Connection> given_back;  // from the workers, for the next head or the drain

  // The connection is queued before the byte is sent, so the head thread finds it when the byte
  // wakes its poll. The byte's value means nothing.
  void hand_back(Connection c) {
    {
      std::lock_guard lock(mutex);
      given_back.push_back(std::move(c));
    }
    char byte = 1;
    transmit(wake_write, &byte, 1);
  }

  // Closing a socket with unread input can reset it and cost the client the answer. So only the
  // sending side is shut, and the head thread reads and drops the rest until the client ends or a
  // drain limit is reached.
  void close_after_refusal(Connection c) {
    shut_send(c.socket);
    c.draining = true;
    c.buffer.clear();
    c.deadline = Clock::now() + kDrainTime;
    hand_back(std::move(c));
  }

  void head_loop();
  void worker_loop();
  void serve(Connection c);
  // Reads more of the body into the buffer; false at the end, an error or the deadline.
  bool read_more(Connection& c, Clock::time_point deadline);
  // Holds the worker for as long as the stream lasts, and closes the socket itself.
  void stream(Connection& c, const Request& req, Response& res);
};

Server::Server(Routes routes, std::size_t workers) : impl_(std::make_unique<Impl>()) {
  impl_->routes = std::move(routes);
  impl_->worker_count = workers;
#ifdef _WIN32
  WSADATA data;
  // Winsock must be up before bind makes the first socket. The result is kept so that only a
  // successful start is matched by a cleanup.
  impl_->wsa = WSAStartup(MAKEWORD(2, 2), &data) == 0;
#endif
}

Server::~Server() {
  // Joins the threads first, since they still poll and write to the sockets closed below.
  stop();
  for (socket_t s : {impl_->listener, impl_->wake_read, impl_->wake_write}) {
    if (s != kNoSocket) close_socket(s);
  }
#ifdef _WIN32
  if (impl_->wsa) WSACleanup();
#endif
}

// Opens the listener and the wake pair, and returns the port really in use. Call it once, before
// start. On failure the member sockets stay as they are until the destructor closes them.
std::expected<int, std::string> Server::bind(int port) {
  auto& i = *impl_;
  i.listener = new_socket();
  if (i.listener == kNoSocket) return std::unexpected("cannot make a socket");
#ifndef _WIN32
  // A fixed port can be taken again at once after the last run.
  int yes = 1;
  ::setsockopt(i.listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  sockaddr_in address = loopback(port);
  if (::bind(i.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(i.listener, SOMAXCONN) != 0) {
    return std::unexpected(port == 0 ? "cannot listen on 127.0.0.1"
                                     : fmt::format("cannot listen on 127.0.0.1:{}", port));
  }
  // With port 0 this is the only way to learn which port the system chose.
  socklen_t size = sizeof address;
  ::getsockname(i.listener, reinterpret_cast<sockaddr*>(&address), &size);
  // The head thread accepts until nothing is left; on a blocking listener the last accept would
  // hang it.
  set_nonblocking(i.listener);

  // The wake pair: a connection to a listener of its own on loopback, which
  // every system's poll takes.
  socket_t pair_listener = new_socket();
  sockaddr_in pair_address = loopback(0);
  socklen_t pair_size = sizeof pair_address;
  bool paired = pair_listener != kNoSocket &&
                ::bind(pair_listener, reinterpret_cast<sockaddr*>(&pair_address), sizeof pair_address) == 0 &&
                ::listen(pair_listener, 1) == 0 &&
                ::getsockname(pair_listener, reinterpret_cast<sockaddr*>(&pair_address), &pair_size) == 0;
  if (paired) {
    i.wake_write = new_socket();
    paired = i.wake_write != kNoSocket;
    if (paired) {
      // A non-blocking connect may still be under way here; the accept below completes the pair.
      int r = ::connect(i.wake_write, reinterpret_cast<sockaddr*>(&pair_address), sizeof pair_address);
      paired = r == 0 || would_block() ||
#ifdef _WIN32
               WSAGetLastError() == WSAEINPROGRESS;
#else
               errno == EINPROGRESS;
#endif
    }
    // Only our own connection: another local program may have come first.
    sockaddr_in own{};
    socklen_t own_size = sizeof own;
    paired = paired && ::getsockname(i.wake_write, reinterpret_cast<sockaddr*>(&own), &own_size) == 0;
    auto until = Clock::now() + std::chrono::seconds(5);
    while (paired && i.wake_read == kNoSocket && wait_for(pair_listener, POLLIN, until)) {
      sockaddr_in peer{};
      socket_t s = accept_socket(pair_listener, &peer);
      if (s == kNoSocket) break;
      // The accepted peer must have the address and port that our connecting end has. Others are
      // closed and the wait goes on, for at most five seconds.
      if (peer.sin_port == own.sin_port && peer.sin_addr.s_addr == own.sin_addr.s_addr) {
        i.wake_read = s;
      } else {
        close_socket(s);
      }
    }
    paired = paired && i.wake_read != kNoSocket;
  }
  // The pair stays connected without its listener.
  if (pair_listener != kNoSocket) close_socket(pair_listener);
  if (!paired) return std::unexpected("cannot make the server's wake socket");
  return static_cast<int>(ntohs(address.sin_port));
}

// The threads hold a reference to the Impl, which outlives them because the destructor stops the
// server first. Each open stream occupies one worker, so the worker count also limits the streams.
void Server::start() {
  auto& i = *impl_;
  i.head_thread = std::thread([&i] { i.head_loop(); });
  for (std::size_t n = 0; n < i.worker_count; ++n) i.workers.emplace_back([&i] { i.worker_loop(); });
}

void Server::stop() {
  auto& i = *impl_;
  // A second call returns at once, even while the first is still joining. Do not call this from a
  // route's handler: a worker cannot join itself.
  if (i.stopping.exchange(true)) return;
  {
    // The flag is set before the lock is taken. A worker that has just found nothing to do holds
    // the mutex until it really sleeps, so it cannot miss this notice.
    std::lock_guard lock(i.mutex);
    i.work_ready.notify_all();
  }
  // Wakes the head thread now instead of at its next timeout.
  if (i.wake_write != kNoSocket) {
    char byte = 1;
    transmit(i.wake_write, &byte, 1);
  }
  if (i.head_thread.joinable()) i.head_thread.join();
  for (auto& w : i.workers) {
    if (w.joinable()) w.join();
  }
  // With the threads gone, these are the connections nobody picked up. The head thread has closed
  // its own waiting ones.
  std::lock_guard lock(i.mutex);
  for (auto& c : i.heads) close_socket(c.socket);
  for (auto& c : i.given_back) close_socket(c.socket);
  i.heads.clear();
  i.given_back.clear();
}

int Server::answering() const { return impl_->busy.load(); }

// Each pass takes back connections from the workers, polls, reads at most one piece from each
// waiting connection, drops those past their deadline, and then accepts new ones. The waiting list
// belongs to this thread alone and needs no lock.
void Server::Impl::head_loop() {
  std::vector<Connection> waiting;
  std::vector<pollfd> polled;
  auto dispatch = [this](Connection c) {
    std::lock_guard lock(mutex);
    heads.push_back(std::move(c));
    work_ready.notify_one();
  };
  // A head is complete, too large, or not there yet (false).
  auto settle = [&](Connection& c) {
    if (c.draining) return false;
    auto end = c.buffer.find("\r\n\r\n");
    if (end != std::string::npos && end <= kMaxHeadBytes) {
      dispatch(std::move(c));
      return true;
    }
    // With no end found in kMaxHeadBytes + 4 bytes or more, an end could only start past the
    // limit. With three bytes beyond the limit, one starting exactly at it might still lack its
    // last byte.
    if (end != std::string::npos || c.buffer.size() > kMaxHeadBytes + 3) {
      Request none;
      Response res;
      res.set(431, "the request head is too large", "text/plain");
      std::string text = answer_head(none, res, res.body.size(), false) + res.body;
      // One try only: waiting here for a slow client would hold up every other connection.
      transmit(c.socket, text.data(), text.size());
      shut_send(c.socket);
      c.draining = true;
      c.buffer.clear();
      c.deadline = Clock::now() + kDrainTime;
    }
    return false;
  };
  char piece[kReadPiece];
  while (!stopping) {
    {
      std::vector<Connection> back;
      {
        std::lock_guard lock(mutex);
        back.swap(given_back);
      }
      for (auto& c : back) {
        // A kept connection gets fresh time for its next head, while a draining one keeps its
        // deadline. Settling at once matters because the next request may already be in the
        // buffer, where poll would not announce it.
        if (!c.draining) c.deadline = Clock::now() + kHeadDeadline;
        if (!settle(c)) waiting.push_back(std::move(c));
      }
    }
    polled.clear();
    // The order is relied on below: 0 is the wake socket, 1 the listener, and waiting[n] is
    // polled[n + 2].
    polled.push_back(pollfd{wake_read, POLLIN, 0});
    polled.push_back(pollfd{listener, POLLIN, 0});
    auto next = Clock::now() + std::chrono::seconds(1);
    for (auto& c : waiting) {
      polled.push_back(pollfd{c.socket, POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    int ready = poll_sockets(polled.data(), polled.size(), ms_until(next));
    if (stopping) break;
    if (ready < 0 && !would_block()) continue;
    if (polled[0].revents & POLLIN) {
      // Emptied, or poll would return at once forever. No hand-over is lost, since given_back is
      // looked at again at the top of the next pass.
      while (receive(wake_read, piece, sizeof piece) > 0) {
      }
    }
    // Kept by position: the new ones go in after this pass.
    std::vector<Connection> kept;
    auto now = Clock::now();
    for (std::size_t n = 0; n < waiting.size(); ++n) {
      Connection& c = waiting[n];
      short revents = polled[n + 2].revents;
      bool gone = false;
      // Hang-ups and errors are read too, because the read tells whether data, an end or a failure
      // is there.
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        long got = receive(c.socket, piece, sizeof piece);
        if (got > 0) {
          if (c.draining) {
            c.drained += static_cast<std::size_t>(got);
            gone = c.drained > kDrainBytes;
          } else {
            c.buffer.append(piece, static_cast<std::size_t>(got));
            // The connection now belongs to a worker, so it is neither kept nor closed here.
            if (settle(c)) continue;
          }
        } else {
          gone = got == 0 || !would_block();
        }
      } else if (revents & POLLNVAL) {
        gone = true;
      }
      // The deadline is not moved by arriving bytes, so sending a head byte by byte gains no time.
      if (!gone && now >= c.deadline) gone = true;
      if (gone) {
        close_socket(c.socket);
      } else {
        kept.push_back(std::move(c));
      }
    }
    waiting.swap(kept);
    // Accepted only after the pass, because the positions in polled must match waiting while it
    // runs.
    if (polled[1].revents & POLLIN) {
      for (;;) {
        socket_t s = accept_socket(listener);
        if (s == kNoSocket) break;
        no_delay(s);
        // Only waiting connections count towards this limit, not those in a worker's hands.
        if (waiting.size() >= kMaxConnections) {
          // The one that has waited longest makes way.
          auto oldest = std::min_element(waiting.begin(), waiting.end(), [](const Connection& a, const Connection& b) {
            return a.deadline < b.deadline;
          });
          close_socket(oldest->socket);
          waiting.erase(oldest);
        }
        Connection c;
        c.socket = s;
        c.deadline = Clock::now() + kHeadDeadline;
        waiting.push_back(std::move(c));
      }
    }
  }
  for (auto& c : waiting) close_socket(c.socket);
}

void Server::Impl::worker_loop() {
  for (;;) {
    Connection c;
    {
      std::unique_lock lock(mutex);
      work_ready.wait(lock, [this] { return stopping || !heads.empty(); });
      // Stopping comes before queued work; stop closes what is left in the queue.
      if (stopping) return;
      c = std::move(heads.front());
      heads.pop_front();
    }
    serve(std::move(c));
  }
}

// Tries the read first and waits only when nothing is there. The wait's result is not needed, as
// the loop reads and checks the deadline again.
bool Server::Impl::read_more(Connection& c, Clock::time_point deadline) {
  char piece[kReadPiece];
  for (;;) {
    if (stopping) return false;
    long got = receive(c.socket, piece, sizeof piece);
    if (got > 0) {
      c.buffer.append(piece, static_cast<std::size_t>(got));
      return true;
    }
    if (got == 0 || !would_block()) return false;
    // In short steps, so that stopping the server does not wait for a slow body.
    auto now = Clock::now();
    if (now >= deadline) return false;
    wait_for(c.socket, POLLIN, std::min(deadline, now + std::chrono::milliseconds(250)));
  }
}

// Takes one request from head to answer. It needs a complete head in the buffer, which settle has
// made sure of. On every way out the connection is closed, streamed to its end or handed back.
void Server::Impl::serve(Connection c) {
  ++busy;
  // Lowers the count on each return, the early ones included.
  struct Less {
    std::atomic<int>& n;
    ~Less() { --n; }
  } less{busy};

  auto end = c.buffer.find("\r\n\r\n");
  Request req;
  Response res;
  Head head;
  auto fault = parse_head(std::string_view(c.buffer).substr(0, end), req, head);
  // From here on the buffer starts with the body, or with the next request when there is none.
  c.buffer.erase(0, end + 4);
  bool keep = head.keep_alive;
  bool refused = false;  // the connection closes with what it still sends unread
  // One deadline for the whole body, not for each read.
  auto deadline = Clock::now() + kBodyDeadline;
  std::optional<Admit> limit;
  if (fault) {
    res.set(fault->status, std::string(fault->text), "text/plain");
    refused = true;
  } else {
    // The check sees the head only. Giving no limit means that it has put its answer in res; the
    // connection can then stay open only if no body follows, as unread body bytes would be taken
    // for the next request.
    limit = routes.check(req, res);
    // Refused on its head: the body, if any, is never read.
    if (!limit) refused = head.framing != Framing::none;
  }
  // Answered by a fault or the check; otherwise the body comes next.
  bool answered = fault || !limit;
  if (!answered) {
    // Judged by the stated length, before more of the body is read.
    if (head.framing == Framing::length && head.length > limit->max_body) {
      res.set(413, std::string(limit->too_large), "text/plain");
      refused = true;
    } else if (head.framing == Framing::length) {
      while (c.buffer.size() < head.length) {
        // Closed without an answer: the client ended, failed or ran out of time, or the server is
        // stopping.
        if (!read_more(c, deadline)) return close_socket(c.socket);
      }
      req.body = c.buffer.substr(0, head.length);
      // What remains belongs to the next request and stays in the buffer.
      c.buffer.erase(0, head.length);
    } else if (head.framing == Framing::chunked) {
      // size [; extensions] CRLF data CRLF ... 0 CRLF [trailers] CRLF
      auto line = [&](std::string& out) {
        // Gives 1 with a line taken off the buffer, -1 when no line end comes within the limit,
        // and 0 when no more can be read.
        for (;;) {
          auto eol = c.buffer.find("\r\n");
          if (eol != std::string::npos) {
            out = c.buffer.substr(0, eol);
            c.buffer.erase(0, eol + 2);
            return 1;
          }
          if (c.buffer.size() > kMaxChunkLine) return -1;
          if (!read_more(c, deadline)) return 0;
        }
      };
      std::string text;
      for (;;) {
        int got = line(text);
        if (got == 0) return close_socket(c.socket);
        std::string_view size_text = std::string_view(text).substr(0, text.find(';'));
        std::uint64_t size = 0;
        // "1a;x=y" gives "1a", which is 1 * 16 + 10 = 26. At most 15 hex digits stay below 2^60,
        // so neither the size nor size + 2 below can overflow.
        bool ok = got > 0 && !size_text.empty() && size_text.size() <= 15;
        for (char ch : size_text) {
          int d = hex_digit(ch);
          ok = ok && d >= 0;
          size = size * 16 + static_cast<std::uint64_t>(std::max(d, 0));
        }
        if (!ok) {
          res.set(400, "bad chunk", "text/plain");
          refused = true;
          break;
        }
        // Each chunk has passed this test, so the body never exceeds the limit and the subtraction
        // cannot wrap. With a limit of 100 and 90 bytes read, a chunk of 10 passes and one of 11
        // is refused.
        if (size > limit->max_body - req.body.size()) {
          res.set(413, std::string(limit->too_large), "text/plain");
          refused = true;
          break;
        }
        if (size == 0) {
          std::size_t trailers = 0;
          // Trailer lines are read only to reach the empty line that ends the body; their content
          // is dropped.
          while ((got = line(text)) > 0 && !text.empty()) {
            trailers += text.size();
            if (trailers > kMaxTrailerBytes) break;
          }
          if (got <= 0 || trailers > kMaxTrailerBytes) {
            if (got == 0) return close_socket(c.socket);
            res.set(400, "bad chunk", "text/plain");
            refused = true;
          }
          break;
        }
        // The two extra bytes are the CRLF that must close the chunk's data.
        while (c.buffer.size() < size + 2) {
          if (!read_more(c, deadline)) return close_socket(c.socket);
        }
        if (c.buffer.compare(size, 2, "\r\n") != 0) {
          res.set(400, "bad chunk", "text/plain");
          refused = true;
          break;
        }
        req.body.append(c.buffer, 0, size);
        c.buffer.erase(0, size + 2);
      }
    }
  }
  // The route runs only when the whole body has arrived within the limit.
  if (!answered && !refused) routes.answer(req, res);
  keep = keep && !refused;

  if (res.stream) {
    stream(c, req, res);
    return;
  }
  std::string text = answer_head(req, res, res.body.size(), keep);
  bool body = req.method != "HEAD";
  bool sent;
  auto write_deadline = Clock::now() + kWriteDeadline;
  // A small body travels in one send with its head. A HEAD answer takes the other branch, which
  // sends the head alone.
  if (body && res.body.size() <= 64 * 1024) {
    text += res.body;
    sent = send_all(c.socket, text, write_deadline);
  } else {
    sent = send_all(c.socket, text, write_deadline) && (!body || send_all(c.socket, res.body, write_deadline));
  }
  // The answer may be cut in the middle, so nothing more can follow on this connection.
  if (!sent) return close_socket(c.socket);
  if (refused) return close_after_refusal(std::move(c));
  // The client sees the end of the answer, and the head thread waits for its side to close.
  if (!keep) {
    shut_send(c.socket);
    c.draining = true;
    c.buffer.clear();
    c.deadline = Clock::now() + kDrainTime;
  }
  // A kept connection takes along any bytes already read of its next request.
  hand_back(std::move(c));
}

// Runs res.stream again and again until it returns false, the sink is done, the client leaves or
// the server stops. Stopping is noticed only between the calls, so each call should return soon.
void Server::Impl::stream(Connection& c, const Request& req, Response& res) {
  struct Sink : StreamSink {
    socket_t socket;
    bool finished = false;
    void done() override { finished = true; }
    // Sends one chunk: "hello" goes out as "5", CRLF, "hello", CRLF. Do not write empty data,
    // since a chunk of size 0 marks the end of the stream.
    bool write(std::string_view data) override {
      std::string chunk = fmt::format("{:x}\r\n", data.size());
      chunk.append(data);
      chunk += "\r\n";
      return send_all(socket, chunk, Clock::now() + kWriteDeadline);
    }
  } sink;
  sink.socket = c.socket;
  // An open stream does not count as a request being answered. The count goes up again at the end
  // to balance the decrement when serve returns.
  --busy;
  bool alive = send_all(c.socket, answer_head(req, res, 0, false), Clock::now() + kWriteDeadline);
  char piece[kReadPiece];
  while (alive && !stopping) {
    alive = res.stream(sink) && !sink.finished;
    // The page has gone when its side reads as ended: nothing else is sent
    // on a stream, so whatever comes is dropped.
    pollfd one{};
    one.fd = c.socket;
    one.events = POLLIN;
    // A timeout of 0 only looks, so the check never delays the next piece.
    while (alive && poll_sockets(&one, 1, 0) > 0) {
      long got = receive(c.socket, piece, sizeof piece);
      if (got == 0 || (got < 0 && !would_block())) alive = false;
      if (got <= 0) break;
    }
  }
  // The last chunk, so that the page reads the stream as ended, not cut.
  if (sink.finished || stopping) send_all(c.socket, "0\r\n\r\n", Clock::now() + std::chrono::milliseconds(500));
  close_socket(c.socket);
  ++busy;
  // Called for every way the stream ended, even when the answer's head could not be sent, and only
  // after the socket is closed.
  if (res.ended) res.ended();
}

}  // namespace velmora::shell::http
