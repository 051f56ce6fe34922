// The browser door's HTTP/1.1 server. One thread waits for the heads of all
// connections at once, each within a deadline, so a slow or idle connection
// holds no worker; workers take complete heads only. A request is checked on
// its head before any body byte is read, and a head HTTP/1.1 does not allow
// (a repeated Host, Origin or Content-Length, a bad length, an unknown
// transfer coding) is answered at once and the connection closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell::http {

struct Header {
  std::string name;  // lower-cased in a request, as written in an answer
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target up to "?", percent-decoded
  std::string query;   // after "?", as sent
  std::vector<Header> headers;
  std::string body;

  std::size_t count(std::string_view name) const;
  // The first value of a header (name in lower case), or "".
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const { return count(name) > 0; }
  // A decoded query parameter, or "".
  std::string param(std::string_view name) const;
};

// What an event stream writes to; every write is one chunk.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool write(std::string_view data) = 0;
  // Ends the stream with its last chunk.
  virtual void done() = 0;
};

struct Response {
  int status = 200;
  std::string content_type;  // none when empty
  std::string body;
  std::vector<Header> headers;
  // An event stream instead of a body: called again and again (each call
  // waits a little for something to send) until it returns false, the peer
  // has gone or the server stops. `ended` runs once the stream is over,
  // whatever ended it.
  std::function<bool(StreamSink&)> stream;
  std::function<void()> ended;

  void set(int code, std::string text, std::string type) {
    status = code;
    body = std::move(text);
    content_type = std::move(type);
  }
  void add(std::string name, std::string value) { headers.push_back({std::move(name), std::move(value)}); }
};

// A request taken on its head: how many body bytes it may carry, and the
// 413 answer's text for more.
struct Admit {
  std::size_t max_body = 0;
  std::string_view too_large;
};

struct Routes {
  // Sees the head before any of the body: refuses by setting `res.status`
  // (and returning nothing), or takes the request.
  std::function<std::optional<Admit>(const Request&, Response&)> check;
  std::function<void(Request&, Response&)> answer;
};

inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr auto kHeadDeadline = std::chrono::seconds(5);  // also how long an idle connection stays
inline constexpr auto kBodyDeadline = std::chrono::seconds(10);
inline constexpr auto kWriteDeadline = std::chrono::seconds(10);
inline constexpr std::size_t kMaxConnections = 512;  // waiting for a head; the oldest makes way

// The status line's reason for the codes the door uses.
std::string_view reason(int status);

class Server {
 public:
  Server(Routes routes, std::size_t workers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and returns the port.
  std::expected<int, std::string> bind(int port);
  // Starts the head thread and the workers.
  void start();
  // Ends every connection and thread; streams end with their last chunk.
  void stop();
  // Requests taken by a worker and not yet answered, streams aside.
  int answering() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::shell::http
