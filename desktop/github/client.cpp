/*
 * Performs blocking HTTPS GETs with libcurl's multi interface, handing the body to the caller
 * piece by piece. `make_github_client` sets up two clients with separate host lists over one
 * shared config. A `Transfer` built on either must have `open` succeed before `next` is called.
 * The curl callbacks run on the calling thread, inside `perform` or when a paused transfer
 * resumes, and fill the `State` that `open` and `next` then read, so there is no lock; another
 * thread takes part only by requesting a stop, which wakes the wait.
 */
#include "desktop/github/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "desktop/base/utf16.h"

namespace velmora::github {

// `toolchain_host` is left out on purpose of the list: it has a client of its own, so a redirect
// from one group of hosts to the other is not followed.
std::vector<std::string> GithubConfig::github_hosts() const {
  return {web_host, api_host, archive_host, object_host, release_host};
}

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// Pending body bytes past this pause the transfer until `next` takes them.
constexpr std::size_t max_pending = 1 << 20;

// Concurrent first callers wait here until the single initialisation has finished. `Transfer`
// calls it too, because an `HttpsClient` is a plain struct that can be filled without
// `make_client`.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Line ends are cut from the back only, since a header line arrives with its CRLF: "
// text/html\r\n" becomes "text/html".
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Other 3xx codes, such as 300 and 304, are ordinary answers even when they carry a Location.
bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Finds set-up problems before the first request, without touching the network. `config` must not
// be null. The certificate file is only opened here, not parsed, so bad contents show up later as
// a failed transfer.
Result<HttpsClient> make_client(std::vector<std::string> allowed_hosts, std::shared_ptr<const GithubConfig> config) {
  global_init();
  const auto refuse = [](std::string why) {
    return std::unexpected(Error(ErrorCode::Io, fmt::format("cannot set up HTTPS: {}", why)));
  };
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  if (!version || !(version->features & CURL_VERSION_SSL)) return refuse("the HTTP library has no TLS");
  CURL* probe = curl_easy_init();
  if (!probe) return refuse("the HTTP library cannot start");
  curl_easy_cleanup(probe);
  if (!config->ca_file.empty()) {
    std::ifstream in(shell::utf8_path(config->ca_file));
    if (!in) return refuse(fmt::format("cannot read the certificate file {}", config->ca_file));
  }
  return HttpsClient{std::move(allowed_hosts), std::move(config)};
}

bool is_allowed_url(const Url& address, const std::vector<std::string>& allowed_hosts) {
  if (address.scheme != "https" || !address.username.empty() || !address.password.empty() || address.port ||
      !address.host)
    return false;
  const std::string host = address.hostname();
  return std::find(allowed_hosts.begin(), allowed_hosts.end(), host) != allowed_hosts.end();
}

// The count is tested before the host, so a redirect from the tenth address is an error even if
// its target is off the list. With nine asked, an allowed target is still followed and becomes the
// tenth.
RedirectDecision redirect_policy(const Url& target, std::size_t requested,
                                 const std::vector<std::string>& allowed_hosts) {
  if (requested >= 10) return RedirectDecision::TooMany;
  return is_allowed_url(target, allowed_hosts) ? RedirectDecision::Follow : RedirectDecision::Stop;
}

// Timeouts and connection failures get fixed words and drop their causes. For the rest, a " for
// url (" tail is cut off; when it is absent, `find` gives npos and the whole text stays.
std::string request_error_text(const RequestFailure& failure) {
  switch (failure.kind) {
    case RequestFailure::Kind::Timeout: return "timed out";
    case RequestFailure::Kind::Connect: return "no connection";
    case RequestFailure::Kind::Other: break;
  }
  std::string text = failure.text.substr(0, failure.text.find(" for url ("));
  for (const auto& cause : failure.causes) text += ": " + cause;
  return text;
}

// The comparison is exact and stored names are in lower case, so ask for "location", not
// "Location". The view points into this head and dies with it.
std::optional<std::string_view> AnswerHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

// curl holds raw pointers to this object and its error buffer while a hop is alive, so it must not
// move; `Transfer` keeps it on the heap.
struct Transfer::State {
  HttpsClient client;
  Url address;
  Options options;
  std::optional<Clock::time_point> total_deadline;
  // Counts the addresses asked over the whole redirect chain; unlike the fields below, it is not
  // reset per hop.
  std::size_t requested = 0;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_complete = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string pending;
  bool paused = false;
  std::optional<std::stop_callback<std::function<void()>>> wake;

  ~State() {
    // The order matters. Destroying the stop callback waits for one running on another thread, so
    // no wake-up can reach a freed multi handle. The easy handle goes next, before the multi
    // handle it belongs to and the lists it still points to.
    wake.reset();
    end_hop();
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
    curl_slist_free_all(connect_list);
  }

  bool cancelled() const { return options.token && options.token->stop_requested(); }

  void end_hop() {
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& s = *static_cast<State*>(self);
    const std::string_view line(data, size * count);
    // A status line starts a new head, so headers of an interim answer are dropped. The three
    // characters after the first blank give the code: "HTTP/1.1 200 OK" has its blank at 8, and
    // positions 9 to 11 build 2, 20, 200.
    if (line.starts_with("HTTP/")) {
      s.headers.clear();
      s.head_complete = false;
      const std::size_t blank = line.find(' ');
      s.status = 0;
      for (std::size_t i = blank + 1; blank != std::string_view::npos && i < line.size() && i < blank + 4; ++i)
        if (line[i] >= '0' && line[i] <= '9') s.status = static_cast<std::uint16_t>(s.status * 10 + (line[i] - '0'));
    } else if (line == "\r\n" || line == "\n") {
      // An interim answer (1xx) is followed by the real one.
      if (s.status >= 200 || s.status < 100) s.head_complete = true;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
      s.headers.emplace_back(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& s = *static_cast<State*>(self);
    // Checked before appending, so `pending` can pass the limit by one delivery. The refused bytes
    // are not lost: curl keeps them and delivers them again after the resume.
    if (s.pending.size() >= max_pending) {
      s.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s.head_complete = true;
    s.pending.append(data, size * count);
    return size * count;
  }

  // Starts one request with fresh per-answer state; a previous hop must have been closed by
  // `end_hop`, or its handle would be overwritten. Clearing `pending` also discards the body of a
  // followed redirect.
  bool start_hop() {
    ++requested;
    status = 0;
    headers.clear();
    head_complete = false;
    done = false;
    result = CURLE_OK;
    pending.clear();
    paused = false;
    error_buffer[0] = '\0';
    easy = curl_easy_init();
    if (!easy) return false;
    const GithubConfig& config = *client.config;
    const std::string href = address.href();
    // curl copies string options, so the local `href` and the temporary user agent may go away. It
    // does not copy the header and connect lists, which therefore live in `State` and serve each
    // hop.
    curl_easy_setopt(easy, CURLOPT_URL, href.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // curl must not follow redirects itself, or `open` could not check the target first.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_AUTOREFERER, 0L);
    // An empty string, unlike leaving the option unset, also turns off proxies named in the
    // environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(user_agent).c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    if (connect_list) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_list);
    if (!config.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, config.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    return curl_multi_add_handle(multi, easy) == CURLM_OK;
  }

  void perform() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    // The message queue is the only place where the transfer's final result appears, so it is
    // drained after each step.
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        done = true;
        result = message->data.result;
      }
    }
  }

  // Sleeps until there is activity, a wake-up or at most one second, so callers must loop and
  // check the clock themselves. With 45,000 ms left it polls for 1000; past the deadline it polls
  // for 0.
  void wait_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(left, 0, 1000)), nullptr);
  }

  // The general text for the code comes first; curl's more detailed message is added as a cause
  // unless it is empty or the same.
  RequestFailure failure() const {
    RequestFailure failure;
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT: failure.kind = RequestFailure::Kind::Timeout; break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: failure.kind = RequestFailure::Kind::Connect; break;
      default: break;
    }
    failure.text = curl_easy_strerror(result);
    if (error_buffer[0] && failure.text != error_buffer) failure.causes.emplace_back(error_buffer);
    return failure;
  }
};

// The total time starts here, not in `open`, and covers redirects, body and the caller's own
// pauses. The token is kept as a pointer, so it must outlive the transfer.
Transfer::Transfer(const HttpsClient& client, Url address, Options options) : state_(std::make_unique<State>()) {
  global_init();
  state_->client = client;
  state_->address = std::move(address);
  state_->options = std::move(options);
  if (state_->options.total_timeout) state_->total_deadline = Clock::now() + *state_->options.total_timeout;
  for (const auto& header : state_->options.headers)
    state_->header_list = curl_slist_append(state_->header_list, header.c_str());
  for (const auto& entry : client.config->connect_to)
    state_->connect_list = curl_slist_append(state_->connect_list, entry.c_str());
  state_->multi = curl_multi_init();
  if (state_->options.token) {
    CURLM* multi = state_->multi;
    // `curl_multi_wakeup` may be called from another thread while the multi handle is in use. If a
    // stop was already requested, the callback runs at once, here.
    state_->wake.emplace(*state_->options.token, std::function<void()>([multi] { curl_multi_wakeup(multi); }));
  }
}

Transfer::~Transfer() = default;

std::expected<AnswerHead, std::variant<RequestFailure, Transfer::Stop>> Transfer::open() {
  State& s = *state_;
  const auto& config = *s.client.config;
  for (;;) {
    if (!s.multi || !s.start_hop()) return std::unexpected(RequestFailure{RequestFailure::Kind::Other, "cannot start a request", {}});
    // Without a total limit the head may take the connect time and one chunk wait.
    const auto head_deadline =
        s.total_deadline.value_or(Clock::now() + config.connect_timeout + config.chunk_timeout);
    // A total limit is shared by the whole chain; without one, each hop gets a new allowance, 15 s
    // + 60 s = 75 s by default. Body bytes that arrive with the head stay in `pending` for `next`.
    while (!s.head_complete && !s.done) {
      if (s.cancelled()) return std::unexpected(Stop::Cancelled);
      s.perform();
      if (s.head_complete || s.done) break;
      if (Clock::now() >= head_deadline)
        return std::unexpected(RequestFailure{RequestFailure::Kind::Timeout, "timed out", {}});
      s.wait_until(head_deadline);
    }
    if (s.cancelled()) return std::unexpected(Stop::Cancelled);
    if (!s.head_complete || s.status == 0) return std::unexpected(s.failure());
    AnswerHead head{s.status, s.address, s.headers};
    const auto location = head.header("location");
    if (is_redirect_status(s.status) && location) {
      // A relative Location is resolved against the current address. One that cannot be parsed is
      // not an error: the redirect answer itself is returned, as for a target off the list.
      auto target = parse_url(*location, s.address);
      if (target) {
        switch (redirect_policy(*target, s.requested, s.client.allowed_hosts)) {
          case RedirectDecision::TooMany:
            return std::unexpected(RequestFailure{RequestFailure::Kind::Other, "too many redirects", {}});
          case RedirectDecision::Follow:
            s.end_hop();
            s.address = std::move(*target);
            continue;
          case RedirectDecision::Stop: break;
        }
      }
    }
    return head;
  }
}

Transfer::Chunk Transfer::next() {
  State& s = *state_;
  // The buffer is emptied and `paused` cleared before resuming, because `curl_easy_pause` may call
  // `on_body` at once, which appends to `pending` and may pause again.
  const auto take = [&] {
    Chunk chunk{Chunk::Kind::Data, std::move(s.pending), {}};
    s.pending.clear();
    s.pending.reserve(chunk.data.size());
    if (s.paused) {
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
    }
    return chunk;
  };
  // Bytes already received are handed over before cancellation or time is looked at. A paused
  // transfer has a full buffer, so it is resumed here and never reaches the wait below.
  if (!s.pending.empty()) return take();
  const auto chunk_deadline = Clock::now() + s.client.config->chunk_timeout;
  // The chunk wait starts anew with each call. With 20 s of the total left and a 60 s chunk time,
  // the wait ends after 20 s as `Broken`; with 90 s left it ends after 60 s as `Stalled`.
  const auto deadline = s.total_deadline ? std::min(*s.total_deadline, chunk_deadline) : chunk_deadline;
  for (;;) {
    if (s.cancelled()) return {Chunk::Kind::Cancelled, {}, {}};
    if (!s.done) s.perform();
    // Looked at before `done`, so the last bytes come out ahead of `End`, or ahead of `Broken`
    // when the transfer failed midway.
    if (!s.pending.empty()) return take();
    if (s.done) {
      if (s.result == CURLE_OK) return {Chunk::Kind::End, {}, {}};
      return {Chunk::Kind::Broken, {}, s.failure()};
    }
    if (Clock::now() >= deadline) {
      if (s.total_deadline && Clock::now() >= *s.total_deadline)
        return {Chunk::Kind::Broken, {}, RequestFailure{RequestFailure::Kind::Timeout, "timed out", {}}};
      return {Chunk::Kind::Stalled, {}, {}};
    }
    s.wait_until(deadline);
  }
}

}  // namespace http

Result<GithubClient> make_github_client(GithubConfig config) {
  auto shared = std::make_shared<const GithubConfig>(std::move(config));
  // The two base addresses are built in: failing to read them is a defect of the program.
  auto api_base = parse_url("https://" + shared->api_host + "/");
  // The closing slash matters for relative addresses: without it, resolving a file name would
  // replace "download" instead of going below it.
  auto toolchain_base = parse_url("https://" + shared->toolchain_host + "/download/");
  if (!api_base || !toolchain_base) {
    std::fprintf(stderr, "static URL\n");
    std::abort();
  }
  // `shared` is copied into both clients, not moved, as it is needed again for the result.
  auto github_http = http::make_client(shared->github_hosts(), shared);
  if (!github_http) return std::unexpected(std::move(github_http.error()));
  auto toolchain_http = http::make_client({shared->toolchain_host}, shared);
  if (!toolchain_http) return std::unexpected(std::move(toolchain_http.error()));
  return GithubClient{std::move(*api_base), std::move(*toolchain_base), std::move(*github_http),
                      std::move(*toolchain_http), shared};
}

}  // namespace velmora::github
