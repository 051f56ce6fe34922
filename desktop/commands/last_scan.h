// The record of the newest network scan, which the network diagnosis and
// the diagnostics export read. Replaced whole by each scan; never cleared.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/link/discovery.h"

namespace velmora::commands {

struct LastScan {
  std::string at;  // when the scan ended: RFC 3339, UTC, "Z"
  std::vector<discovery::FoundVorn> found;
  std::uint64_t hosts = 0;  // knocks made, both passes and the last host
  std::uint64_t ms = 0;
  bool second_pass = false;
  bool local_network_denied = false;
};

class LastScanSlot {
 public:
  void replace(LastScan scan) {
    std::lock_guard lock(mutex_);
    scan_ = std::move(scan);
  }
  std::optional<LastScan> get() const {
    std::lock_guard lock(mutex_);
    return scan_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<LastScan> scan_;
};

}  // namespace velmora::commands
