/*
 * Gives the install its injected errors, free space, clock and after-write notice through small
 * functions that first try a replaceable std::function when VELMORA_DESKTOP_TEST_HOOKS is set, and
 * otherwise use the real source. The setters in the testing namespace fill those slots, and an
 * empty function brings the real behaviour back. One mutex guards all the slots. Without the macro
 * neither slots nor setters are compiled, so injected reports no error and file_written does
 * nothing.
 */
#include "desktop/packages/install_hooks.h"

#include <mutex>

#include "desktop/packages/fd.h"
#include "desktop/packages/install.h"

namespace velmora::package::install::hooks {
namespace {

#if VELMORA_DESKTOP_TEST_HOOKS
std::mutex hooks_mutex;
testing::FaultInjector fault_injector;
std::function<std::expected<std::uint64_t, std::error_code>(const std::filesystem::path&)> free_override;
std::function<std::chrono::system_clock::time_point()> clock_override;
std::function<void(const std::filesystem::path&)> written_hook;

// Returns by value so that the lock is released before the caller runs the function. A hook may
// then call a setter itself without deadlocking on the non-recursive mutex, and a setter on
// another thread cannot destroy the function while it runs.
template <class F>
F copy_of(const F& f) {
  std::lock_guard lock(hooks_mutex);
  return f;
}
#endif

}  // namespace

std::error_code injected([[maybe_unused]] std::string_view call, [[maybe_unused]] const std::filesystem::path& path) {
#if VELMORA_DESKTOP_TEST_HOOKS
  if (auto injector = copy_of(fault_injector)) return injector(call, path);
#endif
  return {};
}

std::expected<std::uint64_t, std::error_code> free_space(const std::filesystem::path& path) {
#if VELMORA_DESKTOP_TEST_HOOKS
  if (auto free = copy_of(free_override)) return free(path);
#endif
  return files::free_bytes(path);
}

std::chrono::system_clock::time_point now() {
#if VELMORA_DESKTOP_TEST_HOOKS
  if (auto clock = copy_of(clock_override)) return clock();
#endif
  return std::chrono::system_clock::now();
}

UtcTime utc_time(std::chrono::system_clock::time_point time) {
  // floor rounds towards the past, so times before 1970 also split correctly: one second before
  // the epoch is 1969-12-31 and 23:59:59.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(seconds - day);
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
          static_cast<unsigned>(clock.hours().count()), static_cast<unsigned>(clock.minutes().count()),
          static_cast<unsigned>(clock.seconds().count())};
}

void file_written([[maybe_unused]] const std::filesystem::path& path) {
#if VELMORA_DESKTOP_TEST_HOOKS
  if (auto hook = copy_of(written_hook)) hook(path);
#endif
}

}  // namespace velmora::package::install::hooks

#if VELMORA_DESKTOP_TEST_HOOKS
namespace velmora::package::install::testing {

void set_fault_injector(FaultInjector injector) {
  std::lock_guard lock(hooks::hooks_mutex);
  hooks::fault_injector = std::move(injector);
}
void set_free_space(std::function<std::expected<std::uint64_t, std::error_code>(const std::filesystem::path&)> free) {
  std::lock_guard lock(hooks::hooks_mutex);
  hooks::free_override = std::move(free);
}
void set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(hooks::hooks_mutex);
  hooks::clock_override = std::move(clock);
}
void set_written_hook(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(hooks::hooks_mutex);
  hooks::written_hook = std::move(hook);
}

}  // namespace velmora::package::install::testing
#endif
