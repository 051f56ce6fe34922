// The count of GitHub fetches and builds running in this process: cache
// clearing waits for it to be zero. A guard holds one for as long as it lives.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora::commands {

inline std::atomic<std::uint64_t>& github_active_work() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

class GithubWork {
 public:
  GithubWork() { ++github_active_work(); }
  ~GithubWork() { --github_active_work(); }
  GithubWork(const GithubWork&) = delete;
  GithubWork& operator=(const GithubWork&) = delete;
};

}  // namespace velmora::commands
