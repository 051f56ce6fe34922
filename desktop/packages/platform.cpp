/*
 * Picks the platform to report: a pointer set by a test wins over the constant chosen at compile
 * time.
 */
#include "desktop/packages/platform.h"

#include <atomic>

namespace velmora::platform {
namespace {

#if defined(_WIN32)
const Platform built{"windows", "x86_64"};
#else
const Platform built{"linux", "x86_64"};
#endif

// Borrowed, not copied: the Platform a test sets must outlive its use through current().
std::atomic<const Platform*> posed{nullptr};

}  // namespace

const Platform& current() {
  const Platform* p = posed.load();
  return p ? *p : built;
}

namespace testing {
void set_platform(const Platform* platform) { posed.store(platform); }
}  // namespace testing

}  // namespace velmora::platform
