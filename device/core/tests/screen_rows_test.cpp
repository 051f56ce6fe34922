// The screen model without a Manager: row order, pictures, actions, paging,
// the page texts, text fitting and the List pad gesture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/core/screen_rows.h"

namespace {

using vorn::ScreenRow;
using vorn::ScrollGesture;

// An empty id falls back to the name, so rows built from a name alone still get distinct ids. The
// row starts out as not installed with 1.0.0 on offer, and the tests change only the fields they
// are about.
ScreenRow row(const std::string& name, const std::string& source = "A", const std::string& id = "") {
    ScreenRow r;
    r.source = source;
    r.id = id.empty() ? name : id;
    r.name = name;
    r.folder = "Maker - VST - " + name;
    r.kind = "instrument";
    r.latest = "1.0.0";
    return r;
}

// Index i gets the name "P" plus 100 + i, so an expected text tells which index it came from:
// "P113" is index 13.
std::vector<ScreenRow> rows(int count) {
    std::vector<ScreenRow> out;
    for (int i = 0; i < count; ++i) out.push_back(row("P" + std::to_string(100 + i)));
    return out;
}

// The ids number the input order, so the expected list reads as a permutation of it. "same" and
// "SAME" share a source and differ only in case, which makes 6 before 7 the check for stability.
TEST(ScreenRows, SortFoldsAsciiThenSourceAndIsStable) {
    std::vector<ScreenRow> list = {row("alpha", "B", "1"), row("beta", "A", "2"), row("Alpha", "A", "3"),
                                   row("Al", "Z", "4"),    row("b\xC3\xA9", "A", "5"), row("same", "S", "6"),
                                   row("SAME", "S", "7"),  row("_x", "A", "8")};
    vorn::sortScreenRows(list);
    std::vector<std::string> ids;
    for (const ScreenRow& r : list) ids.push_back(r.id);
    // "_" (0x5F) sorts below folded letters; a prefix first; Alpha (A) before
    // alpha (B); equal name and source keep catalog order; 0xC3 after ASCII.
    EXPECT_EQ(ids, (std::vector<std::string>{"8", "4", "3", "1", "2", "5", "6", "7"}));
}

TEST(ScreenRows, KeysAndLookup) {
    // The empty id of the second row becomes "b" in the helper. Its source holds a line feed
    // itself, so it begins just like the key of the first row.
    const std::vector<ScreenRow> list = {row("a", "S", "x"), row("b", "S\nx", ""), row("c", "S", "y")};
    EXPECT_EQ(list[0].key(), "S\nx");
    EXPECT_EQ(vorn::findRowByKey(list, "S\ny"), 2u);
    // A key that is not found gives 0, the same answer as a match on the first row, and an empty
    // list gives 0 as well. A caller must therefore check that the list has rows before using the
    // index.
    EXPECT_EQ(vorn::findRowByKey(list, "S\nz"), 0u);
    EXPECT_EQ(vorn::findRowByKey({}, "S\nx"), 0u);
}

// The expected numbers form blocks of 27, one picture per letter and a last one for names without
// a usable letter. Instruments start at 0, effects at 27 and other kinds at 54, so an effect named
// "Grain" is 27 + 6 = 33 and "909" as an effect is 27 + 26 = 53.
TEST(ScreenRows, Pictures) {
    struct Case {
        const char* kind;
        const char* name;
        std::int32_t picture;
    };
    // Leading blanks and punctuation are skipped, so "  -- Q" counts as Q: 54 + 16 = 70. A digit
    // or a non-ASCII letter ends the search instead: "909 Kit" does not become K. The kind is
    // compared with case, which puts "Effect" in the block at 54.
    const Case cases[] = {
        {"effect", "Grain", 33},       {"instrument", "anvil", 0},  {"instrument", "Zed", 25},
        {"midi", "Arp", 54},           {"other", "Mix", 66},        {"instrument", "909 Kit", 26},
        {"effect", "909", 53},         {"midi", "  -- Q", 70},      {"instrument", "", 26},
        {"instrument", "\xC3\x89lan", 26}, {"Effect", "Grain", 60}, {"instrument", "...", 26},
    };
    for (const Case& c : cases) {
        ScreenRow r = row(c.name);
        r.kind = c.kind;
        EXPECT_EQ(r.pictureIndex(), c.picture) << c.kind << " " << c.name;
    }
}

// Install answers 0 for nothing to do, 1 for a first install and 2 for an update; remove answers 3
// when it is possible and 0 when not. A row counts as installed by its drive, not by its version.
TEST(ScreenRows, Actions) {
    struct Case {
        const char* what;
        const char* latest;
        const char* drive;
        const char* installedVersion;
        bool own;
        std::int32_t install, remove;
    };
    // An installed row without a version is not offered an update, since there is nothing to
    // compare. The own folder can be updated but not removed.
    const Case cases[] = {
        {"no version here", "", "", "", false, 0, 0},
        {"not installed", "1.0", "", "", false, 1, 0},
        {"newer offered", "1.1", "/media/a", "1.0", false, 2, 3},
        {"same version", "1.0", "/media/a", "1.0", false, 0, 3},
        {"older offered", "0.9", "/media/a", "1.0", false, 0, 3},
        {"installed without a version", "1.0", "/media/a", "", false, 0, 3},
        {"own folder", "2.0", "/media/a", "1.0", true, 2, 0},
    };
    for (const Case& c : cases) {
        ScreenRow r = row("x");
        r.latest = c.latest;
        r.installedDrive = c.drive;
        r.installedVersion = c.installedVersion;
        r.own = c.own;
        EXPECT_EQ(r.installAction(), c.install) << c.what;
        EXPECT_EQ(r.removeAction(), c.remove) << c.what;
    }
}

// A page shows seven rows, so the last valid first row is the count minus 7, and never below 0: 13
// for 20 rows.
TEST(ScreenRows, Paging) {
    struct Case {
        std::int32_t count, first, direction, next;
    };
    // A step moves by seven and stops at the ends before it wraps: from 7 it goes to 13 rather
    // than 14, and only from 13 on to 0. The first row is clamped before the step, so 99 with
    // direction 1 counts as 13 and wraps to 0, while direction 0 only clamps.
    const Case cases[] = {
        {8, 0, 1, 1},   {8, 1, 1, 0},   {8, 0, -1, 1},  {8, 1, -1, 0},  {20, 0, -1, 13}, {20, 13, 1, 0},
        {20, 0, 1, 7},  {20, 7, 1, 13}, {20, 13, -1, 6}, {20, 6, -1, 0}, {7, 0, 1, 0},    {7, 0, -1, 0},
        {0, 5, 1, 0},   {20, 99, 0, 13}, {20, -4, 0, 0}, {20, 99, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorn::pageStep(c.count, c.first, c.direction), c.next)
            << c.count << " rows, first " << c.first << ", direction " << c.direction;
    }
    EXPECT_EQ(vorn::lastFirstRow(7), 0);
    EXPECT_EQ(vorn::lastFirstRow(8), 1);
    EXPECT_EQ(vorn::clampFirstRow(20, 14), 13);
    EXPECT_EQ(vorn::clampFirstRow(20, -1), 0);
    // The answer is -1 for a screen row outside the seven or past the end of the list. The first
    // row is clamped here too: 50 of 20 becomes 13, so screen row 0 is index 13.
    const std::int32_t index[][4] = {
        // count, first, screen row, index
        {20, 13, 6, 19}, {20, 13, 7, -1}, {3, 0, 3, -1}, {3, 0, 2, 2}, {0, 0, 0, -1}, {20, 50, 0, 13}, {9, 0, -1, -1},
    };
    for (const auto& c : index) EXPECT_EQ(vorn::rowToIndex(c[0], c[1], c[2]), c[3]) << c[0] << " " << c[1] << " " << c[2];
}

// The limit counts bytes, not letters, and includes the three dots.
TEST(ScreenText, FitsTheField) {
    const std::string e = "\xC3\xA9";  // two bytes
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    // Each malformed byte becomes its own "?", and runs of blanks and control bytes shrink to one
    // blank. With a limit of 32 the cut falls at 29 and moves back to 28 if it would split a
    // letter or leave a blank before the dots. Below a limit of 3 there is no room for dots, so
    // only whole letters are kept. The first literal is in two parts because "b" would otherwise
    // be read as part of the hex escape.
    const std::vector<Case> cases = {
        {"a\xFF" "b", 40, "a?b"},
        {"\t lead\n\ntrail \r", 40, "lead trail"},
        {"a\x7F\x01 b", 40, "a b"},
        {"\xC0\xAF", 40, "??"},                    // overlong
        {"\xED\xA0\x80", 40, "???"},               // surrogate
        {"\xF4\x90\x80\x80", 40, "????"},          // above U+10FFFF
        {"\xE2\x82", 40, "??"},                    // cut short
        {"\xF0\x9F\x8E\xB9 ok", 40, "\xF0\x9F\x8E\xB9 ok"},
        {std::string(40, 'x'), 32, std::string(29, 'x') + "..."},
        {std::string(28, 'x') + e + "yyyy", 32, std::string(28, 'x') + "..."},  // the cut would split
        {std::string(28, 'x') + " " + "yyyyyy", 32, std::string(28, 'x') + "..."},  // no blank before "..."
        {std::string(32, 'x'), 32, std::string(32, 'x')},
        {"abcd", 3, "..."},
        {e + "x", 2, e},
        {"x" + e, 2, "x"},
        {"abc", 0, ""},
    };
    for (const Case& c : cases) {
        const std::string got = vorn::screenText(c.in, c.max);
        EXPECT_EQ(got, c.out) << c.in;
        EXPECT_LE(got.size(), c.max) << c.in;
    }
    // Every cut of a long name of two-byte letters stays whole and valid.
    for (std::size_t max = 4; max < 40; ++max) {
        // The name has 60 bytes, more than the largest limit, so it is cut in each round. With a
        // limit of 10, 7 bytes remain for letters, which fits three of them, and the result has 9
        // bytes. Half a letter would turn into "?" in the second call and fail the comparison.
        std::string name;
        for (int i = 0; i < 30; ++i) name += e;
        const std::string got = vorn::screenText(name, max);
        EXPECT_LE(got.size(), max);
        EXPECT_EQ(got.substr(got.size() - 3), "...");
        EXPECT_EQ(vorn::screenText(got, 100), got) << max;  // nothing malformed left
    }
}

// The first line breaks at the last blank that leaves it at most 30 bytes, and that blank is
// dropped. Without one it breaks at 30 bytes, or earlier to keep a letter whole.
TEST(ScreenText, TwoLines) {
    const std::string spaced = std::string(28, 'a') + " " + std::string(16, 'b');
    ASSERT_EQ(spaced.size(), 45u);
    struct Case {
        std::string in;
        std::string first, second;
    };
    const std::string e = "\xC3\xA9";
    // The leading-blank case has 41 bytes: the first line takes the blank and 29 letters, leaving
    // 11. In the last case 80 letters remain after the blank, so the second line is itself fitted
    // to 30 bytes as 27 letters and the dots.
    const std::vector<Case> cases = {
        {spaced, std::string(28, 'a'), std::string(16, 'b')},
        {std::string(45, 'c'), std::string(30, 'c'), std::string(15, 'c')},
        {"short text", "short text", ""},
        {std::string(30, 'd'), std::string(30, 'd'), ""},
        {std::string(30, 'd') + " tail", std::string(30, 'd'), "tail"},  // the blank at index 30 counts
        {" " + std::string(40, 'f'), std::string(30, 'f').insert(0, " ").substr(0, 30),
         std::string(11, 'f')},  // a blank at index 0 does not
        {std::string(29, 'g') + e + "hh", std::string(29, 'g'), e + "hh"},
        {std::string(10, 'i') + " " + std::string(80, 'j'), std::string(10, 'i'), std::string(27, 'j') + "..."},
    };
    for (const Case& c : cases) {
        const auto [first, second] = vorn::splitTwoLines(c.in, 30);
        EXPECT_EQ(first, c.first) << c.in;
        EXPECT_EQ(second, c.second) << c.in;
    }
}

TEST(ScreenPage, Empty) {
    // Selection -1 is tried on a list of three rows, 0 and 3 on an empty list. A selection outside
    // the list gives the empty page even when there are rows to show.
    for (const std::int32_t sel : {-1, 0, 3}) {
        const vorn::ScreenPage page = vorn::buildScreenPage(sel < 0 ? rows(3) : std::vector<ScreenRow>{}, sel, 0, false);
        EXPECT_EQ(page.name, "No plugins");
        EXPECT_EQ(page.details, "-");
        EXPECT_EQ(page.position, "0 of 0");
        EXPECT_EQ(page.page, "0 of 0");
        EXPECT_EQ(page.hint, "Tap CHECK to load the catalog");
        EXPECT_EQ(page.rows[0], "");
        EXPECT_EQ(page.rowPictures[0], -1);
        EXPECT_EQ(page.selectedRow, -1);
        EXPECT_EQ(page.picture, -1);
    }
    // Index 3 is one past the end of three rows.
    EXPECT_EQ(vorn::buildScreenPage(rows(3), 3, 0, false).name, "No plugins");
}

TEST(ScreenPage, ListAndSelection) {
    std::vector<ScreenRow> list = rows(20);
    // Rows 13 to 16 each get a different state for the list. Installed 1.0 against an offered
    // 1.0.0 shows "Installed", so the longer form does not count as newer. The long version is cut
    // to 16 bytes, 13 of them its own.
    list[13].installedDrive = "/media/a";
    list[13].installedVersion = "0.9";
    list[14].installedDrive = "/media/a";
    list[14].installedVersion = "1.0";
    list[15].latest = "";
    list[16].latest = "2026.12.24-nightly";
    vorn::ScreenPage page = vorn::buildScreenPage(list, 13, 13, false);
    EXPECT_EQ(page.page, "14-20 of 20");
    EXPECT_EQ(page.position, "14 of 20");
    EXPECT_EQ(page.selectedRow, 0);
    EXPECT_EQ(page.rows[0], "P113");
    EXPECT_EQ(page.rows[6], "P119");
    const std::vector<std::string> states(page.rowStates.begin(), page.rowStates.begin() + 4);
    EXPECT_EQ(states, (std::vector<std::string>{"Update", "Installed", "-", "2026.12.24-ni..."}));
    EXPECT_EQ(page.state, "Update 0.9 -> 1.0.0");
    EXPECT_EQ(page.hint, "Tap INSTALL to update to 1.0.0");
    // The selection off the shown page, a first row past the end clamped.
    page = vorn::buildScreenPage(list, 2, 40, false);
    EXPECT_EQ(page.page, "14-20 of 20");
    EXPECT_EQ(page.selectedRow, -1);
    page = vorn::buildScreenPage(rows(3), 1, 0, false);
    EXPECT_EQ(page.page, "1-3 of 3");
    EXPECT_EQ(page.rows[3], "");
    EXPECT_EQ(page.rowPictures[3], -1);
    EXPECT_EQ(page.rowPictures[0], 15);  // "P..."
}

// Each case changes one fresh row and checks a single text of its page. The changes are lambdas
// without captures, since the field is a plain function pointer.
TEST(ScreenPage, DetailsOfTheSelectedPackage) {
    struct Case {
        const char* what;
        void (*change)(ScreenRow&);
        bool armed;
        const char* field;  // which text is checked
        std::string expected;
    };
    // Being armed changes the hint only where removal is possible, so it has no effect on a row
    // that is not installed or is the own one. In the two-line summary the line feed becomes a
    // blank, and the last blank within reach is at index 28, after "wow", which leaves "and
    // flutter" for the second line.
    const std::vector<Case> cases = {
        {"no version for this MPC", [](ScreenRow& r) { r.latest = ""; }, false, "latest", "No stable build for this MPC"},
        {"no version: state", [](ScreenRow& r) { r.latest = ""; }, false, "state", "Not installed"},
        {"no version: hint", [](ScreenRow& r) { r.latest = ""; }, false, "hint", "Nothing to install"},
        {"installed, no version",
         [](ScreenRow& r) { r.installedDrive = "/media/a"; }, false, "state", "Installed (no version)"},
        {"installed, no version: hint",
         [](ScreenRow& r) { r.installedDrive = "/media/a"; }, false, "hint", "Up to date. REMOVE: tap twice"},
        {"installed, current",
         [](ScreenRow& r) { r.installedDrive = "/media/a", r.installedVersion = "1.0.0"; }, false, "state",
         "Installed 1.0.0"},
        {"armed", [](ScreenRow& r) { r.installedDrive = "/media/a"; }, true, "hint", "Tap REMOVE again to remove"},
        {"armed but not installed", [](ScreenRow&) {}, true, "hint", "Tap INSTALL for 1.0.0"},
        {"own, armed", [](ScreenRow& r) { r.installedDrive = "/media/a", r.own = true; }, true, "hint", "Up to date"},
        {"size and beta", [](ScreenRow& r) { r.latestSize = 1536, r.latestBeta = true; }, false, "latest",
         "1.0.0, 1.5 KB, beta"},
        {"maker", [](ScreenRow& r) { r.manufacturer = "Olvo"; }, false, "details", "Instrument by Olvo"},
        {"author", [](ScreenRow& r) { r.kind = "midi", r.author = "Kim"; }, false, "details", "MIDI by Kim"},
        {"no maker", [](ScreenRow& r) { r.kind = "tool"; }, false, "details", "Plugin"},
        {"effect", [](ScreenRow& r) { r.kind = "effect"; }, false, "details", "Effect"},
        {"no summary", [](ScreenRow&) {}, false, "about", "-"},
        {"one line", [](ScreenRow& r) { r.summary = "Warm pads"; }, false, "aboutMore", " "},
        {"two lines", [](ScreenRow& r) { r.summary = "A grainy tape delay with\nwow and flutter"; }, false,
         "aboutMore", "and flutter"},
        {"licence", [](ScreenRow& r) { r.license = "GPL-3.0-or-later with extras"; }, false, "licence",
         "GPL-3.0-or-later with..."},
        {"no licence", [](ScreenRow&) {}, false, "licence", "-"},
        {"catalog", [](ScreenRow& r) { r.source = "Com\tmunity"; }, false, "catalog", "Com munity"},
    };
    for (const Case& c : cases) {
        ScreenRow r = row("Grain");
        c.change(r);
        const vorn::ScreenPage page = vorn::buildScreenPage({r}, 0, 0, c.armed);
        const std::string field = c.field;
        // A field name without a branch here reads the catalog text, so a case for another field
        // needs its own branch.
        const std::string got = field == "latest"    ? page.latest
                                : field == "state"   ? page.state
                                : field == "hint"    ? page.hint
                                : field == "details" ? page.details
                                : field == "about"   ? page.about
                                : field == "aboutMore" ? page.aboutMore
                                : field == "licence" ? page.licence
                                                     : page.catalog;
        EXPECT_EQ(got, c.expected) << c.what;
    }
    // The same name is fitted to two widths: 40 bytes as the title and 32 in the list.
    ScreenRow r = row(std::string(50, 'N'));
    EXPECT_EQ(vorn::buildScreenPage({r}, 0, 0, false).name, std::string(37, 'N') + "...");
    EXPECT_EQ(vorn::buildScreenPage({r}, 0, 0, false).rows[0], std::string(29, 'N') + "...");
}

// A sequence of pad events with what each reports.
struct Event {
    // True asks the gesture whether it has ended by that time; false feeds it a pad position. The
    // end is compared only for a finish, and the row only when that end is a tap.
    bool finish;
    std::int64_t time;
    std::int32_t position;  // for a move
    std::int32_t scroll;    // expected scroll of a move, -1 none
    ScrollGesture::End end; // expected end of a finish
    std::int32_t row;
};

// Runs the events through one new gesture, so state carries over from event to event but not
// between calls. The first row stays the same throughout, as if the list had not followed the
// drag.
void play(const std::vector<Event>& events, std::int32_t first, const char* what) {
    ScrollGesture g;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.finish) {
            const ScrollGesture::Finish f = g.finish(e.time);
            EXPECT_EQ(f.end, e.end) << what << ", event " << i;
            if (e.end == ScrollGesture::End::Tap) {
                EXPECT_EQ(f.row, e.row) << what << ", event " << i;
            }
        } else {
            const auto scroll = g.move(e.time, e.position, first);
            // No scroll is told as -1, so a sequence must not expect a real scroll to row -1.
            EXPECT_EQ(scroll.value_or(-1), e.scroll) << what << ", event " << i;
        }
    }
}

TEST(ScrollGestures, TapsAndDrags) {
    using End = ScrollGesture::End;
    constexpr End none = End::None;
    // Positions run from 0 at the bottom to 10000 at the top, over seven rows. The last move is at
    // 1100, so the tap comes at 1351, and it is reported once: asking again at 1700 gives nothing.
    // Its row is counted on the screen, without adding the first row of 10.
    play({{false, 1000, 9000, -1, none, 0},
          {false, 1030, 8000, -1, none, 0},  // within 40 ms the anchor follows
          {false, 1100, 7700, -1, none, 0},  // 0.21 rows: no drag
          {true, 1350, 0, -1, none, 0},      // 250 ms of rest is not yet enough
          {true, 1351, 0, -1, End::Tap, 1},  // the anchor's row: (1 - 0.8) * 7 = 1.4
          {true, 1700, 0, -1, none, 0}},
         10, "tap");
    play({{false, 0, 10000, -1, none, 0}, {true, 251, 0, -1, End::Tap, 0}}, 0, "top edge");
    // Position 0 works out as row 7, one past the last, and is held at 6.
    play({{false, 0, 0, -1, none, 0}, {true, 251, 0, -1, End::Tap, 6}}, 0, "bottom edge");
    // A touch becomes a drag at a quarter of a row and stays one, so returning to the start still
    // reports 10. Scrolls count from the anchor at 5000, not from the previous move: 7143 is 2143
    // * 7 / 10000 = 1.5001 rows up, rounded to 2, giving 12.
    play({{false, 0, 5000, -1, none, 0},
          {false, 100, 5357, -1, none, 0},   // 0.2499 rows: still a touch
          {false, 200, 5358, 10, none, 0},   // 0.2506: now a drag, rounded to 0
          {false, 300, 7143, 12, none, 0},   // 1.5001 rows round away from zero
          {false, 400, 2857, 8, none, 0},    // -1.5001
          {false, 500, 2858, 9, none, 0},    // -1.4994
          {false, 600, 5000, 10, none, 0},   // back to the start
          {false, 700, 0, 6, none, 0},       // -3.5 rows: a half, away from zero
          {true, 951, 0, -1, End::Drag, 0}},
         10, "drag");
    // Measured from the old anchor at 5000, the move to 8000 would be 2.1 rows and a drag. The 300
    // ms gap makes 8000 a new anchor instead, so the result is a tap on screen row 1.
    play({{false, 0, 5000, -1, none, 0},
          {false, 300, 8000, -1, none, 0},   // a move long after: a new gesture
          {false, 320, 8000, -1, none, 0},
          {false, 400, 8100, -1, none, 0},   // 0.07 rows from the new anchor
          {true, 651, 0, -1, End::Tap, 1}},
         3, "a pause of more than 250 ms starts again");
}

}  // namespace
