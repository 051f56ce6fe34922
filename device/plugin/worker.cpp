// The worker thread: one job at a time in queue order, and while idle the
// address refresh every 30 s and a catalog refresh every 6 hours.
#include <chrono>
#include <exception>
#include <utility>

#include "device/core/log.h"
#include "device/plugin/manager.h"

namespace vorn {

namespace {

constexpr std::int64_t kAddressEvery = 30001;
constexpr std::int64_t kRefreshEvery = 21600001;

}  // namespace

void Manager::workerLoop() {
    std::int64_t lastAddress = clock();
    std::int64_t lastRefresh = lastAddress;
    while (!stopping.load()) {
        Job job;
        bool haveJob = false;
        {
            std::unique_lock lock(mutex);
            wakeUp.wait_for(lock, std::chrono::milliseconds(workerWaitMillis),
                            [this] { return !queue.empty() || stopping.load(); });
            if (stopping.load()) break;
            if (!queue.empty()) {
                job = std::move(queue.front());
                queue.pop_front();
                busy = true;
                haveJob = true;
                // Reset while the job is taken, so a cancel that arrives
                // from here on reaches this job; teardown keeps it raised.
                cancelRequested.store(stopping.load());
            }
        }
        if (!haveJob) {
            const std::int64_t now = clock();
            if (now - lastAddress >= kAddressEvery) {
                try {
                    DeviceInfo fresh = deviceInfoReader();
                    std::lock_guard lock(mutex);
                    deviceInfo.address = std::move(fresh.address);
                } catch (...) {
                    log("worker: a periodic check failed");
                }
                lastAddress = now;
            }
            if (now - lastRefresh >= kRefreshEvery) {
                try {
                    queueRefresh();
                } catch (...) {
                    log("worker: a periodic check failed");
                }
                lastRefresh = now;
            }
            continue;
        }
        try {
            runJob(job);
        } catch (const std::exception& failure) {
            finishJob(false, std::string("Job failed: ") + failure.what());
        } catch (...) {
            finishJob(false, "Job failed");
        }
        std::lock_guard lock(mutex);
        if (queue.empty()) {
            busy = false;
            label.clear();
            percent = -1;
        }
        screenGeneration.fetch_add(1);
    }
}

void Manager::publishStatus(const std::string& text) { publishProgress(text, -1); }

void Manager::runJob(const Job& job) {
    const auto kind = static_cast<std::size_t>(job.kind);
    if (kind >= bodies.size() || !bodies[kind]) return;
    bodies[kind](*this, job);
}

}  // namespace vorn
