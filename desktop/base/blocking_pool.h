// The pool that runs blocking work (commands' bodies, installs, uploads,
// scans). It grows by one thread whenever every thread is busy, since such
// work can block for minutes; a thread idle for ten seconds ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velmora::shell {

class BlockingPool {
 public:
  // The process's pool, made on first use and never torn down: its threads
  // may still run when the process ends.
  static BlockingPool& shared();

  void submit(std::function<void()> job);
  std::size_t threads() const;

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

}  // namespace velmora::shell
