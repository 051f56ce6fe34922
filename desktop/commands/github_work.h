// The count of running GitHub fetches and builds. Clearing the cache would
// delete files under them, so it refuses while the count is not zero.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora::commands {

inline std::atomic<std::uint64_t> github_active_work{0};

// Counts one fetch or build for as long as it lives, however the work ends.
class GithubWork {
 public:
  GithubWork() { github_active_work.fetch_add(1); }
  ~GithubWork() { github_active_work.fetch_sub(1); }
  GithubWork(const GithubWork&) = delete;
  GithubWork& operator=(const GithubWork&) = delete;
};

}  // namespace velmora::commands
