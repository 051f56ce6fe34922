/*
 * Drives a libcurl easy handle to its end on the caller's thread, through a multi handle that each
 * runtime owns. The loop in run fires the tickers that are due, lets libcurl move data, looks for
 * the finished transfer and then polls until the next due time. sleep_for uses the same poll
 * without a transfer. In both, a stop callback wakes the poll, so a stop from another thread ends
 * the wait early.
 */
#include "desktop/link/network_runtime.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace velmora::vornapi {
namespace {

using Clock = std::chrono::steady_clock;

Error runtime_error(std::string_view text) {
  return Error(ErrorCode::Io, "cannot start the network runtime: " + std::string(text));
}

// libcurl's global set-up is done once for the process, before any handle.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  // The outcome stays in a static, so later calls get the first result and a failed set-up is not
  // tried again.
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

int wait_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  // A time already past gives 0, and a long wait is cut to one second: 2500 ms left gives 1000,
  // after which the caller's loop comes round again.
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

}  // namespace

NetworkRuntime::~NetworkRuntime() { curl_multi_cleanup(multi_); }

Result<std::unique_ptr<NetworkRuntime>> network_runtime() {
  if (const CURLcode code = global_init(); code != CURLE_OK) return std::unexpected(runtime_error(curl_easy_strerror(code)));
  CURLM* multi = curl_multi_init();
  if (!multi) return std::unexpected(runtime_error("out of memory"));
  return std::unique_ptr<NetworkRuntime>(new NetworkRuntime(multi));
}

Result<CURLcode> NetworkRuntime::run(CURL* easy, std::stop_token stop, std::span<const Ticker> tickers) {
  if (stop.stop_requested()) return std::unexpected(cancelled_error());
  if (const CURLMcode added = curl_multi_add_handle(multi_, easy); added != CURLM_OK) {
    return std::unexpected(Error(ErrorCode::Io, std::string("cannot start the transfer: ") + curl_multi_strerror(added)));
  }
  // Every return below must take the handle off the multi handle, because the caller keeps it and
  // may reuse or free it next.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi_, easy};
  // curl_multi_wakeup may be called from another thread, and a wake-up sent before the poll starts
  // makes that poll return at once, so a stop between check and poll is not lost.
  const std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_); });

  std::vector<Clock::time_point> due(tickers.size(), Clock::now());
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(cancelled_error());
    const auto now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    for (std::size_t i = 0; i < tickers.size(); ++i) {
      if (due[i] <= now) {
        if (auto error = tickers[i].tick()) return std::unexpected(std::move(*error));
        // Counted from the start of this pass; the 1 ms floor keeps a zero period from making the
        // loop spin.
        due[i] = now + std::max(tickers[i].every, std::chrono::milliseconds(1));
      }
      next = std::min(next, due[i]);
    }

    int running = 0;
    if (const CURLMcode performed = curl_multi_perform(multi_, &running); performed != CURLM_OK) {
      return std::unexpected(Error(ErrorCode::Io, std::string("the transfer failed: ") + curl_multi_strerror(performed)));
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      // The result is copied out here, before Detach removes the handle and the message becomes
      // invalid.
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
    }
    if (stop.stop_requested()) return std::unexpected(cancelled_error());
    curl_multi_poll(multi_, nullptr, 0, wait_ms(next), nullptr);
  }
}

Result<void> NetworkRuntime::sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
  const std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_); });
  const auto until = Clock::now() + duration;
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(cancelled_error());
    if (Clock::now() >= until) return {};
    curl_multi_poll(multi_, nullptr, 0, wait_ms(until), nullptr);
  }
}

}  // namespace velmora::vornapi
