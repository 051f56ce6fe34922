/*
 * Runs one HTTP request at a time on a libcurl easy handle and turns its end into a head or a
 * TransportFailure. send sets the handle up, lets the runtime drive it, then reads what the
 * callbacks left in an Exchange on its stack: on_header gathers the head, on_body hands pieces to
 * the caller's sink and on_read pulls a streamed body. A deadline works by cutting libcurl's two
 * time-outs to the time left.
 */
#include "desktop/link/http_client.h"

#include <algorithm>
#include <cctype>

#include "desktop/link/vorn_client.h"

namespace velmora::vornapi {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned because std::tolower is undefined for negative values, which a plain
  // char above 127 can have.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The line end is still on the header lines libcurl hands over, so CR and LF are cut at the back
  // as well.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct Exchange {
  HttpHead head;
  const BodySink* body;
  bool stopped = false;
  const BodySource* source = nullptr;
  std::uint64_t left = 0;  // of the streamed body
  bool unreadable = false;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  // Never asks for more than the announced size: with a buffer of 16384 and 100 bytes left, the
  // source sees 100. The smaller value is picked in 64 bits, so a large body is not cut wrongly
  // where size_t is narrower.
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, exchange.left));
  // The whole size was sent; 0 tells libcurl that the body is complete.
  if (room == 0) return 0;
  const auto got = (*exchange.source)(std::span<char>(buffer, room));
  // A body that ends early would be a short request: stop instead.
  if (!got || *got == 0 || *got > room) {
    exchange.unreadable = true;
    return CURL_READFUNC_ABORT;
  }
  exchange.left -= *got;
  return *got;
}

// The time-out cut to what is left until the deadline (at least 1 ms, as 0
// means none to libcurl).
long cut_ms(std::optional<std::chrono::milliseconds> timeout,
            const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return timeout ? static_cast<long>(timeout->count()) : 0L;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  // 700 ms asked for with 250 left gives 250. A deadline already passed gives a negative value,
  // which the next line lifts to 1.
  const auto cut = timeout ? std::min(*timeout, left) : left;
  return static_cast<long>(std::max<std::int64_t>(cut.count(), 1));
}

// libcurl calls this once for each complete header line. The blank line that ends a head has no
// colon and is passed over.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head (after 1xx or a proxy's); only the last one counts.
    exchange.head.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Split at the first colon only, so a value may hold more of them. A repeated name gets an
    // entry of its own each time.
    exchange.head.headers.emplace_back(lower(trim_blanks(line.substr(0, colon))),
                                       std::string(trim_blanks(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (!(*exchange.body)(std::string_view(data, size * count))) {
    // Returning fewer bytes than were given makes libcurl end with a general write error; this
    // flag keeps the real reason for send.
    exchange.stopped = true;
    return 0;
  }
  return size * count;
}

TransportFailure::Kind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::Kind::TimedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return TransportFailure::Kind::NoConnection;
    default:
      return TransportFailure::Kind::Other;
  }
}

// Owns the list, as libcurl only keeps a pointer to it; it has to live until the transfer is over.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* more = curl_slist_append(list, line.c_str());
    // A failed append leaves the old list as it was, so `list` keeps it and the destructor still
    // frees it.
    if (!more) return false;
    list = more;
    return true;
  }
};

}  // namespace

const std::string* HttpHead::header(std::string_view lower_name) const {
  const std::string* found = nullptr;
  for (const auto& [name, value] : headers) {
    // Goes on after a match, so the last of several equal names wins. The pointer leads into
    // `headers` and lasts only as long as that is unchanged.
    if (name == lower_name) found = &value;
  }
  return found;
}

HttpClient::~HttpClient() { curl_easy_cleanup(easy_); }

Result<std::unique_ptr<HttpClient>> make_http_client(HttpClientSettings settings) {
  // The runtime's maker does libcurl's global set-up; a client may come first.
  if (auto runtime = network_runtime(); !runtime) {
    return std::unexpected(Error(ErrorCode::Io, "cannot create the HTTP client: " + runtime.error().message));
  }
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(Error(ErrorCode::Io, "cannot create the HTTP client: out of memory"));
  // The constructor is private and open to this friend only, so make_unique cannot be used.
  return std::unique_ptr<HttpClient>(new HttpClient(easy, std::move(settings)));
}

Result<std::unique_ptr<HttpClient>> http_client(const VornClient& link) {
  HttpClientSettings settings;
  settings.connect_timeout = link.connect_timeout;
  return make_http_client(std::move(settings));
}

std::expected<HttpHead, TransportFailure> HttpClient::send(NetworkRuntime& runtime, const HttpRequest& request,
                                                           const BodySink& body, std::stop_token stop,
                                                           std::span<const Ticker> tickers, const BodyStream* stream) {
  using Failed = std::unexpected<TransportFailure>;
  if (settings_.deadline && std::chrono::steady_clock::now() >= *settings_.deadline) {
    return Failed(TransportFailure{TransportFailure::Kind::TimedOut, "no time left"});
  }
  Exchange exchange{.head = {}, .body = &body, .stopped = false, .source = stream ? &stream->read : nullptr,
                    .left = stream ? stream->size : 0, .unreadable = false};
  char error_text[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  // No 100-continue round trip, and no Content-Type but the caller's.
  const bool typed = std::ranges::any_of(request.headers, [](const auto& h) { return lower(h.first) == "content-type"; });
  // A name with nothing after its colon tells libcurl to leave out a header it would add by
  // itself.
  bool listed = headers.add("Expect:") && (typed || headers.add("Content-Type:"));
  for (const auto& [name, value] : request.headers) listed = listed && headers.add(name + ": " + value);
  if (!listed) return Failed(TransportFailure{TransportFailure::Kind::Other, "out of memory"});

  // Every setting is made anew for each request.
  curl_easy_reset(easy_);
  CURLcode set = CURLE_OK;
  const auto opt = [&](CURLoption option, auto value) {
    // After the first failure the remaining options are skipped, so the check below reports the
    // error that came first.
    if (set == CURLE_OK) set = curl_easy_setopt(easy_, option, value);
  };
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http");
  // This and the empty proxy also shut out proxies named in environment variables, which libcurl
  // reads by default.
  opt(CURLOPT_NOPROXY, "*");
  opt(CURLOPT_PROXY, "");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  // One connection per request: the device serves one connection at a time,
  // and libcurl resends a request silently when a kept connection turns out
  // closed, which would send a signed request twice.
  opt(CURLOPT_FORBID_REUSE, 1L);
  // Keeps libcurl from using signals for time-outs, which does not go together with several
  // threads.
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  opt(CURLOPT_CONNECTTIMEOUT_MS, cut_ms(settings_.connect_timeout, settings_.deadline));
  opt(CURLOPT_TIMEOUT_MS, cut_ms(request.timeout, settings_.deadline));
  opt(CURLOPT_USERAGENT, settings_.user_agent.c_str());
  opt(CURLOPT_HTTPHEADER, headers.list);
  opt(CURLOPT_ERRORBUFFER, error_text);
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  if (request.method == "GET") {
    opt(CURLOPT_HTTPGET, 1L);
  } else {
    opt(CURLOPT_POST, 1L);
    if (stream) {
      // With the size known, the body goes out under a Content-Length instead of in chunks.
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stream->size));
      opt(CURLOPT_READFUNCTION, &on_read);
      opt(CURLOPT_READDATA, static_cast<void*>(&exchange));
    } else {
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // libcurl does not copy these bytes, so the request must stay unchanged until the run ends.
      // The size is given apart, so the body may hold zero bytes.
      opt(CURLOPT_POSTFIELDS, request.body.data());
    }
    // Changes only the method's name in the request line; the body is still sent as for POST.
    if (request.method != "POST") opt(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (set != CURLE_OK) return Failed(TransportFailure{TransportFailure::Kind::Other, curl_easy_strerror(set)});

  auto ran = runtime.run(easy_, stop, tickers);
  if (!ran) {
    const bool cancelled = ran.error() == cancelled_error();
    return Failed(TransportFailure{cancelled ? TransportFailure::Kind::Cancelled : TransportFailure::Kind::Other,
                                   std::move(ran.error().message)});
  }
  // Both flags come before the result code, which shows a stop from a callback only as a general
  // error.
  if (exchange.stopped) return Failed(TransportFailure{TransportFailure::Kind::Stopped, "stopped by the reader"});
  if (exchange.unreadable) return Failed(TransportFailure{TransportFailure::Kind::Stopped, "the body could not be read"});
  if (*ran != CURLE_OK) {
    std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(*ran));
    return Failed(TransportFailure{failure_kind(*ran), std::move(text)});
  }
  long status = 0;
  // An answer such as 404 or 500 is no failure here: the caller gets its head and judges the
  // status.
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  exchange.head.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
  return exchange.head;
}

}  // namespace velmora::vornapi
