// The screen thread: presses, row choices and List pad touches become list
// changes and queued jobs. One lock per action, never held across a queue
// call or the web server's start and stop.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "device/core/log.h"
#include "device/plugin/manager.h"

namespace vorn {

namespace {

constexpr auto kTick = std::chrono::milliseconds(20);
constexpr std::int64_t kArmedFor = 5000;

enum Button : std::int32_t {
    kCheck = 1,
    kUpdateAll = 2,
    kRestart = 4,
    kPrev = 8,
    kNext = 16,
    kInstall = 32,
    kRemove = 64,
};

}  // namespace

void Manager::screenLoop() {
    ScrollGesture gesture;
    std::int32_t seenGestures = gestureCount.load(std::memory_order_acquire);
    while (!stopping.load()) {
        std::this_thread::sleep_for(kTick);
#ifdef VORN_TEST_HOOKS
        if (screenPaused.load()) {
            seenGestures = gestureCount.load(std::memory_order_acquire);
            continue;
        }
#endif
        screenTick(gesture, seenGestures);
    }
}

void Manager::screenTick(ScrollGesture& gesture, std::int32_t& seenGestures) {
    const std::int32_t count = gestureCount.load(std::memory_order_acquire);
    try {
        const std::int64_t now = clock();
        bool ended = false;
        if (count == seenGestures) {
            const ScrollGesture::Finish finish = gesture.finish(now);
            if (finish.end == ScrollGesture::End::Tap) selectRow(finish.row);
            ended = finish.end != ScrollGesture::End::None;
        } else {
            std::int32_t first = 0;
            {
                std::lock_guard lock(mutex);
                first = firstRow;
            }
            seenGestures = count;
            if (const auto scroll = gesture.move(now, padPosition.load(std::memory_order_acquire), first)) {
                scrollRows(*scroll);
            }
        }
        if (ended) {
            padReset.store(true);
            screenGeneration.fetch_add(1);
        }
    } catch (...) {
        log("screen: a gesture failed");
    }

    try {
        const std::int32_t buttons = pressedButtons.exchange(0);
        const std::int32_t row = rowRequest.exchange(-1);
        const std::int32_t entry = targetRequest.exchange(-1);
        const std::int32_t webWanted = webRequest.exchange(-1);
        const std::int32_t scroll = scrollRequest.exchange(-1);
        if (scroll >= 0) setScroll(static_cast<float>(scroll) / 10000.0f);
        if (row >= 0) selectRow(row);
        if ((buttons & kPrev) != 0) turnPage(-1);
        if ((buttons & kNext) != 0) turnPage(+1);
        if ((buttons & kInstall) != 0) pressInstall();
        if ((buttons & kRemove) != 0) pressRemove();
        if ((buttons & kCheck) != 0) {
            log("screen: CHECK");
            queueRefresh();
        }
        if ((buttons & kUpdateAll) != 0) {
            log("screen: UPDATE ALL");
            std::string ignored;  // nothing to show for a refused UPDATE ALL
            queueUpdateAll(ignored);
        }
        if ((buttons & kRestart) != 0) pressRestart();
        if (entry >= 0) setTarget(entry);
        if (webWanted >= 0) setWebAccess(webWanted == 1);
    } catch (...) {
        log("screen: a press failed");
    }
}

void Manager::scrollRows(std::int32_t first) {
    std::lock_guard lock(mutex);
    // One row a package: counted without building the rows, which publishList does.
    const std::int32_t clamped = clampFirstRow(static_cast<std::int32_t>(packages.size()), first);
    if (clamped == firstRow) return;
    firstRow = clamped;
    publishList();
}

void Manager::selectRow(std::int32_t screenRow) {
    std::lock_guard lock(mutex);
    const std::vector<ScreenRow> rows = screenRows();
    const std::int32_t index = rowToIndex(static_cast<std::int32_t>(rows.size()), firstRow, screenRow);
    if (index < 0) return;
    std::string key = rows[static_cast<std::size_t>(index)].key();
    if (key != selectedKey) {
        log("screen: row %d", screenRow);
        selectedKey = std::move(key);
        removeArmedUntil = 0;
    }
    publishList();
}

void Manager::setScroll(float fraction) {
    std::lock_guard lock(mutex);
    const auto count = static_cast<std::int32_t>(packages.size());  // one row a package
    if (count == 0) return;
    const double x = std::isfinite(fraction) ? std::clamp(static_cast<double>(fraction), 0.0, 1.0) : 0.0;
    firstRow = static_cast<std::int32_t>(x * lastFirstRow(count) + 0.5);
    publishList();
}

void Manager::turnPage(std::int32_t direction) {
    log("screen: %s", direction < 0 ? "PREV" : "NEXT");
    std::lock_guard lock(mutex);
    const std::vector<ScreenRow> rows = screenRows();
    firstRow = pageStep(static_cast<std::int32_t>(rows.size()), firstRow, direction);
    selectedKey = rows.empty() ? std::string() : rows[static_cast<std::size_t>(firstRow)].key();
    removeArmedUntil = 0;
    publishList();
}

void Manager::pressInstall() {
    log("screen: INSTALL");
    std::string source;
    std::string id;
    {
        std::lock_guard lock(mutex);
        const std::vector<ScreenRow> rows = screenRows();
        if (rows.empty()) return;
        const ScreenRow& row = rows[findRowByKey(rows, selectedKey)];
        if (row.installAction() == 0) return;
        source = row.source;
        id = row.id;
    }
    // The job picks the newest allowed version and the drive itself.
    std::string error;
    if (!queueInstall(source, id, "", "", error)) {
        std::lock_guard lock(mutex);
        recordResult(false, "Install: " + error);
    }
}

void Manager::pressRemove() {
    log("screen: REMOVE");
    std::string drive;
    std::string folder;
    {
        std::lock_guard lock(mutex);
        const std::vector<ScreenRow> rows = screenRows();
        if (rows.empty()) return;
        const ScreenRow& row = rows[findRowByKey(rows, selectedKey)];
        if (row.removeAction() == 0) return;
        const std::int64_t now = clock();
        std::string key = row.key();
        if (now >= removeArmedUntil || key != removeArmedKey) {
            removeArmedKey = std::move(key);
            removeArmedUntil = now + kArmedFor;
            screenGeneration.fetch_add(1);
            return;
        }
        removeArmedUntil = 0;
        drive = row.installedDrive;
        folder = row.folder;
    }
    std::string error;
    if (!queueRemove(drive, folder, error)) {
        std::lock_guard lock(mutex);
        recordResult(false, "Remove: " + error);
    }
}

void Manager::pressRestart() {
    log("screen: RESTART MPC");
    bool confirmed = false;
    {
        std::lock_guard lock(mutex);
        const std::int64_t now = clock();
        confirmed = now < restartArmedUntil;
        restartArmedUntil = confirmed ? 0 : now + kArmedFor;
    }
    screenGeneration.fetch_add(1);
    if (confirmed) {
        std::string ignored;  // a refused restart is not recorded
        queueRestart(ignored);
    }
}

void Manager::setTarget(std::int32_t entry) {
    std::lock_guard lock(mutex);
    std::int32_t number = 0;
    for (const Drive& drive : drives) {
        if (!drive.problem.empty()) continue;
        if (number++ != entry) continue;
        if (drive.mount == target) return;
        target = drive.mount;
        saveConfig();
        screenGeneration.fetch_add(1);
        return;
    }
}

void Manager::setWebAccess(bool on) {
    {
        std::lock_guard lock(mutex);
        if (web == on) return;
        web = on;
        // Switching the page on from the MPC itself reopens pairing at once.
        if (on) {
            wrongPinCount = 0;
            pinLockLevel = 0;
            pairingClosedUntil = 0;
        }
        saveConfig();
    }
    screenGeneration.fetch_add(1);
    applyWebState();
}

}  // namespace vorn
