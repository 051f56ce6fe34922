/*
 * Provides one process-wide monotonic clock, built on first use and handed out through the Clock
 * interface.
 */
#include "desktop/base/app.h"

namespace velmora::shell {
namespace {

class SteadyClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace velmora::shell
