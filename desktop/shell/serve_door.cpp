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
#include <httplib.h>

#ifdef _WIN32
#include <bcrypt.h>
#endif

#include "desktop/shell/invoke_reader.h"
#include "desktop/shell/log.h"

namespace velmora::shell {
namespace {

// A client that falls this far behind is dropped; a send never waits.
constexpr std::size_t kMaxQueuedMessages = 4096;
constexpr std::size_t kMaxQueuedBytes = 32 * 1024 * 1024;
constexpr std::size_t kMaxStreams = 32;
constexpr auto kKeepAlive = std::chrono::seconds(15);

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
#ifdef _WIN32
  // The system's preferred generator; it does not fail for a valid buffer.
  BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(raw.data()), static_cast<ULONG>(bytes),
                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
#else
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
#endif
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

bool same_key(std::string_view given, std::string_view key) {
  if (given.size() != key.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
  return diff == 0;
}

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
    auto end = message.find('\n', start);
    out += "data: ";
    out += message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

void forbid(httplib::Response& res) {
  res.status = 403;
  res.set_content("forbidden", "text/plain");
}

}  // namespace

struct ServeDoor::Impl {
  Shell& shell;
  const main::Context& context;
  httplib::Server server;
  std::thread server_thread;
  std::string key = random_hex(32);
  int port = 0;
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"

  std::mutex open_mutex;
  std::condition_variable open_wake;
  bool opened = false;

  std::mutex streams_mutex;
  std::map<std::string, std::shared_ptr<Stream>> streams;
  std::atomic<bool> stopping{false};
  // Requests whose answers are not fully written yet (streams aside), so
  // that leaving does not cut the answer to app_exit's own POST.
  std::atomic<int> in_flight{0};

  std::function<void()> page_hook;  // set before the door opens
  // When the last page's event stream ended, or the door opened (under
  // streams_mutex).
  std::chrono::steady_clock::time_point last_stream_left = std::chrono::steady_clock::now();

  std::mutex loop_mutex;
  std::condition_variable loop_wake;
  std::deque<std::function<void()>> tasks;
  std::optional<int> exit_code;

  Impl(Shell& s, const main::Context& c) : shell(s), context(c) {}

  void wait_until_open() {
    std::unique_lock lock(open_mutex);
    open_wake.wait(lock, [this] { return opened; });
  }

  std::shared_ptr<Stream> find_stream(const std::string& id) {
    std::lock_guard lock(streams_mutex);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void drop_stream(const std::string& id) {
    std::lock_guard lock(streams_mutex);
    streams.erase(id);
    last_stream_left = std::chrono::steady_clock::now();
  }

  // Runs `work` on the main thread and waits for its answer.
  template <class T>
  T on_main(std::function<T()> work) {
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

  bool key_header_ok(const httplib::Request& req) { return same_key(req.get_header_value("x-velmora-key"), key); }

  void routes();
  void events(const httplib::Request& req, httplib::Response& res);
  void invoke(const httplib::Request& req, httplib::Response& res);
  void test_routes();
};

void ServeDoor::Impl::routes() {
  // Every request: the set-up step first, then the Host and Origin checks,
  // so a page of another site (or one reached by a rebound DNS name) gets
  // nothing.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    wait_until_open();
    if (req.path != "/__shell/events") ++in_flight;
    bool host_ok = req.get_header_value("Host") == host;
    bool origin_ok = !req.has_header("Origin") || req.get_header_value("Origin") == origin;
    if (!host_ok || !origin_ok) {
      forbid(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Called once an answer has been written.
  server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    if (req.path != "/__shell/events") --in_flight;
  });

  server.Get(std::string(kBridgePath), [this](const httplib::Request&, httplib::Response& res) {
    const AssetEntry* entry = context.shell_files->find("/bridge.js");
    auto body = entry ? decompress(*entry) : std::nullopt;
    if (!body) {
      res.status = 500;
      return;
    }
    res.set_content(*body, "text/javascript");
  });
  server.Get("/__shell/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
  server.Post("/__shell/invoke", [this](const httplib::Request& req, httplib::Response& res) { invoke(req, res); });
  if (shell.test()) test_routes();

  server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/__shell/") || req.path.starts_with("/__test/")) {
      res.status = 404;
      return;
    }
    auto file = serve_front_end(*context.front_end, req.path);
    if (!file) {
      res.status = 404;
      return;
    }
    if (file->html) res.set_header("Content-Security-Policy", std::string(context.content_security_policy));
    res.set_content(std::move(file->body), file->content_type);
  });
}

void ServeDoor::Impl::events(const httplib::Request& req, httplib::Response& res) {
  // EventSource sends no headers of its own, so its key rides in the query.
  if (!same_key(req.get_param_value("k"), key)) return forbid(res);
  auto stream = std::make_shared<Stream>();
  stream->id = random_hex(16);
  {
    std::lock_guard lock(streams_mutex);
    if (streams.size() >= kMaxStreams) {
      res.status = 503;
      res.set_content("too many pages are open", "text/plain");
      return;
    }
    streams[stream->id] = stream;
  }
  stream->push(fmt::format(R"({{"type":"hello","client":"{}"}})", stream->id));
  if (page_hook) post(page_hook);
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream](std::size_t, httplib::DataSink& sink) {
        std::deque<std::string> batch;
        {
          std::unique_lock lock(stream->mutex);
          stream->wake.wait_for(lock, kKeepAlive,
                                [&] { return !stream->queue.empty() || stream->closed || stopping; });
          if (stream->closed) return false;
          batch.swap(stream->queue);
          stream->queued_bytes = 0;
        }
        if (batch.empty()) {
          if (stopping) {
            sink.done();
            return true;
          }
          return sink.write(":\n\n", 3);
        }
        for (const auto& message : batch) {
          std::string frame = sse_frame(message);
          if (!sink.write(frame.data(), frame.size())) return false;
        }
        return true;
      },
      [this, stream](bool) {
        {
          std::lock_guard lock(stream->mutex);
          stream->closed = true;
        }
        drop_stream(stream->id);
      });
}

void ServeDoor::Impl::invoke(const httplib::Request& req, httplib::Response& res) {
  if (!key_header_ok(req)) return forbid(res);
  if (req.body.size() > kMaxCallBytes) {
    res.status = 413;
    res.set_content("the call is larger than 16 MiB", "text/plain");
    return;
  }
  auto call = read_invoke(req.body);
  if (!call) {
    res.status = 400;
    res.set_content(call.error(), "text/plain");
    return;
  }
  auto stream = find_stream(call->client);
  if (!stream) {
    res.status = 409;
    res.set_content("no event stream takes this call's answer", "text/plain");
    return;
  }
  std::weak_ptr<Stream> weak = stream;
  commands::Reply reply([weak, id = call->id](bool ok, std::string json) {
    if (auto s = weak.lock()) s->push(result_message(id, ok, json));
  });
  post([this, cmd = std::move(call->cmd), payload = std::move(call->payload), reply]() mutable {
    shell.handle_call(std::move(cmd), std::move(payload), std::move(reply));
  });
  res.status = 202;
  res.set_content("", "text/plain");
}

// Only test runs (--test): what a window would report and what a person
// would answer.
void ServeDoor::Impl::test_routes() {
  auto body_json = [](const httplib::Request& req) { return nlohmann::json::parse(req.body, nullptr, false); };
  server.Post("/__test/close", [this](const httplib::Request& req, httplib::Response& res) {
    if (!key_header_ok(req)) return forbid(res);
    bool kept = on_main<bool>([this] {
      bool keep = shell.close_requested();
      // The only window closing ends the application.
      if (!keep) shell.exit(0);
      return keep;
    });
    res.set_content(kept ? R"({"kept":true})" : R"({"kept":false})", "application/json");
  });
  server.Post("/__test/drag", [this, body_json](const httplib::Request& req, httplib::Response& res) {
    if (!key_header_ok(req)) return forbid(res);
    auto body = body_json(req);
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
      res.status = 400;
      res.set_content("event must be drag-enter, drop or drag-leave", "text/plain");
      return;
    }
    on_main<bool>([this, event, paths] {
      shell.drag_event(event, paths);
      return true;
    });
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Post("/__test/dialog", [this, body_json](const httplib::Request& req, httplib::Response& res) {
    if (!key_header_ok(req)) return forbid(res);
    auto body = body_json(req);
    if (!body.is_object() || !body.contains("answer")) {
      res.status = 400;
      res.set_content("the body needs an answer", "text/plain");
      return;
    }
    shell.test_dialogs().push(body["answer"]);
    res.set_content(fmt::format(R"({{"queued":{}}})", shell.test_dialogs().size()), "application/json");
  });
}

ServeDoor::ServeDoor(Shell& shell, const main::Context& context) : impl_(std::make_unique<Impl>(shell, context)) {}

ServeDoor::~ServeDoor() {
  if (impl_->server_thread.joinable()) {
    impl_->stopping = true;
    impl_->server.stop();
    impl_->server_thread.join();
  }
}

std::expected<void, std::string> ServeDoor::start(int port) {
  auto& i = *impl_;
  // Streams hold a thread each while open.
  i.server.new_task_queue = [] { return new httplib::ThreadPool(kMaxStreams + 16); };
  i.server.set_payload_max_length(kMaxCallBytes + 4096);
  i.server.set_keep_alive_timeout(5);
  i.routes();
  if (port == 0) {
    i.port = i.server.bind_to_any_port("127.0.0.1");
    if (i.port < 0) return std::unexpected("cannot listen on 127.0.0.1");
  } else {
    if (!i.server.bind_to_port("127.0.0.1", port)) {
      return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", port));
    }
    i.port = port;
  }
  i.host = fmt::format("127.0.0.1:{}", i.port);
  i.origin = "http://" + i.host;
  i.server_thread = std::thread([&i] { i.server.listen_after_bind(); });
  return {};
}

std::string ServeDoor::url() const { return fmt::format("http://127.0.0.1:{}/#k={}", impl_->port, impl_->key); }

void ServeDoor::open() {
  {
    std::lock_guard lock(impl_->streams_mutex);
    impl_->last_stream_left = std::chrono::steady_clock::now();
  }
  std::lock_guard lock(impl_->open_mutex);
  impl_->opened = true;
  impl_->open_wake.notify_all();
}

int ServeDoor::run() {
  auto& i = *impl_;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(i.loop_mutex);
      i.loop_wake.wait(lock, [&] { return !i.tasks.empty() || i.exit_code; });
      if (i.tasks.empty()) break;
      task = std::move(i.tasks.front());
      i.tasks.pop_front();
    }
    task();
  }
  // Let the last answers (app_exit's own among them) reach the pages.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    bool empty = i.in_flight.load() <= 0;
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
    for (auto& [id, s] : i.streams) s->wake.notify_all();
  }
  // Each stream ends with its last chunk before the server stops: a stream
  // cut off reads as a failure in the browser, which may then drop the last
  // answers it had already received.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(i.streams_mutex);
      if (i.streams.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  i.server.stop();
  if (i.server_thread.joinable()) i.server_thread.join();
  return *i.exit_code;
}

void ServeDoor::on_page(std::function<void()> hook) { impl_->page_hook = std::move(hook); }

std::optional<std::chrono::steady_clock::time_point> ServeDoor::no_page_since() const {
  std::lock_guard lock(impl_->streams_mutex);
  if (!impl_->streams.empty()) return std::nullopt;
  return impl_->last_stream_left;
}

void ServeDoor::post(std::function<void()> task) { impl_->post(std::move(task)); }

std::expected<void, std::string> ServeDoor::broadcast(const std::string& message) {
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
  if (!impl_->exit_code) impl_->exit_code = code;
  impl_->loop_wake.notify_one();
}

}  // namespace velmora::shell
