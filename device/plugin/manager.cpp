// The Manager's life: one per process, counted by its users, started by the
// first and stopped by the last.
#include "device/plugin/manager.h"

#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "device/core/clock.h"
#include "device/core/log.h"
#include "device/core/random.h"
#include "device/core/velmora_version.h"

namespace vorn {

namespace {

// Guards only the pointer, the count and the teardown flag.
struct Global {
    std::mutex mutex;
    std::condition_variable gone;
    Manager* manager = nullptr;
    std::int32_t users = 0;
    // The last user is stopping the old Manager outside the mutex. A new
    // acquire waits for it: the old worker may still be finishing an install
    // and still holds the web port.
    bool tearingDown = false;
};

Global& global() {
    static Global g;
    return g;
}

}  // namespace

Manager::Manager() {
    for (auto& picture : rowPictures) picture.store(-1, std::memory_order_relaxed);
    pin = randomDigits(6);
    clock = [] { return nowMillis(); };
    deviceInfoReader = [] { return readDeviceInfo(); };
    driveScanner = [] { return scanDrives(); };
    bodies[static_cast<std::size_t>(JobKind::Refresh)] = [](Manager& m, const Job&) { m.doRefresh(true); };
    bodies[static_cast<std::size_t>(JobKind::Install)] = [](Manager& m, const Job& j) {
        m.doInstall(j.text1, j.text2, j.text3, j.text4);
    };
    bodies[static_cast<std::size_t>(JobKind::UpdateAll)] = [](Manager& m, const Job&) { m.doUpdateAll(); };
    bodies[static_cast<std::size_t>(JobKind::Remove)] = [](Manager& m, const Job& j) { m.doRemove(j.text1, j.text2); };
    bodies[static_cast<std::size_t>(JobKind::Restore)] = [](Manager& m, const Job& j) { m.doRestore(j.text1); };
    bodies[static_cast<std::size_t>(JobKind::DeleteBackup)] = [](Manager& m, const Job& j) {
        m.doDeleteBackup(j.text1);
    };
    bodies[static_cast<std::size_t>(JobKind::LocalZip)] = [](Manager& m, const Job& j) {
        m.doLocalZip(j.text1, j.text2, j.text3);
    };
    bodies[static_cast<std::size_t>(JobKind::Restart)] = [](Manager& m, const Job&) { m.doRestart(); };
}

Manager::~Manager() { teardown(); }

Manager* Manager::acquire() {
    Global& g = global();
    std::unique_lock lock(g.mutex);
    g.gone.wait(lock, [&g] { return !g.tearingDown; });
    if (g.manager == nullptr) {
        auto* created = new Manager();
        g.manager = created;
        try {
            if (creationHook != nullptr) creationHook(*created);
            created->start();
        } catch (...) {
            // A half-started Manager with no users is of no use to anyone.
            g.manager = nullptr;
            delete created;
            throw;
        }
    }
    ++g.users;
    return g.manager;
}

void Manager::release() {
    Global& g = global();
    Manager* last = nullptr;
    {
        std::lock_guard lock(g.mutex);
        if (g.users <= 0) return;
        if (--g.users > 0) return;
        last = g.manager;
        g.manager = nullptr;
        g.tearingDown = true;
    }
    try {
        delete last;  // the destructor runs the teardown
    } catch (...) {
    }
    {
        std::lock_guard lock(g.mutex);
        g.tearingDown = false;
    }
    g.gone.notify_all();
}

void Manager::startThread(std::thread& thread, void (Manager::*entry)()) {
    try {
        thread = std::thread(entry, this);
    } catch (const std::system_error&) {
        throw std::runtime_error("thread constructor failed");
    }
}

void Manager::start() {
    log("Velmora %.*s starting", static_cast<int>(kVelmoraVersion.size()), kVelmoraVersion.data());
    DeviceInfo info = deviceInfoReader();
    std::vector<Drive> scanned = driveScanner();
    {
        std::lock_guard lock(mutex);
        deviceInfo = std::move(info);
        drives = std::move(scanned);
    }
    migrateStateFiles();
    loadConfig();
    loadPairedDevices();
    cleanDownloadsAtStart();
    applyWebState();
    stopping.store(false);
    startThread(workerThread, &Manager::workerLoop);
    startThread(screenThread, &Manager::screenLoop);
    queueRefresh();
}

std::vector<std::string> Manager::dropQueuedJobs() {
    std::vector<std::string> uploads;
    for (const Job& job : queue) {
        if (job.kind == JobKind::LocalZip && !job.text1.empty()) uploads.push_back(job.text1);
    }
    queue.clear();
    return uploads;
}

void Manager::teardown() {
    {
        std::lock_guard lock(mutex);
        stopping.store(true);
        cancelRequested.store(true);
    }
    wakeUp.notify_all();
    // A join refused by the system must not escape a destructor; the thread
    // has been told to stop and ends on its own.
    for (std::thread* thread : {&workerThread, &screenThread}) {
        try {
            if (thread->joinable()) thread->join();
        } catch (...) {
            thread->detach();
        }
    }
    // The web service ends before the waiting jobs go: a request in hand may
    // still queue an upload. Stopped outside the mutex, which its callbacks take.
    webServer.stop();
    webRunning.store(false);
    std::vector<std::string> uploads;
    {
        std::lock_guard lock(mutex);
        uploads = dropQueuedJobs();
    }
    deleteDroppedUploads(uploads);
}

bool Manager::webEnabled() {
    std::lock_guard lock(mutex);
    return web;
}

}  // namespace vorn
