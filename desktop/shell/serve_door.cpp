/*
 * Serves the front end over loopback HTTP and carries the bridge between pages and the shell.
 * Server workers run check and then answer for a request; a call is queued for the main thread,
 * which run works through, and its result comes back as a message on the calling page's event
 * stream. Streams sit in a map under streams_mutex, each with its own lock, while tasks and the
 * exit code share loop_mutex. The order is start, open, run: requests block until open, and queued
 * calls wait until run takes them.
 */
#include "desktop/shell/serve_door.h"

#ifndef _WIN32
#include <sys/random.h>
#endif

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>
#endif

#include "desktop/base/log.h"
#include "desktop/shell/door_server.h"
#include "desktop/shell/invoke_reader.h"

namespace velmora::shell {
namespace {

// A client that falls this far behind is dropped; a send never waits.
constexpr std::size_t kMaxQueuedMessages = 4096;
// Counted for each stream on its own, like the message limit above.
constexpr std::size_t kMaxQueuedBytes = 32 * 1024 * 1024;
constexpr std::size_t kMaxStreams = 32;
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kStreamStep = std::chrono::milliseconds(250);
constexpr std::size_t kMaxTestBody = 64 * 1024;

// Gives two hex digits for each random byte, so 32 bytes make a 64-character key and 16 bytes a
// 32-character stream id.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
#ifdef _WIN32
  // The system's preferred generator; it does not fail for a valid buffer.
  BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(raw.data()), static_cast<ULONG>(bytes),
                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
#else
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop continues from what
  // it already has.
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
#endif
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

// Looks at every byte even after a mismatch, so the time taken does not tell where the first
// difference lies. Only a wrong length returns early.
bool same_key(std::string_view given, std::string_view key) {
  if (given.size() != key.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
  return diff == 0;
}

// One page's outgoing messages, shared by the threads that push and the worker that writes them
// out. The mutex guards queue, queued_bytes and closed; once closed is set, nothing more is
// queued.
struct Stream {
  std::string id;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  bool closed = false;

  void push(std::string message) {
    std::lock_guard lock(mutex);
    if (closed) return;
    // With 4096 messages waiting, the next push closes the stream and empties the queue instead of
    // growing it. The worker sees closed at its next step and ends the connection, so the page
    // does not get a sequence with a gap.
    if (queue.size() >= kMaxQueuedMessages || queued_bytes + message.size() > kMaxQueuedBytes) {
      closed = true;
      queue.clear();
      queued_bytes = 0;
    } else {
      queued_bytes += message.size();
      queue.push_back(std::move(message));
    }
    wake.notify_all();
  }
};

// Server-Sent Events framing: one "data:" line per line of the message.
std::string sse_frame(std::string_view message) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    // A message with the lines a and b becomes "data: a" and "data: b"; an empty message still
    // gives one empty data line.
    auto end = message.find('\n', start);
    out += "data: ";
    out += message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The blank line is what makes the browser deliver the event.
  out += '\n';
  return out;
}

void forbid(http::Response& res) { res.set(403, "forbidden", "text/plain"); }

void not_found(http::Response& res) { res.status = 404; }

}  // namespace

// State shared by the server's workers and the main thread. Where streams_mutex and a stream's own
// mutex are held together, streams_mutex is taken first.
struct ServeDoor::Impl {
  Shell& shell;
  const main::Context& context;
  AssetCache front_end{*context.front_end};
  AssetCache shell_files{*context.shell_files};
  std::unique_ptr<http::Server> server;
  std::string key = random_hex(32);
  int port = 0;
  // Compared as whole strings with the request's headers, port included.
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"

  std::mutex open_mutex;
  std::condition_variable open_wake;
  bool opened = false;

  std::mutex streams_mutex;
  std::map<std::string, std::shared_ptr<Stream>> streams;
  std::atomic<bool> stopping{false};

  std::function<void()> page_hook;  // set before the door opens
  // When the last page's event stream ended, or the door opened (under
  // streams_mutex).
  std::chrono::steady_clock::time_point last_stream_left = std::chrono::steady_clock::now();

  std::mutex loop_mutex;
  std::condition_variable loop_wake;
  std::deque<std::function<void()>> tasks;
  // Set by quit; run leaves its loop once this has a value and no task is left.
  std::optional<int> exit_code;

  Impl(Shell& s, const main::Context& c) : shell(s), context(c) {}

  void wait_until_open() {
    std::unique_lock lock(open_mutex);
    open_wake.wait(lock, [this] { return opened; });
  }

  // The event-stream slots: one taken for each open stream, given back as
  // soon as its connection ends.
  std::shared_ptr<Stream> take_stream_slot() {
    auto stream = std::make_shared<Stream>();
    stream->id = random_hex(16);
    std::lock_guard lock(streams_mutex);
    // The count and the insertion happen under one lock, so two pages arriving together cannot
    // both take the last slot.
    if (streams.size() >= kMaxStreams) return nullptr;
    streams[stream->id] = stream;
    return stream;
  }

  void free_stream_slot(const std::shared_ptr<Stream>& stream) {
    {
      // This lock is released before streams_mutex is taken. Holding both here would reverse the
      // order run uses and could deadlock.
      std::lock_guard lock(stream->mutex);
      stream->closed = true;
    }
    std::lock_guard lock(streams_mutex);
    streams.erase(stream->id);
    last_stream_left = std::chrono::steady_clock::now();
  }

  std::shared_ptr<Stream> find_stream(const std::string& id) {
    std::lock_guard lock(streams_mutex);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // Runs `work` on the main thread and waits for its answer.
  template <class T>
  T on_main(std::function<T()> work) {
    // The promise is shared because std::function needs a copyable callable and a promise can only
    // be moved. The caller blocks until run reaches the task, so calling this on the main thread
    // would wait for itself.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post([promise, work = std::move(work)] { promise->set_value(work()); });
    return future.get();
  }

  void post(std::function<void()> task) {
    std::lock_guard lock(loop_mutex);
    tasks.push_back(std::move(task));
    loop_wake.notify_one();
  }

  bool key_header_ok(const http::Request& req) { return same_key(req.header("x-velmora-key"), key); }

  std::optional<http::Admit> check(const http::Request& req, http::Response& res);
  void answer(http::Request& req, http::Response& res);
  void send_file(http::Response& res, const std::optional<AssetCache::File>& file);
  void events(http::Response& res);
  void invoke(const http::Request& req, http::Response& res);
  void test_route(const http::Request& req, http::Response& res);
};

// Every request waits for the set-up step, then its head alone decides
// whether it is taken: Host and Origin (so a page of another site, or one
// reached by a rebound DNS name, gets nothing), the key, and how much body
// it may carry. No body byte is read before.
std::optional<http::Admit> ServeDoor::Impl::check(const http::Request& req, http::Response& res) {
  wait_until_open();
  bool host_ok = req.header("host") == host;
  // A missing Origin passes, since browsers leave it out of ordinary same-origin GET requests; one
  // that is present must match exactly.
  bool origin_ok = !req.has("origin") || req.header("origin") == origin;
  if (!host_ok || !origin_ok) {
    forbid(res);
    return std::nullopt;
  }
  bool get = req.method == "GET" || req.method == "HEAD";
  if (req.method == "POST" && req.path == "/__shell/invoke") {
    if (!key_header_ok(req)) {
      forbid(res);
      return std::nullopt;
    }
    return http::Admit{kMaxCallBytes, kCallTooLarge};
  }
  // Outside test runs this branch is skipped and a test path ends in the 404 below.
  if (req.method == "POST" && req.path.starts_with("/__test/") && shell.test()) {
    if (!key_header_ok(req)) {
      forbid(res);
      return std::nullopt;
    }
    return http::Admit{kMaxTestBody, "the body is too large"};
  }
  if (get && req.path == "/__shell/events" && !same_key(req.param("k"), key)) {
    // EventSource sends no headers of its own, so its key rides in the query.
    forbid(res);
    return std::nullopt;
  }
  // What is left must be a GET or HEAD for the bridge script, the event stream or a front-end
  // path. Other names under /__shell/ are answered 404 here, so they do not reach the front end's
  // lookup.
  if (!get || req.path.starts_with("/__test/") ||
      (req.path.starts_with("/__shell/") && req.path != kBridgePath && req.path != "/__shell/events")) {
    not_found(res);
    return std::nullopt;
  }
  return http::Admit{0, "the body is too large"};
}

// Relies on check having settled method, key and body size, and picks the handler by path alone.
void ServeDoor::Impl::answer(http::Request& req, http::Response& res) {
  if (req.path == "/__shell/invoke") return invoke(req, res);
  if (req.path.starts_with("/__test/")) return test_route(req, res);
  if (req.path == "/__shell/events") return events(res);
  bool brotli = accepts_brotli(req.header("accept-encoding"));
  if (req.path == kBridgePath) return send_file(res, shell_files.exact("/bridge.js", brotli));
  send_file(res, front_end.front_end(req.path, brotli));
}

void ServeDoor::Impl::send_file(http::Response& res, const std::optional<AssetCache::File>& file) {
  if (!file) {
    res.status = 500;
    return;
  }
  res.set(200, std::string(file->body), std::string(file->content_type));
  // The policy goes on HTML, where a browser applies it to the page and what the page loads.
  if (file->html) {
    res.add("Content-Security-Policy", std::string(context.content_security_policy));
  } else {
    // The same path comes packed or not, by what the request takes.
    res.add("Vary", "Accept-Encoding");
    if (file->brotli) res.add("Content-Encoding", "br");
  }
}

void ServeDoor::Impl::events(http::Response& res) {
  auto stream = take_stream_slot();
  if (!stream) {
    res.set(503, "too many pages are open", "text/plain");
    return;
  }
  // Queued before the stream starts, so hello is the first message unless a broadcast slips in
  // after the slot was taken. The page sends this id back as the client of each call, which is how
  // invoke finds the stream.
  stream->push(fmt::format(R"({{"type":"hello","client":"{}"}})", stream->id));
  if (page_hook) post(page_hook);
  res.content_type = "text/event-stream";
  res.add("Cache-Control", "no-store");
  auto keep_alive_at = std::chrono::steady_clock::now() + kKeepAlive;
  // Called repeatedly by the server, one step at a time. The lambda holds the stream by
  // shared_ptr, and it is mutable because it moves keep_alive_at forward between steps.
  res.stream = [this, stream, keep_alive_at](http::StreamSink& sink) mutable {
    std::deque<std::string> batch;
    {
      std::unique_lock lock(stream->mutex);
      // Short waits: between them the server looks whether the page has gone.
      stream->wake.wait_for(lock, kStreamStep, [&] { return !stream->queue.empty() || stream->closed || stopping; });
      if (stream->closed) return false;
      // Taking the whole queue at once lets the writes below run without the lock, so a slow page
      // does not hold up a push.
      batch.swap(stream->queue);
      stream->queued_bytes = 0;
    }
    if (batch.empty()) {
      // Reached only with an empty batch, so messages queued before the stop are written first.
      if (stopping) {
        sink.done();
        return true;
      }
      auto now = std::chrono::steady_clock::now();
      // With 250 ms steps and a 15 s interval, about sixty idle steps pass between two comments. A
      // line starting with a colon is ignored by EventSource but keeps bytes moving.
      if (now < keep_alive_at) return true;
      keep_alive_at = now + kKeepAlive;
      return sink.write(":\n\n");
    }
    for (const auto& message : batch) {
      if (!sink.write(sse_frame(message))) return false;
    }
    return true;
  };
  // Gives the slot back and restarts the time that no_page_since reports.
  res.ended = [this, stream] { free_stream_slot(stream); };
}

// The HTTP reply is just an empty 202; the call's result travels on the event stream. The stream
// is looked up before anything is posted, so a call whose answer has nowhere to go is refused with
// 409 and does not run.
void ServeDoor::Impl::invoke(const http::Request& req, http::Response& res) {
  auto call = read_invoke(req.body);
  if (!call) {
    res.set(400, call.error(), "text/plain");
    return;
  }
  auto stream = find_stream(call->client);
  if (!stream) {
    res.set(409, "no event stream takes this call's answer", "text/plain");
    return;
  }
  // A command may outlast its page. The weak pointer lets the stream be freed meanwhile, and a
  // late answer is then dropped.
  std::weak_ptr<Stream> weak = stream;
  commands::Reply reply([weak, id = call->id](bool ok, std::string json) {
    if (auto s = weak.lock()) s->push(result_message(id, ok, json));
  });
  // A refusal found while reading the call is sent as a failed result with the call's id, so the
  // page's pending call is settled like any other.
  if (call->refusal) {
    reply.fail(*call->refusal);
  } else {
    post([this, cmd = std::move(call->cmd), payload = std::move(call->payload), reply]() mutable {
      shell.handle_call(std::move(cmd), std::move(payload), std::move(reply));
    });
  }
  res.set(202, "", "text/plain");
}

// Only test runs (--test): what a window would report and what a person
// would answer.
void ServeDoor::Impl::test_route(const http::Request& req, http::Response& res) {
  // Parsing without exceptions gives a discarded value for bad JSON. That value is not an object,
  // so the is_object checks below cover it too.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (req.path == "/__test/close") {
    // The shell is asked on the main thread, and this worker waits so that the reply can tell
    // whether the window was kept.
    bool kept = on_main<bool>([this] {
      bool keep = shell.close_requested();
      // The only window closing ends the application.
      if (!keep) shell.exit(0);
      return keep;
    });
    res.set(200, kept ? R"({"kept":true})" : R"({"kept":false})", "application/json");
  } else if (req.path == "/__test/drag") {
    std::string event = body.is_object() && body.value("event", nlohmann::json()).is_string()
                            ? body["event"].get<std::string>()
                            : "";
    std::vector<std::string> paths;
    if (body.is_object() && body.contains("paths") && body["paths"].is_array()) {
      for (const auto& p : body["paths"]) {
        if (p.is_string()) paths.push_back(p.get<std::string>());
      }
    }
    if (event != "drag-enter" && event != "drop" && event != "drag-leave") {
      res.set(400, "event must be drag-enter, drop or drag-leave", "text/plain");
      return;
    }
    on_main<bool>([this, event, paths] {
      shell.drag_event(event, paths);
      // on_main needs a value to hand back; the wait means the event has been handled before the
      // reply is sent.
      return true;
    });
    res.set(200, R"({"ok":true})", "application/json");
  } else if (req.path == "/__test/dialog") {
    if (!body.is_object() || !body.contains("answer")) {
      res.set(400, "the body needs an answer", "text/plain");
      return;
    }
    shell.test_dialogs().push(body["answer"]);
    res.set(200, fmt::format(R"({{"queued":{}}})", shell.test_dialogs().size()), "application/json");
  } else {
    not_found(res);
  }
}

ServeDoor::ServeDoor(Shell& shell, const main::Context& context) : impl_(std::make_unique<Impl>(shell, context)) {}

// A door that was not started has no server to stop. Setting stopping first lets open streams
// finish at their next step.
ServeDoor::~ServeDoor() {
  if (impl_->server) {
    impl_->stopping = true;
    impl_->server->stop();
  }
}

std::expected<void, std::string> ServeDoor::start(int port) {
  auto& i = *impl_;
  http::Routes routes{[&i](const http::Request& req, http::Response& res) { return i.check(req, res); },
                      [&i](http::Request& req, http::Response& res) { i.answer(req, res); }};
  // Streams hold a worker each while open; the rest answer everything else.
  i.server = std::make_unique<http::Server>(std::move(routes), kMaxStreams + 16);
  auto bound = i.server->bind(port);
  if (!bound) return std::unexpected(bound.error());
  // With port 0 the system picks the port, so host and origin can be built only after bind. They
  // are set before the server starts because check reads them on worker threads without a lock.
  i.port = *bound;
  i.host = fmt::format("127.0.0.1:{}", i.port);
  i.origin = "http://" + i.host;
  i.server->start();
  return {};
}

// The key sits in the fragment, which a browser does not send in its requests; the page has to
// read it there and pass it on.
std::string ServeDoor::url() const { return fmt::format("http://127.0.0.1:{}/#k={}", impl_->port, impl_->key); }

void ServeDoor::open() {
  {
    // Restarts the clock, so the time spent in set-up does not count as time without a page.
    std::lock_guard lock(impl_->streams_mutex);
    impl_->last_stream_left = std::chrono::steady_clock::now();
  }
  std::lock_guard lock(impl_->open_mutex);
  impl_->opened = true;
  impl_->open_wake.notify_all();
}

// Runs tasks one by one on the calling thread, then closes down in stages: wait up to a second for
// answers to drain, up to another for streams to end, then stop the server.
int ServeDoor::run() {
  auto& i = *impl_;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(i.loop_mutex);
      i.loop_wake.wait(lock, [&] { return !i.tasks.empty() || i.exit_code; });
      // Tasks come before the exit code: if quit is called with three tasks queued, all three
      // still run. The lock is released before a task runs, so the task itself may call post or
      // quit.
      if (i.tasks.empty()) break;
      task = std::move(i.tasks.front());
      i.tasks.pop_front();
    }
    task();
  }
  // Let the last answers (app_exit's own among them) reach the pages.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    // Both conditions must hold in the same pass: no request being answered and no stream with
    // queued messages.
    bool empty = i.server->answering() <= 0;
    {
      std::lock_guard lock(i.streams_mutex);
      for (auto& [id, s] : i.streams) {
        std::lock_guard slock(s->mutex);
        empty = empty && s->queue.empty();
      }
    }
    if (empty) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  i.stopping = true;
  {
    std::lock_guard lock(i.streams_mutex);
    // Wakes the waiting workers at once instead of letting them sit out their 250 ms step.
    for (auto& [id, s] : i.streams) s->wake.notify_all();
  }
  // Each stream ends with its last chunk before the server stops: a stream
  // cut off reads as a failure in the browser, which may then drop the last
  // answers it had already received.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(i.streams_mutex);
      // The map empties as each connection's ended callback frees its slot.
      if (i.streams.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  i.server->stop();
  return *i.exit_code;
}

void ServeDoor::on_page(std::function<void()> hook) { impl_->page_hook = std::move(hook); }

// Callers can measure how long the door has been without a page by subtracting this from the
// steady clock's present time.
std::optional<std::chrono::steady_clock::time_point> ServeDoor::no_page_since() const {
  std::lock_guard lock(impl_->streams_mutex);
  if (!impl_->streams.empty()) return std::nullopt;
  return impl_->last_stream_left;
}

void ServeDoor::post(std::function<void()> task) { impl_->post(std::move(task)); }

std::expected<void, std::string> ServeDoor::broadcast(const std::string& message) {
  // Copies the pointers so that pushing happens outside streams_mutex; a stream that ends
  // meanwhile stays alive through its copy and ignores the message. With no page open this still
  // succeeds.
  std::vector<std::shared_ptr<Stream>> targets;
  {
    std::lock_guard lock(impl_->streams_mutex);
    for (auto& [id, s] : impl_->streams) targets.push_back(s);
  }
  for (auto& s : targets) s->push(message);
  return {};
}

void ServeDoor::quit(int code) {
  std::lock_guard lock(impl_->loop_mutex);
  // The first code stands: quit(3) followed by quit(0) makes run return 3.
  if (!impl_->exit_code) impl_->exit_code = code;
  impl_->loop_wake.notify_one();
}

}  // namespace velmora::shell
