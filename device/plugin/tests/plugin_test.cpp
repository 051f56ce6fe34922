// The device plugin as the MPC meets it: its texts and the shared Manager's
// life through mpchost, and the plugin linked in-process, where a test clock
// and the Manager's exchange fields show the press, publish and echo rules.
#include <dirent.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/core/clock.h"
#include "device/core/tests/temp_dir.h"
#include "device/core/velmora_version.h"
#include "device/plugin/manager.h"
#include "device/plugin/tests/namespace_rig.h"
#include "device/plugin/tests/test_support.h"
#include "device/plugin/velmora_plugin.h"
#include "tools/mpchost/host.h"

namespace {

using plugintest::NamespaceTest;

constexpr std::int32_t kDisplayTexts[] = {0,  1,  2,  3,  4,  5,  6,  12, 13, 14, 15, 16, 17, 18, 19, 20,
                                          26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 50};

int threadCount() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return n;
}

int countInFile(const std::string& path, const std::string& text) {
    const std::string content = coretest::readText(path);
    int n = 0;
    for (std::size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) ++n;
    return n;
}

// The library itself, as the MPC loads it.
bool loadVelmora(mpchost::Host& host) { return host.load(VELMORA_LIBRARY); }

class VelmoraNamespace : public NamespaceTest {};

TEST_F(VelmoraNamespace, TextsAfterResume) {
    IN_NAMESPACE();
    mpchost::Host host;
    ASSERT_TRUE(loadVelmora(host)) << host.error();
    host.resume();
    EXPECT_EQ(host.paramDisplay(0), "v0.3.7");
    EXPECT_EQ(host.paramDisplay(8), "Tap");
    EXPECT_EQ(host.paramDisplay(10), "Tap twice");
    EXPECT_EQ(host.paramDisplay(24), "Tap twice");
    EXPECT_EQ(host.paramDisplay(11), "On");
    EXPECT_EQ(host.getParameter(11), 1.0f);
    EXPECT_EQ(host.paramDisplay(25), "-");
    EXPECT_EQ(host.paramDisplay(49), "1.00");
}

TEST_F(VelmoraNamespace, WebAccessOffFromConfig) {
    IN_NAMESPACE();
    coretest::writeText("/tmp/velmora/config.json", "{\"web\": false}");
    mpchost::Host host;
    ASSERT_TRUE(loadVelmora(host)) << host.error();
    host.setParameter(11, 1.0f);
    host.resume();
    EXPECT_EQ(host.paramDisplay(11), "Off");
    EXPECT_EQ(host.getParameter(11), 0.0f);
}

TEST_F(VelmoraNamespace, TwoInstancesShareOneManager) {
    IN_NAMESPACE();
    const std::string logFile = "/tmp/velmora/vorn.log";
    const std::string line = "Velmora " + std::string(vorn::kVelmoraVersion) + " starting";
    auto first = std::make_unique<mpchost::Host>();
    auto second = std::make_unique<mpchost::Host>();
    ASSERT_TRUE(loadVelmora(*first)) << first->error();
    ASSERT_TRUE(loadVelmora(*second)) << second->error();
    const int before = threadCount();
    first->resume();
    second->resume();
    first->resume();  // a second switch-on takes nothing more
    EXPECT_EQ(countInFile(logFile, line), 1);
    EXPECT_EQ(threadCount(), before + 3);  // the worker, the screen thread and the web server
    first.reset();
    EXPECT_EQ(threadCount(), before + 3);
    EXPECT_EQ(second->paramDisplay(8), "Tap");
    second.reset();
    // A joined thread can still be listed for a moment while the kernel ends
    // it (a long moment under the emulator), so its leaving is waited for.
    EXPECT_TRUE(plugintest::waitFor([&] { return threadCount() == before; }, 10))
        << threadCount() << " threads, " << before << " before the switch-on";
    EXPECT_EQ(countInFile(logFile, line), 1);
}

// ---- in-process: the plugin and its Manager side by side ----

std::atomic<std::int64_t> fakeNow{1000000};
std::int64_t fakeClock() { return fakeNow.load(); }

// These tests read and set the exchange fields themselves, so the screen
// thread, which would take the inputs and publish the list, stays idle.
void pauseScreen(vorn::Manager& m) { m.screenPaused.store(true); }

class VelmoraInProcess : public NamespaceTest {
protected:
    void SetUp() override {
        NamespaceTest::SetUp();
        if (IsSkipped() || !plugintest::insideNamespace()) return;
        Velmora::clock.store(fakeClock);
        vorn::Manager::creationHook = pauseScreen;
        host.automations.reserve(1 << 20);
        ASSERT_TRUE(host.attach(velmoraMain)) << host.error();
    }
    void TearDown() override {
        host.close();
        vorn::Manager::creationHook = nullptr;
        Velmora::clock.store(vorn::nowMillis);
        NamespaceTest::TearDown();
    }

    Velmora& plugin() { return *static_cast<Velmora*>(static_cast<mpc::Plugin*>(host.effect()->object)); }
    vorn::Manager& manager() { return *plugin().manager.load(); }
    void at(std::int64_t offset) { fakeNow.store(1000000 + offset); }
    // Waits for the first catalog check of start-up to end, so that only the
    // test changes the screen from here on.
    void settle() {
        vorn::Manager& m = manager();
        ASSERT_TRUE(plugintest::waitFor([&] {
            std::lock_guard lock(m.mutex);
            return m.queue.empty() && !m.busy;
        }));
    }

    mpchost::Host host;
};

TEST_F(VelmoraInProcess, PressesAreDebouncedAndReleasesIgnored) {
    IN_NAMESPACE();
    host.resume();
    std::atomic<std::int32_t>& pressed = manager().pressedButtons;
    pressed.store(0);
    at(0);
    host.setParameter(8, 1.0f);
    EXPECT_EQ(pressed.exchange(0), 1);
    host.setParameter(8, 0.0f);  // a release
    at(300);
    host.setParameter(8, 1.0f);
    EXPECT_EQ(pressed.exchange(0), 0);
    at(699);
    host.setParameter(8, 1.0f);
    EXPECT_EQ(pressed.exchange(0), 0);
    at(700);
    host.setParameter(8, 1.0f);
    EXPECT_EQ(pressed.exchange(0), 1);
    // Each button has its own debounce and its own bit.
    const std::pair<std::int32_t, std::int32_t> buttons[] = {{9, 2},   {10, 4},  {21, 8},
                                                             {22, 16}, {23, 32}, {24, 64}};
    for (const auto& [index, bit] : buttons) {
        host.setParameter(index, 1.0f);
        host.setParameter(index, 1.0f);
        EXPECT_EQ(pressed.exchange(0), bit) << index;
    }
}

TEST_F(VelmoraInProcess, InputControlsFillTheRequests) {
    IN_NAMESPACE();
    host.resume();
    vorn::Manager& m = manager();
    host.setParameter(7, 3.0f / 7.0f);
    EXPECT_EQ(m.targetRequest.exchange(-1), 3);
    host.setParameter(25, 0.0f);
    EXPECT_EQ(m.rowRequest.exchange(-1), 0);
    host.setParameter(11, 0.0f);
    EXPECT_EQ(m.webRequest.exchange(-1), 0);
    host.setParameter(11, 1.0f);
    EXPECT_EQ(m.webRequest.exchange(-1), 1);
    host.setParameter(49, 0.25f);
    EXPECT_EQ(m.scrollRequest.exchange(-1), 7500);
    const std::int32_t gestures = m.gestureCount.load();
    host.setParameter(52, 0.4f);
    EXPECT_EQ(m.padPosition.load(), 4000);
    host.setParameter(51, 0.9f);  // an X move reports the Y position
    EXPECT_EQ(m.padPosition.load(), 4000);
    EXPECT_EQ(m.gestureCount.load(), gestures + 2);
    // Display controls are ignored when the host moves them.
    host.setParameter(1, 1.0f);
    host.setParameter(41, 0.5f);
    EXPECT_EQ(m.pressedButtons.load(), 0);
}

TEST_F(VelmoraInProcess, PressBeforeResumeWaitsForTheManager) {
    IN_NAMESPACE();
    at(0);
    host.setParameter(8, 1.0f);
    host.resume();
    vorn::Manager& m = manager();
    EXPECT_EQ(m.pressedButtons.load(), 0);  // it goes out with the next forwarded change
    host.setParameter(52, 0.5f);
    EXPECT_EQ(m.pressedButtons.load(), 1);
    EXPECT_EQ(m.padPosition.load(), 5000);
}

TEST_F(VelmoraInProcess, ChunkRestoresValuesButRaisesNothing) {
    IN_NAMESPACE();
    host.resume();
    vorn::Manager& m = manager();
    at(0);
    host.setParameter(8, 1.0f);
    host.setParameter(7, 1.0f);
    host.setParameter(52, 0.7f);
    const std::vector<std::uint8_t> chunk = host.saveChunk();
    host.setParameter(7, 0.0f);
    host.setParameter(52, 0.0f);
    m.pressedButtons.store(0);
    m.targetRequest.store(-1);
    const std::int32_t gestures = m.gestureCount.load();
    at(5000);
    EXPECT_EQ(host.loadChunk(chunk), 1);
    EXPECT_EQ(host.getParameter(7), 1.0f);
    EXPECT_EQ(host.getParameter(8), 1.0f);
    EXPECT_EQ(m.pressedButtons.load(), 0);
    EXPECT_EQ(m.targetRequest.load(), -1);
    EXPECT_EQ(m.gestureCount.load(), gestures);
    EXPECT_EQ(Velmora::programLoadDepth.load(), 0);
}

TEST_F(VelmoraInProcess, PublishCopiesRowPicturesAndList) {
    IN_NAMESPACE();
    host.setBlockSize(512);
    host.resume();
    settle();
    vorn::Manager& m = manager();
    at(0);
    m.screenGeneration.fetch_add(1);
    host.runBlocks(9);  // a little over 0.1 s: the first publish
    EXPECT_EQ(host.paramDisplay(25), "-");
    EXPECT_EQ(host.getParameter(25), 1.0f);  // row 7 of 0..7
    EXPECT_EQ(host.getParameter(41), 1.0f);  // no picture
    {
        std::lock_guard lock(m.mutex);
        m.selectedRow.store(2);
        m.selectedPicture.store(27);
        m.rowPictures[0].store(5);
        m.scrollPosition.store(2500);
        m.screenGeneration.fetch_add(1);
    }
    at(10000);
    host.setParameter(49, 0.3f);  // the user is on the List control
    at(10600);
    host.runBlocks(9);
    EXPECT_FLOAT_EQ(host.getParameter(25), 2.0f / 7.0f);
    EXPECT_FLOAT_EQ(host.getParameter(41), 27.0f / 81.0f);
    EXPECT_FLOAT_EQ(host.getParameter(42), 5.0f / 81.0f);
    EXPECT_FLOAT_EQ(host.getParameter(49), 0.3f);
    m.screenGeneration.fetch_add(1);
    at(10601);
    m.scrollRequest.store(-1);
    host.runBlocks(9);
    EXPECT_FLOAT_EQ(host.getParameter(49), 0.75f);
    EXPECT_EQ(m.scrollRequest.load(), -1);  // the plugin's own change is not sent back
    m.padReset.store(true);
    host.setParameter(51, 0.6f);
    m.screenGeneration.fetch_add(1);
    host.runBlocks(9);
    EXPECT_EQ(host.getParameter(51), 0.0f);
    EXPECT_FALSE(m.padReset.load());
}

TEST_F(VelmoraInProcess, LongTextsAreCutAt95Bytes) {
    IN_NAMESPACE();
    host.resume();
    // The first Refresh clears the label when it ends: set it only after that.
    // The status line shows the label of a running job.
    settle();
    {
        std::lock_guard lock(manager().mutex);
        manager().busy = true;
        manager().label = std::string(120, 'x');
    }
    std::array<char, 104> buffer;
    buffer.fill('#');
    EXPECT_EQ(host.dispatch(mpc::effGetParamDisplay, 1, 0, buffer.data()), 0);
    EXPECT_EQ(std::strlen(buffer.data()), 95u);
    EXPECT_EQ(buffer[96], '#');  // nothing past the 96 bytes the host gives
    // The status line comes fitted already; the target line names the drive
    // as it is, so the plugin's own cut shows there.
    {
        std::lock_guard lock(manager().mutex);
        vorn::Drive drive;
        drive.name = std::string(120, 'y');
        drive.mount = "/media/" + drive.name;
        manager().drives = {drive};
    }
    buffer.fill('#');
    EXPECT_EQ(host.dispatch(mpc::effGetParamDisplay, 7, 0, buffer.data()), 0);
    EXPECT_EQ(std::string(buffer.data()), std::string(95, 'y'));
    EXPECT_EQ(buffer[96], '#');
    EXPECT_EQ(host.dispatch(mpc::effGetParamDisplay, 53, 0, buffer.data()), 0);
    EXPECT_EQ(host.dispatch(mpc::effGetParamDisplay, -1, 0, buffer.data()), 0);
    EXPECT_EQ(host.dispatch(mpc::effGetParamDisplay, 1, 0, nullptr), 0);
}

// Which display controls were automated in the last block, and with what.
struct Publish {
    std::int64_t frame;
    std::vector<mpchost::Automation> automations;
};

std::vector<Publish> runAndRecord(mpchost::Host& host, vorn::Manager& m, double seconds, std::int32_t block,
                                  bool changeEveryBlock) {
    std::vector<Publish> publishes;
    const auto blocks = static_cast<std::int64_t>(seconds * 44100.0 / block);
    for (std::int64_t b = 0; b < blocks; ++b) {
        if (changeEveryBlock) m.screenGeneration.fetch_add(1);
        host.automations.clear();
        host.runBlock(block);
        std::vector<mpchost::Automation> texts;
        for (const mpchost::Automation& a : host.automations) {
            if (Velmora::isDisplayText(a.index)) texts.push_back(a);
        }
        if (!texts.empty()) publishes.push_back({(b + 1) * block, texts});
    }
    return publishes;
}

void expectPublishRules(const std::vector<Publish>& publishes, std::int64_t minGap, std::int64_t maxGap) {
    ASSERT_GE(publishes.size(), 2u);
    float last = -1.0f;
    for (std::size_t k = 0; k < publishes.size(); ++k) {
        const Publish& p = publishes[k];
        ASSERT_EQ(p.automations.size(), std::size(kDisplayTexts)) << "publish " << k;
        for (std::size_t j = 0; j < p.automations.size(); ++j) {
            EXPECT_EQ(p.automations[j].index, kDisplayTexts[j]);
            EXPECT_EQ(p.automations[j].value, p.automations[0].value);
        }
        const float value = p.automations[0].value;
        EXPECT_TRUE(value == 0.0f || value == 0.001f) << value;
        EXPECT_NE(value, last) << "publish " << k << " did not alternate";
        last = value;
        if (k > 0) {
            const std::int64_t gap = p.frame - publishes[k - 1].frame;
            EXPECT_GE(gap, minGap) << "publish " << k;
            EXPECT_LE(gap, maxGap) << "publish " << k;
        }
    }
}

TEST_F(VelmoraInProcess, DisplayControlsAreNudgedAtTheirPace) {
    IN_NAMESPACE();
    for (const double rate : {44100.0, 0.0}) {
        SCOPED_TRACE(rate);
        host.setSampleRate(rate);
        host.setBlockSize(256);
        host.resume();
        settle();
        vorn::Manager& m = manager();
        // A screen that changes all the time: at most one publish per 0.1 s.
        expectPublishRules(runAndRecord(host, m, 3.0, 256, true), 4410, 4410 + 256);
        // A screen that never changes: still one every 2 s.
        const std::vector<Publish> quiet = runAndRecord(host, m, 7.0, 256, false);
        EXPECT_GE(quiet.size(), 3u);
        expectPublishRules(quiet, 88200, 88200 + 256);
    }
}

}  // namespace
