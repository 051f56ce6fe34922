// The MPC screen through mpchost: the plugin linked in-process, its Manager
// with a test clock, two drives on the namespace's /media, a local catalog
// loaded from the first, and job bodies that only record what was queued.
// The screen thread is paused and the test runs its ticks, so every
// gesture and arming window is exact without real waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/core/clock.h"
#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/release_list.h"
#include "device/plugin/manager.h"
#include "device/plugin/tests/catalog_text.h"
#include "device/plugin/tests/namespace_rig.h"
#include "device/plugin/tests/test_support.h"
#include "device/plugin/velmora_plugin.h"
#include "tools/mpchost/host.h"

namespace {

using plugintest::countLog;
using vorn::Json;
using vorn::JobKind;

constexpr std::int64_t kStart = 5000000;
// Read by the plugin, the Manager's threads and the test, hence atomic. Both clock functions below
// return it, so the plugin's debounce and the Manager's arming windows move together.
std::atomic<std::int64_t> testNow{kStart};
std::atomic<bool> clockFails{false};
std::int64_t testClock() { return testNow.load(); }
// Only the Manager's clock can be made to throw. The plugin's own clock keeps working, so a
// parameter can still be set while the ticks fail.
std::int64_t managerClock() {
    if (clockFails.load()) throw std::runtime_error("no clock");
    return testNow.load();
}

// What the worker was given, instead of doing it.
std::mutex jobsMutex;
// Appended by the worker thread and read by the test, so each access holds jobsMutex.
std::vector<vorn::Job> jobs;
// While true, a job body does not return: the worker stays busy and later jobs stay in the queue.
std::atomic<bool> holdWorker{false};
// Read once, in prepare, when the Manager is created. It has to be set before the plugin is
// attached.
std::atomic<bool> runScreenThread{false};

// Returns a copy in the order taken, so a caller can look through it while the worker adds more.
std::vector<vorn::Job> takenJobs(JobKind kind) {
    std::lock_guard lock(jobsMutex);
    std::vector<vorn::Job> out;
    for (const vorn::Job& job : jobs) {
        if (job.kind == kind) out.push_back(job);
    }
    return out;
}

vorn::Drive drive(const std::string& name, std::uint64_t free, bool preferred) {
    vorn::Drive d;
    d.name = name;
    d.mount = "/media/" + name;
    d.fsType = "ext4";
    d.preferred = preferred;
    d.free = free;
    d.total = free * 2;
    return d;
}

// The unusable drive sits in the middle on purpose: stick is index 2 here but entry 1 among the
// usable drives, so mixing up the two counts shows. The sizes read as 2.0 GB and 1.0 MB.
std::vector<vorn::Drive> testDrives() {
    vorn::Drive broken = drive("cdrom", 0, false);
    broken.problem = "read-only";
    return {drive("card", 2147483648ull, true), broken, drive("stick", 1048576, false)};
}

// Runs as the Manager's creation hook, so the clock, drives and recording bodies are in place
// before the first job of start-up.
void prepare(vorn::Manager& m) {
    m.screenPaused.store(!runScreenThread.load());
    m.clock = managerClock;
    m.workerWaitMillis = 3600000;  // the idle worker's periodic checks stay out of the way
    m.driveScanner = testDrives;
    m.deviceInfoReader = [] {
        vorn::DeviceInfo info;
        info.cpuKind = vorn::kCpuArm64;
        info.address = "10.1.2.3";
        return info;
    };
    // Every job kind gets the recording body, so a queued Restart or Remove touches nothing on the
    // machine.
    for (auto& body : m.bodies) {
        body = [](vorn::Manager&, const vorn::Job& job) {
            {
                // The lock ends before the wait below. Held any longer, it would block takenJobs
                // for as long as the worker is held.
                std::lock_guard lock(jobsMutex);
                jobs.push_back(job);
            }
            while (holdWorker.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
    }
}

using plugintest::CatalogOffer;

// A package of the Test Maker's in the drive's catalog, its file named relatively.
CatalogOffer offer(const std::string& id, const std::string& name, const std::string& kind = "instrument",
                   const std::string& version = "1.0.0", const std::string& channel = "stable") {
    // The id shapes folder and file: "p100" gives "Test Maker - VST - p100" and "pkgs/p100.zip".
    // The Remove and status tests rely on that folder name.
    return CatalogOffer{.id = id,
                        .name = name,
                        .kind = kind,
                        .folder = "Test Maker - VST - " + id,
                        .version = version,
                        .channel = channel,
                        .url = "pkgs/" + id + ".zip",
                        .size = 2048};
}

std::vector<CatalogOffer> numbered(int count) {
    std::vector<CatalogOffer> out;
    // Counting from 100 keeps all names at three digits, so alphabetical and numeric order agree,
    // and row i is always "Plug " plus 100 + i.
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(100 + i);
        out.push_back(offer("p" + n, "Plug " + n));
    }
    return out;
}

// Gestures take the real way in: the host sets a parameter, the plugin notes it, and tick() runs
// the Manager's screen step on the test's own thread. Job bodies still run on the worker, so tests
// wait for those but can check texts at once.
class Screen : public plugintest::NamespaceTest {
protected:
    void SetUp() override {
        NamespaceTest::SetUp();
        if (IsSkipped() || !plugintest::insideNamespace()) return;
        for (const char* name : {"card", "cdrom", "stick"}) ASSERT_TRUE(vorn::makeDirs(std::string("/media/") + name));
        // No release list: a load that finds nothing wrong has no errors.
        vorn::setReleaseSourceForTests({}, "https://127.0.0.1:1/none");
        testNow.store(kStart);
        Velmora::clock.store(testClock);
        // The hook acts on a Manager as it is created, so it and the clock must be set before the
        // plugin is attached.
        vorn::Manager::creationHook = prepare;
        // Room for 1,048,576 entries up front, so the list need not grow while a test runs blocks.
        host.automations.reserve(1 << 20);
        ASSERT_TRUE(host.attach(velmoraMain)) << host.error();
        host.resume();
        // The first catalog check of start-up has run (and did nothing).
        ASSERT_TRUE(plugintest::waitFor([&] {
            // Both conditions are needed: a job that has left the queue may still be running.
            std::lock_guard lock(m().mutex);
            return m().queue.empty() && !m().busy;
        }));
        std::lock_guard lock(m().mutex);
        // With the configured sources gone, packages come from the local catalog that load()
        // writes to the card.
        m().sources.clear();
    }
    void TearDown() override {
        // Let go first: a job body still looping would keep the worker from ending when the host
        // closes.
        holdWorker.store(false);
        host.close();
        clockFails.store(false);
        // The hook and clocks are put back only after the host has closed, when the plugin no
        // longer uses them.
        vorn::Manager::creationHook = nullptr;
        Velmora::clock.store(vorn::nowMillis);
        vorn::resetReleaseSourceForTests();
        {
            // Emptied after the close, when no worker can add to it, so the next test counts from
            // zero.
            std::lock_guard lock(jobsMutex);
            jobs.clear();
        }
        NamespaceTest::TearDown();
    }

    // Goes back to mpc::Plugin first and from there down to Velmora, so the compiler can adjust
    // the address if the base does not sit at the start of the object.
    Velmora& plugin() { return *static_cast<Velmora*>(static_cast<mpc::Plugin*>(host.effect()->object)); }
    vorn::Manager& m() { return *plugin().manager.load(); }

    void load(const std::string& indexText) {
        ASSERT_TRUE(vorn::makeDirs("/media/card/.velmora/local-catalog"));
        coretest::writeText("/media/card/.velmora/local-catalog/index.json", indexText);
        // Loads on the calling thread, without the queue, so the new list can be checked as soon
        // as this returns.
        m().loadCatalogs();
    }
    void load(const std::vector<CatalogOffer>& offers) { load(plugintest::catalogText(offers)); }

    // Moves the clock on (also past the plugin's press debounce) and runs one tick.
    void tick(std::int64_t millis = 0) {
        testNow.fetch_add(millis);
        m().screenTick(gesture, seenGestures);
    }
    // The time passes before the press, so `millis` is the distance from the previous event:
    // press(24, 4999) comes 4999 ms after the press before it.
    void press(std::int32_t control, std::int64_t millis = 800) {
        testNow.fetch_add(millis);
        host.setParameter(control, 1.0f);
        tick();
    }
    std::string text(std::int32_t control) { return host.paramDisplay(control); }
    // The copy of the screen outputs that the audio thread makes.
    void publish() {
        // The raised generation tells the audio side that something changed; the blocks then copy
        // the outputs. Tests call this before host.getParameter on an output, while text() needs
        // no copy.
        m().screenGeneration.fetch_add(1);
        host.runBlocks(10, 512);
    }
    // Only adds a record to the Manager's list, with nothing written to the drive. `own` swaps the
    // row's folder for the device plugin's own one.
    void install(std::int32_t listIndex, const std::string& version, bool own = false) {
        std::lock_guard lock(m().mutex);
        // An index into the whole list, not into the seven rows on show. It must exist, as nothing
        // checks it.
        const vorn::ScreenRow row = m().screenRows()[static_cast<std::size_t>(listIndex)];
        vorn::InstalledPlugin plugin;
        plugin.drive = "/media/card";
        plugin.driveName = "card";
        plugin.folder = own ? "OLVOMPC - VST - Velmora" : row.folder;
        plugin.path = "/media/card/VST2 Plugins/" + plugin.folder;
        plugin.manifest.version = version;
        plugin.libraryFound = true;
        m().installed.push_back(plugin);
        m().publishList();
    }

    mpchost::Host host;
    // What the screen thread would remember between ticks. Kept in the fixture so that a touch or
    // drag can span several tick() calls.
    vorn::ScrollGesture gesture;
    std::int32_t seenGestures = 0;
};

TEST_F(Screen, BeforeAnyLoad) {
    IN_NAMESPACE();
    // Pairs of control number and text. An unused list row (26) is blank, while the other controls
    // without a value show a dash.
    const std::vector<std::pair<std::int32_t, std::string>> expected = {
        {1, "Ready"},      {2, "Idle"},        {3, "http://10.1.2.3:8770"},
        {5, "Not checked"}, {6, "0 plugins"},  {7, "card (2.0 GB free)"},
        {12, "No plugins"}, {13, "-"},         {14, "0 of 0"},
        {20, "Tap CHECK to load the catalog"}, {25, "-"},
        {26, ""},          {40, "0 of 0"},      {50, "-"},
    };
    for (const auto& [control, shown] : expected) EXPECT_EQ(text(control), shown) << control;
    // The text differs from run to run, so only its length is checked.
    EXPECT_EQ(text(4).size(), 6u);
}

TEST_F(Screen, LoadedListsAndEmptyLoads) {
    IN_NAMESPACE();
    // Cut off in the middle of the JSON, so parsing fails. That must read differently from the
    // valid but empty catalog loaded next.
    load("{\"schema\": 1, \"packages\": [");
    EXPECT_EQ(text(20), "Catalog unavailable");
    EXPECT_EQ(text(12), "No plugins");
    load(std::vector<CatalogOffer>{});
    EXPECT_EQ(text(20), "The catalog is empty");
    EXPECT_EQ(text(5), "Up to date");

    load(numbered(20));
    EXPECT_EQ(text(40), "1-7 of 20");
    // Controls 26 to 32 are the names of the seven visible rows; their versions begin at 33.
    for (int k = 0; k < 7; ++k) EXPECT_EQ(text(26 + k), "Plug " + std::to_string(100 + k)) << k;
    EXPECT_EQ(text(33), "1.0.0");
    EXPECT_EQ(text(12), "Plug 100");
    EXPECT_EQ(text(13), "Instrument by Test Maker");
    EXPECT_EQ(text(18), "1.0.0, 2.0 KB");
    EXPECT_EQ(text(19), "This MPC (card)");
    EXPECT_EQ(text(20), "Tap INSTALL for 1.0.0");
    EXPECT_EQ(text(25), "Plug 100");
    publish();
    EXPECT_EQ(host.getParameter(25), 0.0f);
    // Counting A as 0, P is 15, hence 15/81.
    EXPECT_FLOAT_EQ(host.getParameter(42), 15.0f / 81.0f);  // "P", an instrument
    EXPECT_FLOAT_EQ(host.getParameter(41), 15.0f / 81.0f);
}

TEST_F(Screen, PagingAndTheListControl) {
    IN_NAMESPACE();
    load(numbered(20));
    press(21);  // Prev
    EXPECT_EQ(countLog("screen: PREV"), 1);
    // Paging back from the top wraps to the last full page. With 20 rows and 7 visible, its first
    // row is index 13, shown as 14.
    EXPECT_EQ(text(40), "14-20 of 20");
    // Paging also moves the selection to the first row of the new page: index 13 is "Plug 113".
    EXPECT_EQ(text(14), "14 of 20");
    EXPECT_EQ(text(25), "Plug 113");
    EXPECT_EQ(m().scrollPosition.load(), 10000);  // the last first row
    press(22);  // Next wraps to the top
    EXPECT_EQ(text(40), "1-7 of 20");
    EXPECT_EQ(text(25), "Plug 100");
    EXPECT_EQ(m().scrollPosition.load(), 0);
    press(22);
    // 7 / 13 * 10000 = 5384.6, so the position is rounded and not cut off.
    EXPECT_EQ(m().scrollPosition.load(), 5385);  // 7 of 13, rounded
    press(21);
    // The List control scrolls without moving the selection.
    testNow.fetch_add(1000);
    host.setParameter(49, 0.0f);  // the bottom
    tick();
    EXPECT_EQ(text(40), "14-20 of 20");
    // The selected row 0 is off the visible page, so the Row control has nothing to name, while
    // the details still show "Plug 100".
    EXPECT_EQ(text(25), "-");
    EXPECT_EQ(text(12), "Plug 100");
    publish();
    EXPECT_EQ(host.getParameter(25), 1.0f);  // 7: none shown
    // The Row control picks a shown row.
    host.setParameter(25, 2.0f / 7.0f);
    tick();
    EXPECT_EQ(countLog("screen: row 2"), 1);
    // Row 2 of a page that begins at index 13 is index 15, so "Plug 115".
    EXPECT_EQ(text(12), "Plug 115");
    host.setParameter(25, 1.0f);  // 7 means none: nothing happens
    tick();
    EXPECT_EQ(text(12), "Plug 115");
}

TEST_F(Screen, RemoveNeedsTwoTapsOnTheSameRow) {
    IN_NAMESPACE();
    load(numbered(3));
    install(0, "1.0.0");
    install(2, "1.0.0", true);
    const std::string armed = "Tap REMOVE again to remove";
    EXPECT_EQ(text(20), "Up to date. REMOVE: tap twice");
    press(24);
    EXPECT_EQ(text(20), armed);
    // One millisecond inside the 5000 ms window, so this second tap still counts.
    press(24, 4999);
    // The worker takes the job on its own thread, so its arrival has to be waited for.
    ASSERT_TRUE(plugintest::waitFor([] { return takenJobs(JobKind::Remove).size() == 1; }));
    EXPECT_EQ(takenJobs(JobKind::Remove)[0].text1, "/media/card");
    EXPECT_EQ(takenJobs(JobKind::Remove)[0].text2, "Test Maker - VST - p100");
    EXPECT_EQ(text(20), "Up to date. REMOVE: tap twice");

    press(24);
    press(24, 6000);  // the arming ran out: armed again
    EXPECT_EQ(text(20), armed);
    // No tick follows: the text is worked out from the clock when read, and at exactly 5000 ms the
    // arming is already over.
    testNow.fetch_add(5000);
    EXPECT_EQ(text(20), "Up to date. REMOVE: tap twice");  // the page follows the clock
    press(24);
    // Only 800 ms lie between the two presses, so it is the change of row that drops the arming,
    // not the time.
    host.setParameter(25, 1.0f / 7.0f);  // another row, and back
    tick();
    host.setParameter(25, 0.0f);
    tick();
    press(24);
    EXPECT_EQ(text(20), armed);
    plugintest::waitFor([] { return !takenJobs(JobKind::Remove).empty(); }, 1);
    EXPECT_EQ(takenJobs(JobKind::Remove).size(), 1u);

    // A row that is not installed, and the device plugin's own row.
    for (const float row : {1.0f, 2.0f}) {
        host.setParameter(25, row / 7.0f);
        tick();
        // Two taps must leave the hint as it was: row 1 has nothing installed and row 2 stands for
        // the device plugin itself, so neither may even arm.
        const std::string hint = text(20);
        press(24);
        press(24);
        EXPECT_EQ(text(20), hint) << row;
    }
    EXPECT_EQ(takenJobs(JobKind::Remove).size(), 1u);

    // A reload that drops the armed package selects another one: a tap on it arms, it does not remove.
    host.setParameter(25, 0.0f);
    tick();
    press(24);
    load({offer("p200", "Plug 200")});
    // The new row must count as installed, or the tap could not arm and the check would prove
    // nothing.
    install(0, "1.0.0");
    press(24);
    EXPECT_EQ(text(20), armed);
    // Gives a wrongly queued second job time to appear. The result is ignored because running out
    // of time is the good outcome; the count below decides.
    plugintest::waitFor([] { return takenJobs(JobKind::Remove).size() > 1; }, 1);
    EXPECT_EQ(takenJobs(JobKind::Remove).size(), 1u);
}

TEST_F(Screen, RestartNeedsTwoPresses) {
    IN_NAMESPACE();
    const std::string armed = "Press RESTART again to restart MPC";
    press(10);
    EXPECT_EQ(countLog("screen: RESTART MPC"), 1);
    EXPECT_EQ(text(1), armed);
    // The late press opens a new window of its own, which is why the next one, 4000 ms later, is
    // accepted.
    press(10, 5001);  // too late: armed again
    EXPECT_EQ(text(1), armed);
    press(10, 4000);
    // The confirmed press uses up the arming, so the line falls back to "Ready".
    EXPECT_EQ(text(1), "Ready");
    ASSERT_TRUE(plugintest::waitFor([] { return takenJobs(JobKind::Restart).size() == 1; }));
}

TEST_F(Screen, AFailingTickIsLoggedAndTheNextGoesOn) {
    IN_NAMESPACE();
    // The steps of press() are done by hand here, because the clock has to fail between setting
    // the parameter and running the tick.
    testNow.fetch_add(1000);
    host.setParameter(10, 1.0f);  // RESTART asks the clock too
    clockFails.store(true);
    tick();
    clockFails.store(false);
    // Two log lines from one tick: gestures and presses are caught separately, so a failure in the
    // first does not keep the second from being tried.
    EXPECT_EQ(countLog("screen: a gesture failed"), 1);
    EXPECT_EQ(countLog("screen: a press failed"), 1);
    EXPECT_EQ(text(1), "Ready");  // the press taken in the failed tick is lost
    press(10);
    EXPECT_EQ(text(1), "Press RESTART again to restart MPC");
}

TEST_F(Screen, InstallQueuesTheSelectedPackage) {
    IN_NAMESPACE();
    // Cello exists only as a beta, which gives the row without a stable version that is used
    // further down.
    load({offer("a", "Anvil"), offer("b", "Bell"), offer("c", "Cello", "effect", "2.0.0", "beta")});
    press(23);
    EXPECT_EQ(countLog("screen: INSTALL"), 1);
    ASSERT_TRUE(plugintest::waitFor([] { return takenJobs(JobKind::Install).size() == 1; }));
    // The job carries the target's shown name in text1 and the package id in text2.
    const vorn::Job job = takenJobs(JobKind::Install)[0];
    EXPECT_EQ(job.text1, "This MPC (card)");
    EXPECT_EQ(job.text2, "a");
    EXPECT_EQ(job.text3, "");
    EXPECT_EQ(job.text4, "");

    // Nothing to install on a package without a stable version.
    host.setParameter(25, 2.0f / 7.0f);
    tick();
    EXPECT_EQ(text(20), "Nothing to install");
    EXPECT_EQ(text(33 + 2), "-");
    press(23);
    {
        std::lock_guard lock(m().mutex);
        EXPECT_EQ(m().queue.size(), 0u);
    }

    // A full queue refuses: the refusal shows on the status line.
    holdWorker.store(true);
    std::string ignored;
    m().queueRestart(ignored);
    // The worker must have taken this job first. Otherwise it could take one of those added below
    // and leave room in the queue.
    ASSERT_TRUE(plugintest::waitFor([] { return takenJobs(JobKind::Restart).size() == 1; }));
    {
        std::lock_guard lock(m().mutex);
        while (m().queue.size() < vorn::kQueueLimit) m().queue.push_back(vorn::Job{JobKind::Restart, "", "", "", ""});
    }
    // Bell has a stable version, so the refusal can only come from the full queue.
    host.setParameter(25, 1.0f / 7.0f);
    tick();
    press(23);
    EXPECT_EQ(text(1), "Install: too many jobs queued");
    {
        std::lock_guard lock(m().mutex);
        // Recorded as a failed result, not only shown.
        ASSERT_FALSE(m().history.empty());
        EXPECT_EQ(m().history.front().text, "Install: too many jobs queued");
        EXPECT_FALSE(m().history.front().ok);
        // Emptied before TearDown lets the worker go, so the filler jobs are not run.
        m().queue.clear();
    }
}

TEST_F(Screen, ListPadTapsAndDrags) {
    IN_NAMESPACE();
    load(numbered(20));
    // A touch near the top that rests: a tap on row 0.
    host.setParameter(51, 0.5f);
    // Measured from the top this is 0.05 of the pad; times 7 rows gives 0.35, so row 0.
    host.setParameter(52, 0.95f);
    tick();
    // At exactly 250 ms of rest the touch is still open; one more millisecond makes it a tap.
    tick(250);
    EXPECT_EQ(countLog("screen: row 0"), 0);
    tick(1);
    EXPECT_EQ(countLog("screen: row 0"), 1);
    EXPECT_EQ(text(12), "Plug 100");
    // The tick only asks for the pad to go back. The audio side does it and clears the flag, as
    // the checks after publish() show.
    EXPECT_TRUE(m().padReset.load());
    publish();
    EXPECT_EQ(host.getParameter(51), 0.0f);
    EXPECT_FALSE(m().padReset.load());

    // A drag upwards by 2.1 rows, then back by 1.2: whole rows from where it began.
    host.setParameter(52, 0.3f);
    tick();
    testNow.fetch_add(100);
    // From 0.3 to 0.6 is 0.3 of the pad, or 2.1 rows: two whole rows, so the list begins at 3.
    host.setParameter(52, 0.6f);
    tick();
    EXPECT_EQ(text(40), "3-9 of 20");
    testNow.fetch_add(100);
    // Still measured from 0.3: 0.12 * 7 = 0.84, which rounds to one row and puts the list at 2.
    host.setParameter(52, 0.42f);
    tick();
    EXPECT_EQ(text(40), "2-8 of 20");
    EXPECT_EQ(text(12), "Plug 100");  // a drag selects nothing
    // A rest of 251 ms ends the gesture here too, but after a drag it does not count as a tap, so
    // the log count stays at 1.
    tick(251);
    EXPECT_TRUE(m().padReset.load());
    EXPECT_EQ(countLog("screen: row 0"), 1);
}

TEST_F(Screen, InstallToAndWebAccess) {
    IN_NAMESPACE();
    const std::string config = "/media/card/.velmora/config.json";
    host.setParameter(7, 1.0f / 7.0f);  // the second usable drive
    tick();
    EXPECT_EQ(text(7), "stick (1.0 MB free)");
    Json saved;
    std::string error;
    // The choice is saved on the card, the preferred drive, even though it names the stick.
    ASSERT_TRUE(Json::parse(coretest::readText(config), saved, &error)) << error;
    EXPECT_EQ(saved.getString("target", ""), "/media/stick");
    // With the file gone, any further save would create it again, which is how the test sees that
    // none happens.
    ASSERT_EQ(::unlink(config.c_str()), 0);
    // Two values before one tick: only the last one is acted on, and it equals the current target.
    host.setParameter(7, 0.0f);
    host.setParameter(7, 1.0f / 7.0f);  // the current entry
    tick();
    EXPECT_FALSE(vorn::pathExists(config));
    host.setParameter(7, 5.0f / 7.0f);  // past the last usable drive
    tick();
    EXPECT_EQ(text(7), "stick (1.0 MB free)");
    EXPECT_EQ(m().targetIndex(), 1);

    host.setParameter(11, 0.0f);
    tick();
    EXPECT_EQ(text(3), "Web page off");
    EXPECT_EQ(text(4), "-");
    EXPECT_EQ(text(11), "Off");
    ASSERT_TRUE(Json::parse(coretest::readText(config), saved, &error)) << error;
    // The choice made before is not checked here, only that switching the page off reaches the
    // file.
    EXPECT_FALSE(saved.get("web").flag());
    ASSERT_EQ(::unlink(config.c_str()), 0);
    host.setParameter(11, 0.0f);  // the value it already has
    tick();
    EXPECT_FALSE(vorn::pathExists(config));
    {
        std::lock_guard lock(m().mutex);
        // A lock-out set by hand: wrong PINs counted and pairing closed until 600,000 ms, ten
        // minutes, after the start. Switching web access on must clear all three.
        m().wrongPinCount = 4;
        m().pinLockLevel = 2;
        m().pairingClosedUntil = kStart + 600000;
    }
    host.setParameter(11, 1.0f);
    tick();
    std::lock_guard lock(m().mutex);
    EXPECT_TRUE(m().web);
    EXPECT_EQ(m().wrongPinCount, 0);
    EXPECT_EQ(m().pinLockLevel, 0);
    EXPECT_EQ(m().pairingClosedUntil, 0);
}

TEST_F(Screen, StatusTexts) {
    IN_NAMESPACE();
    load({offer("a", "Anvil"), offer("b", "Bell"), offer("c", "Cello"), offer("v", "Velmora")});
    using Change = std::function<void(vorn::Manager&)>;
    // `library` false describes a plugin whose folder is there without a library to load.
    auto installedAs = [](const std::string& folder, const std::string& version, bool library = true) {
        vorn::InstalledPlugin p;
        p.drive = "/media/card";
        p.folder = folder;
        p.manifest.version = version;
        p.libraryFound = library;
        return p;
    };
    const std::string own = "OLVOMPC - VST - Velmora";
    struct Case {
        const char* what;
        // Runs with the Manager's mutex held on a state that was just reset, so each case sets
        // only what differs.
        Change change;
        std::int32_t control;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"busy", [](vorn::Manager& m) { m.busy = true; }, 2, "Working..."},
        {"busy with a percentage", [](vorn::Manager& m) { m.busy = true, m.percent = 42; }, 2, "42%"},
        {"busy with a label", [](vorn::Manager& m) { m.busy = true, m.label = "Loading\tcatalog"; }, 1,
         "Loading catalog"},
        {"restart needed", [](vorn::Manager& m) { m.needsRestart = true; }, 2, "Restart MPC to load changes"},
        {"no address", [](vorn::Manager& m) { m.deviceInfo.address.clear(); }, 3, "No network"},
        {"updates",
         [&](vorn::Manager& m) {
             // The third entry has no library and still counts as an update, unlike in the
             // installed count further down, which leaves such entries out.
             m.installed = {installedAs("Test Maker - VST - a", "0.9"), installedAs("Test Maker - VST - b", "0.1"),
                            installedAs("Test Maker - VST - c", "0.5", false)};
         },
         5, "3 available"},
        {"up to date", [](vorn::Manager& m) { m.releasesChecked = true; }, 5, "Up to date"},
        {"release list not read", [](vorn::Manager& m) { m.releasesChecked = false; }, 5, "Cannot check"},
        {"installed counts loadable plugins",
         [&](vorn::Manager& m) {
             m.installed = {installedAs("Test Maker - VST - a", "1.0.0"), installedAs("X - VST - y", "1", false)};
         },
         6, "1 plugins"},
        {"target", [](vorn::Manager& m) { m.target = "/media/stick"; }, 7, "stick (1.0 MB free)"},
        {"unusable target", [](vorn::Manager& m) { m.target = "/media/cdrom"; }, 7, "card (2.0 GB free)"},
        {"no drive", [](vorn::Manager& m) { m.drives.clear(); }, 7, "No usable drive"},
        {"the device plugin's own update",
         [&](vorn::Manager& m) {
             // Gives the last package the device plugin's folder, so 0.3.7 is behind 1.0.0. Three
             // updates are open, but the device plugin's own is the one named.
             m.packages.back().folder = own;
             m.installed = {installedAs("Test Maker - VST - a", "0.9"), installedAs("Test Maker - VST - b", "0.9"),
                            installedAs(own, "0.3.7")};
         },
         1, "New Velmora 1.0.0: tap UPDATE ALL"},
        {"two updates",
         [&](vorn::Manager& m) {
             m.installed = {installedAs("Test Maker - VST - a", "0.9"), installedAs("Test Maker - VST - b", "0.9")};
         },
         1, "2 plugins have a new version: tap UPDATE ALL"},
        {"one update", [&](vorn::Manager& m) { m.installed = {installedAs("Test Maker - VST - a", "0.9")}; }, 1,
         "1 plugin has a new version: tap UPDATE ALL"},
        {"release list not checked", [](vorn::Manager& m) { m.releasesChecked = false; }, 1,
         "No internet here? Update from the PC app over Wi-Fi"},
        {"a result older than the load gives way to the hint",
         [](vorn::Manager& m) {
             // One millisecond before the load is enough for the hint to win; one after it, in the
             // next case, and the result wins.
             m.releasesChecked = false;
             m.history.push_front(vorn::JobResult{m.catalogTime - 1, true, "Installed Anvil"});
         },
         1, "No internet here? Update from the PC app over Wi-Fi"},
        {"a newer result is shown",
         [](vorn::Manager& m) {
             m.releasesChecked = false;
             m.history.push_front(vorn::JobResult{m.catalogTime + 1, true, "Installed Anvil"});
         },
         1, "Installed Anvil"},
        {"an old result without a hint", [](vorn::Manager& m) {
             // Age alone does not hide a result: with the releases checked there is no hint to
             // take its place.
             m.history.push_front(vorn::JobResult{m.catalogTime - 1, false, "Remove: not installed"});
         },
         1, "Remove: not installed"},
        {"nothing to say", [](vorn::Manager&) {}, 1, "Ready"},
    };
    vorn::Manager& manager = m();
    std::vector<vorn::CatalogPackage> packages;
    std::vector<vorn::Drive> drives;
    {
        std::lock_guard lock(manager.mutex);
        // Kept because some cases change or clear these lists; the loop puts them back each time.
        packages = manager.packages;
        drives = manager.drives;
        manager.releasesChecked = true;
    }
    for (const Case& c : cases) {
        {
            // Reset and change happen under one lock, so other threads see no half-made state. It
            // is released before the text is read.
            std::lock_guard lock(manager.mutex);
            manager.busy = false;
            manager.percent = -1;
            manager.label.clear();
            manager.needsRestart = false;
            manager.deviceInfo.address = "10.1.2.3";
            manager.releasesChecked = true;
            manager.installed.clear();
            manager.history.clear();
            manager.target.clear();
            manager.packages = packages;
            manager.drives = drives;
            c.change(manager);
        }
        EXPECT_EQ(text(c.control), c.shown) << c.what;
    }
    std::lock_guard lock(manager.mutex);
    manager.busy = false;
}

// The real screen thread: a Check press reaches the queue on its own.
class ScreenThread : public Screen {
protected:
    void SetUp() override {
        // Must come before the base SetUp, where prepare reads it while the Manager is created.
        runScreenThread.store(true);
        Screen::SetUp();
    }
    void TearDown() override {
        Screen::TearDown();
        // Reset only once the base has closed the host, so later tests get a paused screen thread
        // again.
        runScreenThread.store(false);
    }
};

TEST_F(ScreenThread, CheckQueuesARefresh) {
    IN_NAMESPACE();
    // Start-up may already have queued a Refresh, so the test looks for one more than before
    // instead of a fixed number.
    const std::size_t before = takenJobs(JobKind::Refresh).size();
    testNow.fetch_add(1000);
    // No tick() here: the running screen thread has to notice the press itself.
    host.setParameter(8, 1.0f);
    EXPECT_TRUE(plugintest::waitFor([] { return countLog("screen: CHECK") == 1; }));
    EXPECT_TRUE(plugintest::waitFor([&] { return takenJobs(JobKind::Refresh).size() == before + 1; }));
}

// Display texts read on the host's threads while the lists change under
// them, the screen thread acts and the audio thread publishes. Run under
// ThreadSanitizer as well.
TEST_F(ScreenThread, TextsWhileTheListsChange) {
    IN_NAMESPACE();
    load(numbered(30));
    // One row with an update and one that is current, so the readers meet both kinds of text.
    install(3, "0.9");
    install(4, "1.0.0");
    std::vector<vorn::CatalogPackage> lists[2];
    std::vector<vorn::InstalledPlugin> plugins[2];
    {
        std::lock_guard lock(m().mutex);
        lists[0] = m().packages;
        // Shrinking from 30 packages to 5 leaves rows, scroll position and selection pointing past
        // the end, which the readers must survive.
        lists[1] = std::vector<vorn::CatalogPackage>(lists[0].begin(), lists[0].begin() + 5);
        plugins[0] = m().installed;
    }
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (std::int32_t control = 0; control < kVelmoraControls; ++control) {
                // No text may be longer than 95 characters, whatever state the lists are in at
                // that moment.
                if (host.paramDisplay(control).size() > 95) ADD_FAILURE() << control;
            }
            reads.fetch_add(1);
        }
    });
    std::thread audio([&] {
        while (!done.load()) host.runBlock(512);
    });
    for (int round = 0; round < 200; ++round) {
        {
            std::lock_guard lock(m().mutex);
            m().packages = lists[round % 2];
            // The lists alternate every 2 rounds and the installed ones follow a cycle of 3, so
            // each pairing comes up within 6 rounds.
            m().installed = plugins[round % 3 == 0 ? 1 : 0];
            m().publishList();
        }
        m().publishStatus("Round " + std::to_string(round));
        if (round % 10 == 0) m().finishJob(round % 20 == 0, "Result " + std::to_string(round));
        // These requests go straight into the Manager's atomics, past the host and the debounce,
        // so the screen thread has work in every round.
        m().pressedButtons.fetch_or(round % 3 == 0 ? 16 : 8);
        m().rowRequest.store(round % 8);
        m().padPosition.store(round * 37 % 10000);
        m().gestureCount.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The result is not checked here: leaving before the joins would destroy running threads and
    // end the program. The count is checked once both have stopped.
    plugintest::waitFor([&] { return reads.load() >= 20; }, 60);
    done.store(true);
    reader.join();
    audio.join();
    EXPECT_GE(reads.load(), 20);
}

// The layout's structural rules: one pageData of version 1 with 1 to 32
// tabs whose function keys differ, every control shown once, a Q-Links map
// of version 4 with one entry per tab, and the build's copy the same.
TEST(ScreenSkin, LayoutRules) {
    const std::string skins = std::string(VELMORA_SKIN_SOURCE) + "/Plugin Skins/";
    Json tui;
    Json qlinks;
    std::string error;
    ASSERT_TRUE(Json::parse(coretest::readText(skins + "TUI.json"), tui, &error)) << error;
    ASSERT_TRUE(Json::parse(coretest::readText(skins + "Q-Links.json"), qlinks, &error)) << error;
    const Json& page = tui.get("pageData");
    ASSERT_TRUE(page.isObject());
    EXPECT_TRUE(page.get("version").isNumber());
    EXPECT_EQ(page.get("version").number(), 1.0);
    const Json::Items& tabs = page.get("tabs").items();
    ASSERT_GE(tabs.size(), 1u);
    ASSERT_LE(tabs.size(), 32u);
    std::vector<std::string> keys;
    std::vector<int> shown(kVelmoraControls, 0);
    std::vector<std::string> tabNames;
    for (const Json& tab : tabs) {
        ASSERT_TRUE(tab.isObject());
        tabNames.push_back(tab.getString("tabName", ""));
        EXPECT_FALSE(tabNames.back().empty());
        // An absent sub index counts as 0, so a tab with key 1 and one with key 1, sub 0 both
        // become "1/0" and clash.
        const std::string key = tab.get("fnKeyIndex").dump(false) + "/" +
                                (tab.find("fnKeySubIndex") ? tab.get("fnKeySubIndex").dump(false) : "0");
        EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 0) << key;
        keys.push_back(key);
        for (const Json& control : tab.get("controls").items()) {
            // A control without a number becomes -1 and stops at the next assertion, before it
            // could be used as an index.
            const auto param = static_cast<std::int32_t>(control.getNumber("param", -1));
            ASSERT_GE(param, 0);
            ASSERT_LT(param, kVelmoraControls);
            ++shown[static_cast<std::size_t>(param)];
            for (const char* image : {"image", "onImage", "offImage", "filmStrip"}) EXPECT_EQ(control.find(image), nullptr);
        }
    }
    // Counts the controls shown exactly once. Being equal to the total rules out both a forgotten
    // control and a repeated one.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), 1), kVelmoraControls);
    EXPECT_EQ(tabNames, (std::vector<std::string>{"Status", "List", "Details"}));
    EXPECT_EQ(qlinks.get("version").number(), 4.0);
    const Json::Items& map = qlinks.get("Screen Mode Q-Links").get("map").items();
    ASSERT_EQ(map.size(), tabs.size());
    for (const Json& entry : map) {
        ASSERT_TRUE(entry.get("Q-Links").isObject());
        for (const auto& [name, value] : entry.get("Q-Links").members()) {
            // Whole numbers only, either a control that exists or -1.
            EXPECT_TRUE(value.isNumber() && value.number() >= -1 && value.number() < kVelmoraControls &&
                        value.number() == static_cast<int>(value.number()))
                << name;
        }
    }
    const std::string copied = std::string(VELMORA_PLUGIN_FOLDER) + "/Plugin Skins/";
    for (const char* file : {"TUI.json", "Q-Links.json"}) {
        // Compared as text, so even a change of spacing in one copy is noticed.
        EXPECT_EQ(coretest::readText(copied + file), coretest::readText(skins + file)) << file;
    }
    EXPECT_TRUE(vorn::isRegularFile(std::string(VELMORA_PLUGIN_FOLDER) + "/libvelmora.so"));
}

}  // namespace
