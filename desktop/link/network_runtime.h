// One single-threaded network runtime per operation: it drives libcurl
// transfers on the calling thread to their end, wakes periodic tickers
// while a transfer runs, and stops at once when its stop token is stopped.
// Made per command and dropped when the command's work is done.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include <curl/curl.h>

#include "desktop/base/error.h"

namespace velmora::vornapi {

// Runs every `every` while a transfer runs, the first time before the
// transfer starts. An Error it returns ends the transfer with that Error.
struct Ticker {
  std::chrono::milliseconds every;
  std::function<std::optional<Error>()> tick;
};

class NetworkRuntime {
 public:
  ~NetworkRuntime();
  NetworkRuntime(const NetworkRuntime&) = delete;
  NetworkRuntime& operator=(const NetworkRuntime&) = delete;

  // Runs the configured easy handle to its end and gives libcurl's result
  // for it (CURLE_OK, a time-out, a refused connection, ...). A stopped token
  // gives cancelled_error(), a ticker's Error that Error; either way the
  // transfer is taken off the runtime and its connection closed. The handle
  // stays the caller's.
  Result<CURLcode> run(CURL* easy, std::stop_token stop = {}, std::span<const Ticker> tickers = {});

  // Waits `duration` on this runtime; cancelled_error() when stopped first.
  Result<void> sleep_for(std::chrono::milliseconds duration, std::stop_token stop = {});

 private:
  friend Result<std::unique_ptr<NetworkRuntime>> network_runtime();
  explicit NetworkRuntime(CURLM* multi) : multi_(multi) {}
  CURLM* multi_;
};

// A new runtime, or io "cannot start the network runtime: <system text>".
Result<std::unique_ptr<NetworkRuntime>> network_runtime();

}  // namespace velmora::vornapi
