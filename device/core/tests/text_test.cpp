// Text helpers, version order and naming rules, one table per function.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "device/core/name_rules.h"
#include "device/core/random.h"
#include "device/core/text.h"
#include "device/core/version.h"

namespace {

using Parts = std::vector<std::string>;

TEST(Format, KeepsLongResultsWhole) {
    // 1023 characters plus the closing NUL just fill format's 1024-byte buffer; 1024 is the first
    // length that needs the second pass.
    for (const std::size_t length : {0u, 1u, 1023u, 1024u, 5000u}) {
        const std::string body(length, 'x');
        EXPECT_EQ(vorn::format("%s", body.c_str()), body) << length;
    }
    EXPECT_EQ(vorn::format("%d-%s-%.2f", 7, "a", 0.5), "7-a-0.50");
    // Bytes beyond the stack buffer come from the second pass, not from garbage.
    const std::string tail = vorn::format("%1020s%s", "", "abcdef");
    // 1020 spaces and six letters: the stack buffer holds 1023 characters, so a result cut there
    // would end in "abc".
    EXPECT_EQ(tail.size(), 1026u);
    EXPECT_EQ(tail.substr(1020), "abcdef");
}

TEST(Text, TrimAndCase) {
    struct Case {
        std::string in, trimmed;
    };
    // The explicit length 8 keeps the leading NUL; built from the bare literal the input would be
    // empty.
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\n\r ", ""},
        {std::string("\0\x01 a b \x1f", 8), "a b"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // bytes of 128 and up stay
        {"!x!", "!x!"},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::trim(c.in), c.trimmed) << c.in;
    // @, [ and ` are neighbours of the letter ranges, and the last two bytes are a UTF-8 capital
    // that must stay as it is.
    EXPECT_EQ(vorn::toLower("AbZ@[`az\xC3\x84"), "abz@[`az\xC3\x84");
}

TEST(Text, StartsAndEndsWith) {
    struct Case {
        std::string text, affix;
        bool starts, ends;
    };
    // "ab" against "abc" covers an affix longer than the text, which has to give false rather than
    // reach outside it.
    const std::vector<Case> cases = {
        {"abc", "", true, true},   {"", "", true, true},     {"abc", "ab", true, false},
        {"abc", "bc", false, true}, {"ab", "abc", false, false}, {"abc", "ABC", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorn::startsWith(c.text, c.affix), c.starts) << c.text << " / " << c.affix;
        EXPECT_EQ(vorn::endsWith(c.text, c.affix), c.ends) << c.text << " / " << c.affix;
    }
}

TEST(Text, Split) {
    struct Case {
        std::string in;
        Parts parts;
    };
    const std::vector<Case> cases = {
        {"", {""}},
        {"a,", {"a", ""}},
        {"a,,b", {"a", "", "b"}},
        {",", {"", ""}},
        {"abc", {"abc"}},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::split(c.in, ','), c.parts) << c.in;
}

TEST(Text, ReplaceAll) {
    struct Case {
        std::string text, search, replacement, result;
    };
    // "aa" with "a" to "aa" would never finish if inserted text were searched again; "aaa" shows
    // that matches are taken from the left, leaving the last a.
    const std::vector<Case> cases = {
        {"aa", "a", "aa", "aaaa"},
        {"abc", "", "x", "abc"},
        {"aaa", "aa", "b", "ba"},
        {"x.y.z", ".", "", "xyz"},
        {"none", "q", "r", "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::replaceAll(c.text, c.search, c.replacement), c.result) << c.text;
}

TEST(Text, FormatSize) {
    struct Case {
        std::uint64_t bytes;
        std::string text;
    };
    // The unit is chosen before rounding: 1048575 / 1024 is 1023.999, still KB, and prints as
    // 1024.0. Past TB there is no larger unit, so 2^50 bytes stay 1024.0 TB.
    const std::vector<Case> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1099511627776ull, "1.0 TB"},
        {1125899906842624ull, "1024.0 TB"},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::formatSize(c.bytes), c.text) << c.bytes;
}

TEST(Text, HexAndRandom) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(vorn::toHex(bytes, sizeof bytes), "000fa5ff");
    EXPECT_EQ(vorn::toHex(bytes, 0), "");

    const std::string hex = vorn::randomHex(16);
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    EXPECT_NE(vorn::randomHex(16), hex);

    const std::string digits = vorn::randomDigits(6);
    EXPECT_EQ(digits.size(), 6u);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
    // Every digit turns up over a few thousand draws.
    const std::string many = vorn::randomDigits(4000);
    // With even draws a given digit is absent from 4000 with a chance of 0.9^4000, about 1 in
    // 10^183, so this does not fail by bad luck.
    EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 10u);
}

TEST(Version, SplitVersion) {
    struct Case {
        std::string in;
        Parts parts;
    };
    // Spaces go before the v is looked for, and at most one v goes, so "vv1" keeps a text part.
    const std::vector<Case> cases = {
        {"v1.2", {"1", "2"}},       {"1..2", {"1", "0", "2"}},  {"1.0-beta+7", {"1", "0", "beta", "7"}},
        {"", {"0"}},                {"1.", {"1", "0"}},         {"  V3 ", {"3"}},
        {"vv1", {"v1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::splitVersion(c.in), c.parts) << c.in;
}

TEST(Version, CompareVersions) {
    struct Case {
        std::string a, b;
        int result;
    };
    // "1.0a" ranks below "1.0" because "0a" is a text part against the number 0. "rc10" comes
    // before "rc9" since text goes by bytes and '1' is less than '9'.
    const std::vector<Case> cases = {
        {"1.10", "1.9", 1},
        {"1.0.0", "1", 0},
        {"1.0a", "1.0", -1},
        {"2", "10", -1},
        {"1.0.1", "1.0-beta", 1},
        {"1.0-beta", "1.0", -1},
        {"rc10", "rc9", -1},
        {"Beta", "alpha", -1},
        {"V2", "v2", 0},
        {"1.2", " 1.2.0 ", 0},
        {"007", "7", 0},
        {"1.0-beta", "1.0-beta2", -1},
        {"99999999999999999999", "18446744073709551615", 0},  // both read as the largest value
        {"1.\xC3\xA9", "1.e", 1},  // unsigned bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorn::compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
        // Swapping the sides must flip the sign, which a sort by this order relies on.
        EXPECT_EQ(vorn::compareVersions(c.b, c.a), -c.result) << c.b << " vs " << c.a;
    }
}

TEST(NameRules, StripAndFolderName) {
    EXPECT_EQ(vorn::stripNameChars("a\"#@,;:<>*^|?\\/b c"), "ab c");
    EXPECT_EQ(vorn::stripNameChars(std::string("a\0\xC3\xA9", 4)), std::string("a\0\xC3\xA9", 4));
    struct Case {
        std::string manufacturer, name, folder;
    };
    // "/:?" is empty once stripped, so the prefix and its " - " go too. Spaces are not trimmed,
    // hence the two after Olvo.
    const std::vector<Case> cases = {
        {"Acme/Audio", "Boom?", "AcmeAudio - VST - Boom"},
        {"", "Boom", "VST - Boom"},
        {"/:?", "Bo:om", "VST - Boom"},
        {" Olvo ", "Quellis", " Olvo  - VST - Quellis"},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::pluginFolderName(c.manufacturer, c.name), c.folder);
}

TEST(NameRules, IsSafeRelativePath) {
    struct Case {
        std::string path;
        bool safe;
    };
    // ".." is refused only as a whole path component, so "..x" passes. A letter followed by a
    // colon is refused like a drive prefix, while a lone ":" passes.
    const std::vector<Case> cases = {
        {"a//b", true},  {"./a", true},    {"..x", true},   {"x..", true},   {"a/", true},
        {"a", true},     {":", true},      {"../a", false}, {"a/..", false}, {"a/../b", false},
        {"..", false},   {"a:", false},    {"C:x", false},  {"a\\b", false}, {"/a", false},
        {"", false},     {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::isSafeRelativePath(c.path), c.safe) << c.path;
}

}  // namespace
