#include "desktop/base/blocking_pool.h"

#include <chrono>
#include <thread>

#include "desktop/base/panic.h"

namespace velmora::shell {

BlockingPool& BlockingPool::shared() {
  static BlockingPool* pool = new BlockingPool;
  return *pool;
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // Each idle thread takes one job; more jobs than idle threads means all
  // are busy, so one more thread starts.
  if (jobs_.size() > idle_) {
    ++threads_;
    std::thread([this] { work(); }).detach();
  } else {
    wake_.notify_one();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool got = wake_.wait_for(lock, std::chrono::seconds(10), [this] { return !jobs_.empty(); });
    --idle_;
    if (!got) {
      --threads_;
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job that throws is a fault reported like a panic; the thread serves on.
      logging::report_caught();
    }
    job = nullptr;
    lock.lock();
  }
}

}  // namespace velmora::shell
