// config.json and the catalog sources: the source rules and the load rules on
// values, then the Manager's loading, saving, migration and settings requests
// on ext4 loop images mounted as the MPC's drives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/text.h"
#include "device/packages/drives.h"
#include "device/plugin/manager.h"
#include "device/plugin/settings.h"
#include "device/plugin/tests/namespace_rig.h"
#include "device/plugin/tests/test_support.h"

namespace {

using plugintest::countLog;
using vorn::CatalogSource;
using vorn::Json;

// A text that doesn't parse records a failure and the test goes on with whatever the value then
// holds, so a typo in a test's JSON shows up with the text itself and not just as an odd result
// further down.
Json parsed(const std::string& text) {
    Json value;
    EXPECT_TRUE(Json::parse(text, value)) << text;
    return value;
}

// Order and repeats are kept, so comparing the result with a list also checks that sources stay in
// the order they were given.
std::vector<std::string> names(const std::vector<CatalogSource>& sources) {
    std::vector<std::string> out;
    for (const CatalogSource& s : sources) out.push_back(s.name);
    return out;
}

// Name, type and url go through the JSON writer, so a tab or a quote in them arrives escaped. The
// extra text is pasted in raw before the closing brace and so has to start with its own comma, as
// in ", \"enabled\": false".
std::string source(const std::string& name, const std::string& type = "vorn",
                   const std::string& url = "https://example.org/index.json", const std::string& extra = "") {
    return "{\"name\": " + Json(name).dump(false) + ", \"type\": " + Json(type).dump(false) +
           ", \"url\": " + Json(url).dump(false) + extra + "}";
}

// The names run from "Catalog 0" upward and differ from one another, so a list built here can
// break the limit on its length without also breaking the rule on repeated names.
std::string sourceArray(int count) {
    std::string text = "[";
    for (int k = 0; k < count; ++k) text += (k ? ", " : "") + source("Catalog " + std::to_string(k));
    return text + "]";
}

TEST(CatalogSources, WhichEntriesAreKept) {
    // The prefix is 20 bytes long and 480 more make the longest url that is still accepted. The
    // case that appends one "b" steps just over the limit.
    const std::string longUrl = "https://example.org/" + std::string(480, 'a');  // 500 bytes
    struct Case {
        const char* what;
        std::string json;
        std::vector<std::string> kept;
    };
    // An entry that breaks a rule is dropped alone and its neighbours stay. Case matters unevenly:
    // "olvo plugins" is refused in both spellings tried, the old community name just in its exact
    // spelling, and "A" and "a" count as two names. Of two equal names the first wins. The case
    // with a bad entry before ten good ones cuts the opening bracket off sourceArray(10) with
    // substr(1), so that both parts form one array of eleven, and all ten good ones must survive.
    const Case cases[] = {
        {"plain", "[" + source("Mine") + "]", {"Mine"}},
        {"name trimmed", "[" + source("  Mine \t") + "]", {"Mine"}},
        {"openmpc type", "[" + source("Community", "openmpc") + "]", {"Community"}},
        {"reserved name in capitals", "[" + source("OLVO PLUGINS") + "]", {}},
        {"reserved name in any case", "[" + source("olvo Plugins") + "]", {}},
        {"the old community name", "[" + source("OLVOMPC community") + "]", {}},
        {"the old community name, other case", "[" + source("olvompc community") + "]", {"olvompc community"}},
        {"type in capitals", "[" + source("A", "Vorn") + "]", {}},
        {"type with a blank", "[" + source("A", " vorn") + "]", {}},
        {"plain http", "[" + source("A", "vorn", "http://example.org/index.json") + "]", {}},
        {"scheme in capitals", "[" + source("A", "vorn", "HTTPS://example.org/index.json") + "]", {}},
        {"url trimmed", "[" + source("A", "vorn", " https://example.org/x.json ") + "]", {"A"}},
        {"url of 500 bytes", "[" + source("A", "vorn", longUrl) + "]", {"A"}},
        {"url of 501 bytes", "[" + source("A", "vorn", longUrl + "b") + "]", {}},
        {"name of 60 bytes", "[" + source(std::string(60, 'n')) + "]", {std::string(60, 'n')}},
        {"name of 61 bytes", "[" + source(std::string(61, 'n')) + "]", {}},
        {"empty name", "[" + source("   ") + "]", {}},
        {"not an object", "[\"Mine\", 7, null, " + source("B") + "]", {"B"}},
        {"name repeated", "[" + source("A") + ", " + source("A", "openmpc") + ", " + source("a") + "]", {"A", "a"}},
        {"twelve", sourceArray(12),
         {"Catalog 0", "Catalog 1", "Catalog 2", "Catalog 3", "Catalog 4", "Catalog 5", "Catalog 6", "Catalog 7",
          "Catalog 8", "Catalog 9"}},
        {"invalid ones do not count toward ten", "[" + source("bad", "x") + "," + sourceArray(10).substr(1),
         {"Catalog 0", "Catalog 1", "Catalog 2", "Catalog 3", "Catalog 4", "Catalog 5", "Catalog 6", "Catalog 7",
          "Catalog 8", "Catalog 9"}},
        {"not an array", source("A"), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names(vorn::parseSources(parsed(c.json))), c.kept) << c.what;
    }
}

TEST(CatalogSources, EnabledAndTheDefaultLists) {
    // The three entries cover a missing flag, a real false and a text. Just the real false
    // switches a source off; "no" is not a boolean, so C stays enabled.
    const auto sources = vorn::parseSources(parsed(
        "[" + source("A") + "," + source("B", "vorn", "https://b.org/", ", \"enabled\": false") + "," +
        source("C", "vorn", "https://c.org/", ", \"enabled\": \"no\"") + "]"));
    // The lines below index up to sources[2], so a shorter list has to end the test here.
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_TRUE(sources[0].enabled);
    EXPECT_FALSE(sources[1].enabled);
    EXPECT_TRUE(sources[2].enabled);
    // This fixes the key order and shows that the flag is written out even for A, which came
    // without one, and as a plain true for C, whose text value is not carried along.
    EXPECT_EQ(vorn::sourcesToJson(sources).dump(false),
              "[{\"name\":\"A\",\"type\":\"vorn\",\"url\":\"https://example.org/index.json\",\"enabled\":true},"
              "{\"name\":\"B\",\"type\":\"vorn\",\"url\":\"https://b.org/\",\"enabled\":false},"
              "{\"name\":\"C\",\"type\":\"vorn\",\"url\":\"https://c.org/\",\"enabled\":true}]");

    // The default list holds one source and it is switched off, so an untouched configuration has
    // no enabled catalog.
    const auto defaults = vorn::defaultSources();
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_EQ(defaults[0].name, "Open MPC");
    EXPECT_EQ(defaults[0].type, "openmpc");
    EXPECT_TRUE(vorn::startsWith(defaults[0].url, "https://"));
    EXPECT_TRUE(vorn::endsWith(defaults[0].url, "/catalog.json"));
    EXPECT_FALSE(defaults[0].enabled);

    // The old default is recognised as a whole list: one source with the old name, type and url,
    // and enabled. Switching it off or adding a second source makes the list the user's own, which
    // must be left as it is.
    const std::string url(vorn::kOpenMpcCatalogUrl);
    EXPECT_TRUE(vorn::isOldDefaultSources(vorn::parseSources(parsed("[" + source("Open MPC community", "openmpc", url) + "]"))));
    EXPECT_FALSE(vorn::isOldDefaultSources(vorn::parseSources(
        parsed("[" + source("Open MPC community", "openmpc", url, ", \"enabled\": false") + "]"))));
    EXPECT_FALSE(vorn::isOldDefaultSources(vorn::parseSources(
        parsed("[" + source("Open MPC community", "openmpc", url) + "," + source("Other") + "]"))));
    // The new defaults must not pass for the old one, or a file that holds them would be replaced
    // and saved again at each load.
    EXPECT_FALSE(vorn::isOldDefaultSources(defaults));
}

TEST(ConfigRules, LoadFallsBackKeyByKey) {
    // The two drives differ in the system flag. A target on the first is cleared at load, one on
    // the second is kept.
    std::vector<vorn::Drive> drives(2);
    drives[0].mount = "/media/az01-internal";
    drives[0].system = true;
    drives[1].mount = "/media/stick";
    const std::string old = "[" + source("Open MPC community", "openmpc", std::string(vorn::kOpenMpcCatalogUrl)) + "]";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> sources;
        std::string target;
        bool beta, web;
        int slot;  // -1: drawn
        bool oldDefault, systemTarget;
    };
    // A text that is no complete JSON object yields the defaults for everything: the broken case
    // says web false and still ends with web true. Inside a valid object a key of the wrong kind
    // falls back alone. An empty source list is a valid choice and stays empty, while a missing
    // list or one of the wrong kind gives the default source. A target whose drive is not plugged
    // in is kept, since the drive may come back. Slots run from 0 to 99 and must be whole numbers.
    const Case cases[] = {
        {"missing", "", {"Open MPC"}, "", false, true, -1, false, false},
        {"broken", "{\"web\": false", {"Open MPC"}, "", false, true, -1, false, false},
        {"not an object", "[1, 2]", {"Open MPC"}, "", false, true, -1, false, false},
        {"full", "{\"sources\": [" + source("Mine") + "], \"target\": \"/media/stick\", \"beta\": true, "
                 "\"web\": false, \"slot\": 42}", {"Mine"}, "/media/stick", true, false, 42, false, false},
        {"empty source list stays empty", "{\"sources\": [], \"slot\": 0}", {}, "", false, true, 0, false, false},
        {"sources not a list", "{\"sources\": {}, \"slot\": 99}", {"Open MPC"}, "", false, true, 99, false, false},
        {"old default", "{\"sources\": " + old + ", \"slot\": 3}", {"Open MPC"}, "", false, true, 3, true, false},
        {"wrong kinds", "{\"target\": 5, \"beta\": \"yes\", \"web\": 0, \"slot\": \"7\"}", {"Open MPC"}, "", false,
         true, -1, false, false},
        {"fractional slot", "{\"slot\": 42.5}", {"Open MPC"}, "", false, true, -1, false, false},
        {"negative slot", "{\"slot\": -1}", {"Open MPC"}, "", false, true, -1, false, false},
        {"slot 100", "{\"slot\": 100}", {"Open MPC"}, "", false, true, -1, false, false},
        {"system target", "{\"target\": \"/media/az01-internal\", \"slot\": 1}", {"Open MPC"}, "", false, true, 1,
         false, true},
        {"absent drive kept", "{\"target\": \"/media/gone\", \"slot\": 1}", {"Open MPC"}, "/media/gone", false, true,
         1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const vorn::ConfigLoad load = vorn::readConfigText(c.text, drives);
        EXPECT_EQ(names(load.values.sources), c.sources);
        EXPECT_EQ(load.values.target, c.target);
        EXPECT_EQ(load.values.beta, c.beta);
        EXPECT_EQ(load.values.web, c.web);
        EXPECT_EQ(load.slotDrawn, c.slot == -1);
        // A drawn slot has no value to compare with, so for those cases just the range below can
        // be checked.
        if (c.slot >= 0) {
            EXPECT_EQ(load.values.slot, c.slot);
        }
        EXPECT_GE(load.values.slot, 0);
        EXPECT_LT(load.values.slot, 100);
        EXPECT_EQ(load.oldDefaultReplaced, c.oldDefault);
        EXPECT_EQ(load.targetWasSystem, c.systemTarget);
        // Three things make a save necessary: a drawn slot, a replaced old default and a cleared
        // system target. Other fallbacks do not: "sources not a list" with slot 99 gives the
        // default source and still needs no save.
        EXPECT_EQ(load.mustSave(), c.slot == -1 || c.oldDefault || c.systemTarget);
    }
}

TEST(ConfigRules, FileTextKeepsItsKeyOrder) {
    vorn::ConfigValues values;
    values.sources = vorn::defaultSources();
    values.target = "/media/stick";
    values.beta = true;
    values.slot = 42;
    const std::string text = vorn::configText(values);
    // The search strings include the line breaks and blanks, so they pin the two-blank indent and,
    // in the next check, slot as the last key before the closing brace.
    EXPECT_NE(text.find("\n  \"sources\": [\n    {\n      \"name\": \"Open MPC\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"slot\": 42\n}"), std::string::npos) << text;
    std::vector<std::string> keys;
    const Json reread = parsed(text);
    for (const auto& member : reread.members()) keys.push_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"sources", "target", "beta", "web", "slot"}));
    // Reading with no drives at all shows that an unknown target is no reason to save. Writing the
    // values again must give the same text byte for byte, so a load and a save without a change
    // leave the file's content alone.
    const vorn::ConfigLoad again = vorn::readConfigText(text, {});
    EXPECT_FALSE(again.mustSave());
    EXPECT_EQ(vorn::configText(again.values), text);
}

TEST(ConfigRules, SettingsRequestsAreCheckedWhole) {
    // The second drive has a non-empty problem text, which is enough for it to be refused as a
    // target although it is in the list.
    std::vector<vorn::Drive> drives(2);
    drives[0].mount = "/media/card";
    drives[1].mount = "/media/locked";
    drives[1].problem = "read-only";
    const char* const invalid = "a source is invalid (name, type vorn/openmpc, https URL)";
    struct Case {
        const char* what;
        std::string body;
        const char* error;  // "" when accepted
    };
    // Requests are judged more strictly than the file. Twelve sources or a repeated name are
    // trimmed when config.json is read, but here one bad entry refuses the whole request. An empty
    // target is refused too, although it is the value the configuration starts with. Keys that are
    // left out are not checked, so "{}" passes.
    const Case cases[] = {
        {"empty", "{}", ""},
        {"sources not a list", "{\"sources\": {}}", "sources must be a list"},
        {"twelve sources", "{\"sources\": " + sourceArray(12) + "}", invalid},
        {"ten sources", "{\"sources\": " + sourceArray(10) + "}", ""},
        {"one bad source", "{\"sources\": [" + source("A") + ", " + source("B", "rss") + "]}", invalid},
        {"a repeated name", "{\"sources\": [" + source("A") + ", " + source("A") + "]}", invalid},
        {"good target", "{\"target\": \"/media/card\"}", ""},
        {"unknown target", "{\"target\": \"/media/none\"}", "that drive cannot take plugins"},
        {"empty target", "{\"target\": \"\"}", "that drive cannot take plugins"},
        {"target not a text", "{\"target\": 1}", "that drive cannot take plugins"},
        {"target with a problem", "{\"target\": \"/media/locked\"}", "that drive cannot take plugins"},
        {"bad target after good sources", "{\"sources\": [], \"target\": \"/media/none\", \"beta\": true}",
         "that drive cannot take plugins"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made afresh for each case, so an accepted one can't inherit the error text of the case
        // before it.
        vorn::SettingsChange change;
        std::string error;
        EXPECT_EQ(vorn::planSettings(parsed(c.body), drives, true, change, error), *c.error == '\0');
        EXPECT_EQ(error, c.error);
    }
    vorn::SettingsChange change;
    std::string error;
    // Values of the wrong kind for beta and web don't refuse the request, unlike a wrong target.
    // The plan notes that the key was there, and for beta also that it was no boolean. The true
    // passed as third argument is the current web setting.
    ASSERT_TRUE(vorn::planSettings(parsed("{\"beta\": \"yes\", \"web\": null}"), drives, true, change, error));
    EXPECT_TRUE(change.hasBeta);
    EXPECT_FALSE(change.betaIsBool);
    EXPECT_TRUE(change.hasWeb);
    EXPECT_TRUE(change.web);  // not a boolean: the current value
    // Without drives a request that names no target still passes, while the target accepted above
    // is now refused: the check depends on the drives handed in.
    EXPECT_TRUE(vorn::planSettings(parsed("{}"), {}, true, change, error));
    EXPECT_FALSE(vorn::planSettings(parsed("{\"target\": \"/media/card\"}"), {}, true, change, error));
}

// ---- the Manager on real drives ----

class SettingsOnDrives : public plugintest::NamespaceTest {
protected:
    // The start-up steps that concern the settings, without the threads.
    static void load(vorn::Manager& m) {
        // The order matters. The drives come first because the state folder depends on them, and
        // the files move before the load. Loading first would find no config.json in the state
        // folder, draw a slot and write defaults there instead of using the file found on another
        // drive. No thread runs afterwards, so tests that use this read the Manager's members
        // without its mutex.
        m.drives = vorn::scanDrives();
        m.migrateStateFiles();
        m.loadConfig();
    }
    static Json fileAt(const std::string& path) {
        Json value;
        EXPECT_TRUE(Json::parse(coretest::readText(path), value)) << path;
        return value;
    }
};

// The state folder the tests expect whenever the image az01-internal-sd is mounted. Without any
// drive it is /tmp/velmora.
const std::string kSdState = "/media/az01-internal-sd/.velmora";

TEST_F(SettingsOnDrives, FirstStartWritesTheDefaults) {
    IN_NAMESPACE_WITH_DRIVES();
    MOUNT_IMAGE("az01-internal-sd");
    MOUNT_IMAGE("stick");
    vorn::Manager m;
    // The full start, threads included, unlike the other tests here. The images are mounted before
    // it so that the drive scan can find them.
    m.start();
    const Json config = fileAt(kSdState + "/config.json");
    // With a drive present nothing may be left in the fallback folder.
    EXPECT_FALSE(vorn::pathExists("/tmp/velmora/config.json"));
    std::vector<std::string> keys;
    for (const auto& member : config.members()) keys.push_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"sources", "target", "beta", "web", "slot"}));
    EXPECT_EQ(config.get("sources").dump(false), vorn::sourcesToJson(vorn::defaultSources()).dump(false));
    EXPECT_EQ(config.get("target").text(), "");
    // The fallback passed in is the opposite of the expected value, here and for web, so a key
    // missing from the file fails the check instead of passing by accident.
    EXPECT_FALSE(config.getBool("beta", true));
    EXPECT_TRUE(config.getBool("web", false));
    // The threads from start() are running, so reading the slot needs the mutex. The lock is
    // declared after m and is therefore released before the Manager is destroyed.
    std::lock_guard lock(m.mutex);
    EXPECT_EQ(config.getNumber("slot", -1), m.slot);
    // A first start takes the new defaults directly and must not report that an old list was
    // replaced.
    EXPECT_EQ(countLog("settings: the old default catalog is switched off"), 0);
}

TEST_F(SettingsOnDrives, OldDefaultAndASystemTargetAreMended) {
    IN_NAMESPACE_WITH_DRIVES();
    MOUNT_IMAGE("az01-internal-sd");
    MOUNT_IMAGE("az01-internal");
    // The folder has to exist before the file is written, and the file before load() runs, since
    // this test plays a device that was set up earlier.
    ASSERT_TRUE(vorn::makeDirs(kSdState));
    const std::string old = "[" + source("Open MPC community", "openmpc", std::string(vorn::kOpenMpcCatalogUrl)) + "]";
    coretest::writeText(kSdState + "/config.json", "{\"sources\": " + old +
                                                        ", \"target\": \"/media/az01-internal\", \"beta\": true, "
                                                        "\"web\": true, \"slot\": 5}");
    vorn::Manager m;
    load(m);
    EXPECT_EQ(countLog("settings: the old default catalog is switched off"), 1);
    EXPECT_EQ(countLog("settings: install target was the MPC system partition; using user storage"), 1);
    // Read back from the drive, not from the Manager: the mended values must have been saved. Slot
    // 5 and beta true show that mending two keys leaves the others as they were.
    const Json config = fileAt(kSdState + "/config.json");
    EXPECT_EQ(config.get("target").text(), "");
    EXPECT_EQ(config.get("sources").dump(false), vorn::sourcesToJson(vorn::defaultSources()).dump(false));
    EXPECT_EQ(config.getNumber("slot", -1), 5);
    EXPECT_TRUE(config.getBool("beta", false));
}

TEST_F(SettingsOnDrives, SlotsOutOfRangeAreRedrawnAndSaved) {
    IN_NAMESPACE();  // no drive: the state folder is /tmp/velmora
    // The values are pasted into the JSON as they stand, so the last one arrives as a text and not
    // as the number 42. It is refused for its kind although 42 would be in range.
    for (const char* slot : {"42.5", "-1", "100", "\"42\""}) {
        SCOPED_TRACE(slot);
        const std::string text = std::string("{\"slot\": ") + slot + "}";
        coretest::writeText("/tmp/velmora/config.json", text);
        // A new Manager for each value, so no slot is left over from the pass before.
        vorn::Manager m;
        load(m);
        const Json config = fileAt("/tmp/velmora/config.json");
        const double saved = config.getNumber("slot", -1);
        EXPECT_EQ(saved, m.slot);
        EXPECT_GE(saved, 0);
        EXPECT_LT(saved, 100);
        // Comparing numbers would not show how the slot is spelled. The text must hold it as a
        // plain whole number right before the closing brace, the form that configText gives.
        const std::string written = coretest::readText("/tmp/velmora/config.json");
        EXPECT_NE(written.find("\"slot\": " + std::to_string(m.slot) + "\n}"), std::string::npos) << written;
    }
    // Four of the five keys are missing here. They take their defaults in memory, but that alone
    // doesn't cause a save.
    const std::string kept = "{\"slot\": 42}";
    coretest::writeText("/tmp/velmora/config.json", kept);
    vorn::Manager m;
    load(m);
    EXPECT_EQ(m.slot, 42);
    EXPECT_EQ(coretest::readText("/tmp/velmora/config.json"), kept);  // nothing to mend, nothing written
}

TEST_F(SettingsOnDrives, BrokenFileGivesTheDefaults) {
    IN_NAMESPACE();
    // The text breaks off inside the list. The web false before the break is not rescued, so web
    // ends up true both in memory and in the file that replaces this one.
    coretest::writeText("/tmp/velmora/config.json", "{\"web\": false, \"sources\": [");
    vorn::Manager m;
    load(m);
    EXPECT_TRUE(m.web);
    EXPECT_EQ(names(m.sources), std::vector<std::string>{"Open MPC"});
    EXPECT_TRUE(fileAt("/tmp/velmora/config.json").getBool("web", false));
}

// A drive's state folder is anyone's to write: a config.json that is no
// plain file (a pipe that nothing writes to) must not hold up the start.
TEST_F(SettingsOnDrives, ConfigThatIsNoPlainFileGivesTheDefaults) {
    IN_NAMESPACE();
    const std::string path = "/tmp/velmora/config.json";
    // Opening a pipe for reading normally blocks until someone opens it for writing, which nobody
    // does here.
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    vorn::Manager m;
    std::atomic<bool> loaded{false};
    // Loading runs in a thread of its own, so a load that blocks turns into a failed check and not
    // into a test that hangs. The flag is atomic because both threads use it.
    std::thread starting([&] {
        load(m);
        loaded = true;
    });
    const bool inTime = plugintest::waitFor([&] { return loaded.load(); }, 20);
    if (!inTime) {
        // Lets a reader stuck in the pipe go, so the test can end.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    // The join comes before the checks on m, which the other thread fills without a lock, and it
    // must also happen before the thread object goes out of scope.
    starting.join();
    EXPECT_TRUE(inTime) << "loading config.json waited on a pipe";
    EXPECT_TRUE(m.web);
    EXPECT_EQ(names(m.sources), std::vector<std::string>{"Open MPC"});
}

TEST_F(SettingsOnDrives, RequestsApplyWholeOrNotAtAll) {
    IN_NAMESPACE_WITH_DRIVES();
    MOUNT_IMAGE("az01-internal-sd");
    MOUNT_IMAGE("stick");
    ASSERT_TRUE(vorn::makeDirs(kSdState));
    // The file holds two sources too many. Loading keeps the first ten, while the same list sent
    // as a request is refused below.
    coretest::writeText(kSdState + "/config.json", "{\"sources\": " + sourceArray(12) + ", \"slot\": 7}");
    vorn::Manager m;
    load(m);
    EXPECT_EQ(m.sources.size(), 10u);
    // Taken after the load, so the comparison further down shows just what the refused requests
    // did to the file.
    const std::string stored = coretest::readText(kSdState + "/config.json");

    std::string error;
    EXPECT_FALSE(m.applySettings(parsed("{\"sources\": " + sourceArray(12) + "}"), error));
    EXPECT_EQ(error, "a source is invalid (name, type vorn/openmpc, https URL)");
    // Sources, beta and web are all valid here and just the target is bad. None of the valid parts
    // may take effect: not in memory, not as a web request (-1 means none is waiting), not as a
    // job and not in the file.
    EXPECT_FALSE(m.applySettings(parsed("{\"sources\": [" + source("Mine") + "], \"target\": \"/media/none\", "
                                        "\"beta\": true, \"web\": false}"),
                                 error));
    EXPECT_EQ(error, "that drive cannot take plugins");
    EXPECT_EQ(m.sources.size(), 10u);
    EXPECT_FALSE(m.beta);
    EXPECT_EQ(m.target, "");
    EXPECT_EQ(m.webRequest.load(), -1);
    EXPECT_TRUE(m.queue.empty());
    EXPECT_EQ(coretest::readText(kSdState + "/config.json"), stored);

    // The text of the refused request is still in there, and the check after the accepted one
    // expects it empty.
    error.clear();
    ASSERT_TRUE(m.applySettings(parsed("{\"sources\": [" + source("Mine") + "], \"target\": \"/media/stick\", "
                                       "\"beta\": true}"),
                                error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(names(m.sources), std::vector<std::string>{"Mine"});
    EXPECT_EQ(m.target, "/media/stick");
    EXPECT_TRUE(m.beta);
    // No worker runs in this test, so the job stays in the queue where it can be counted. The size
    // is checked first because front() on an empty queue is undefined.
    ASSERT_EQ(m.queue.size(), 1u);
    EXPECT_EQ(m.queue.front().kind, vorn::JobKind::Refresh);
    const Json config = fileAt(kSdState + "/config.json");
    EXPECT_EQ(config.get("target").text(), "/media/stick");
    // The request didn't mention the slot, so saving must carry over the one that was loaded.
    EXPECT_EQ(config.getNumber("slot", -1), 7);

    // Web is handled apart from the other settings: the request is just noted, with 0 for off, and
    // m.web keeps its value as no screen thread runs here. It adds no job, so the queue still
    // holds the one from before.
    ASSERT_TRUE(m.applySettings(parsed("{\"web\": false}"), error));
    EXPECT_EQ(m.webRequest.load(), 0);  // the screen thread applies it
    EXPECT_TRUE(m.web);
    EXPECT_EQ(m.queue.size(), 1u);
}

TEST_F(SettingsOnDrives, SettingsFilesMoveToTheStateFolder) {
    IN_NAMESPACE_WITH_DRIVES();
    MOUNT_IMAGE("az01-internal-sd");
    MOUNT_IMAGE("az01-internal");
    MOUNT_IMAGE("stick");
    // Each of the two drives holds one of the files, and the state folder on the user storage
    // doesn't exist yet, so the move has to create it.
    ASSERT_TRUE(vorn::makeDirs("/media/stick/.velmora") && vorn::makeDirs("/media/az01-internal/.velmora"));
    coretest::writeText("/media/stick/.velmora/config.json", "{\"web\": false, \"slot\": 11}");
    coretest::writeText("/media/az01-internal/.velmora/tokens.json", "{\"devices\": []}");
    vorn::Manager m;
    load(m);
    // Both moves are logged, but they differ in what stays behind: the stick keeps its copy, while
    // the folder on the system partition is removed once tokens.json has been brought over.
    EXPECT_EQ(countLog("settings: moved config.json from /media/stick/.velmora to " + kSdState), 1);
    EXPECT_EQ(countLog("settings: moved tokens.json from /media/az01-internal/.velmora to " + kSdState), 1);
    EXPECT_EQ(countLog("settings: removed /media/az01-internal/.velmora from the MPC system partition"), 1);
    EXPECT_FALSE(vorn::pathExists("/media/az01-internal/.velmora"));
    EXPECT_EQ(coretest::readText(kSdState + "/tokens.json"), "{\"devices\": []}");
    EXPECT_TRUE(vorn::isRegularFile("/media/stick/.velmora/config.json"));  // the copy stays
    // Both values come from the stick's file, which proves that the move came before the load.
    // Defaults would have given web true and a drawn slot.
    EXPECT_FALSE(m.webEnabled());
    EXPECT_EQ(m.slot, 11);
}

}  // namespace
