// The JSON value: exact parse errors, both text forms, numbers under a
// comma-decimal locale, and the reading and writing interface.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device/core/json.h"
#include "device/core/text.h"

namespace {

using vorn::Json;

// Wraps inner in that many arrays: nested(2, "1") gives [[1]].
std::string nested(int levels, const std::string& inner) {
    return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
}

std::string compact(const std::string& input) {
    Json value;
    std::string error;
    // A failed parse is recorded but does not stop the helper. The value is then still Null and
    // dumps as null, so this check is what fails a case whose expected text is itself null.
    EXPECT_TRUE(Json::parse(input, value, &error)) << input << ": " << error;
    return value.dump(false);
}

TEST(JsonParse, ErrorsNameReasonAndOffset) {
    struct Case {
        std::string input, error;
    };
    const std::vector<Case> cases = {
        {"", "unexpected end at byte 0"},
        {"   ", "unexpected end at byte 3"},
        {"[1,]", "unexpected character at byte 3"},
        {"[1,2] x", "trailing characters at byte 6"},
        {"tru", "unexpected character at byte 0"},
        {"truex", "trailing characters at byte 4"},
        {"nul", "unexpected character at byte 0"},
        {"+1", "unexpected character at byte 0"},
        {".5", "unexpected character at byte 0"},
        {"[-]", "bad number at byte 2"},
        {"[1 2]", "expected ',' or ']' at byte 3"},
        {"[1", "expected ',' or ']' at byte 2"},
        {"{1:2}", "expected key at byte 1"},
        {"{\"a\":1,}", "expected key at byte 7"},
        {"{\"a\" 1}", "expected ':' at byte 5"},
        {"{\"a\":1 \"b\":2}", "expected ',' or '}' at byte 7"},
        {"{\"a\":", "unexpected end at byte 5"},
        {"\"abc", "unterminated string at byte 4"},
        {"\"ab\\", "unterminated string at byte 4"},
        {"\"a\\q\"", "bad escape at byte 4"},
        {"\"\\u12G4\"", "bad \\u escape at byte 6"},
        {"\"\\u12\"x", "bad \\u escape at byte 6"},
        {"\"\\u12\"", "bad \\u escape at byte 3"},
        {"\"\\uD83D\\u12x4\"", "bad \\u escape at byte 12"},
        {"\xEF\xBB\xBF[1,]", "unexpected character at byte 6"},
        {"\xEF\xBB", "unexpected character at byte 0"},
        {nested(65, "1"), "nested too deep at byte 65"},
        {"{\"a\":" + nested(64, "1") + "}", "nested too deep at byte 69"},
    };
    for (const Case& c : cases) {
        Json out("kept");
        std::string error;
        EXPECT_FALSE(Json::parse(c.input, out, &error)) << c.input;
        EXPECT_EQ(error, c.error) << c.input;
        // A failed parse leaves the output as it was.
        EXPECT_EQ(out.text(), "kept") << c.input;
    }
    // The error pointer may be left out, and a failing parse must cope without it.
    Json out;
    EXPECT_FALSE(Json::parse("[", out));  // no error text asked for
}

TEST(JsonParse, AcceptedInputsAndTheirCompactForm) {
    struct Case {
        std::string input, dumped;
    };
    const std::vector<Case> cases = {
        {"\xEF\xBB\xBF{}", "{}"},
        {"[1,2]   ", "[1,2]"},
        {" \t\r\n[ ]\n", "[]"},
        {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
        {nested(64, "1"), nested(64, "1")},
        {"[true,false,null]", "[true,false,null]"},
        {"1e400", "null"},
        {"-1e400", "null"},
        {"1e-400", "0"},
        {"5", "5"},
        {"007", "7"},
        {"9006999999999999", "9006999999999999"},
        {"9007000000000000", "9007000000000000"},
        {"1e17", "1e+17"},
        {"-0.0", "0"},
        {"0.1", "0.10000000000000001"},
        {"2.5", "2.5"},
        {"[1.2.3]", "[1.2]"},
        {"[12-4]", "[12]"},
        {"[1e5e]", "[100000]"},
        {"\"a/b\\/c\"", "\"a/b/c\""},
        {"\"<\\u003C\\b\\f\\u0001\"", "\"\\u003c\\u003c\\u0008\\u000c\\u0001\""},
        {"\"tab\tline\n\"", "\"tab\\tline\\n\""},
        {"\"\\\"\\\\\\r\"", "\"\\\"\\\\\\r\""},
        {"{\"k\\n\":\"\x7f\xff\"}", "{\"k\\n\":\"\x7f\xff\"}"},
    };
    for (const Case& c : cases) EXPECT_EQ(compact(c.input), c.dumped) << c.input;

    // Below the smallest normal double, about 2.2e-308, but still not zero. Overflow and underflow
    // handling must not flatten such a value to 0.
    Json small;
    ASSERT_TRUE(Json::parse("1e-310", small));
    EXPECT_GT(small.number(), 0.0);  // subnormal, as strtod reads it
    EXPECT_LT(small.number(), 1e-300);
}

// Objects of every size keep each key once, at its first place, with its
// last value: small ones and ones far past the size where the parser starts
// finding keys through an index, nested ones, and keys that differ only in
// length or by a NUL. The expected text comes from a plain map in the test.
TEST(JsonParse, RepeatedKeysKeepTheirFirstPlaceAndTakeTheLastValue) {
    struct Member {
        std::string key;      // as written in the input, escapes included
        std::string input;    // the value's text
        std::string written;  // the value as the compact form writes it
    };
    using Members = std::vector<Member>;
    // The hex number has a fixed width, so all keys have equal length and differ only in their
    // bytes. numbered(12, 3) runs from k00000003 to k0000000e, each with its index as value.
    auto numbered = [](std::size_t count, std::size_t from = 0) {
        Members members;
        for (std::size_t i = from; i < from + count; ++i) {
            members.push_back({vorn::format("k%08zx", i), std::to_string(i), std::to_string(i)});
        }
        return members;
    };
    // The members at these places again, in this order, with a new value.
    auto again = [](Members members, const std::vector<std::size_t>& which, const std::string& value) {
        // Taken before anything is appended, so the places refer to the original members and those
        // past the end are skipped. The value serves as both input and expected output, so it must
        // be text that the compact form writes unchanged.
        const std::size_t count = members.size();
        for (const std::size_t i : which) {
            if (i < count) members.push_back({members[i].key, value, value});
        }
        return members;
    };
    auto text = [](const Members& members) {
        std::string out = "{";
        for (const Member& m : members) {
            // Once a member has been written the text is longer than its opening brace, so the
            // comma goes before each member but the first.
            if (out.size() > 1) out += ',';
            out += "\"" + m.key + "\":" + m.input;
        }
        return out + "}";
    };
    // The oracle: first places in order, last values.
    auto expected = [](const Members& members) {
        std::vector<std::string> order;
        std::unordered_map<std::string, std::string> last;
        for (const Member& m : members) {
            // emplace inserts only a key not seen before, which fixes its place in order; a repeat
            // changes just the value. Keys are compared as spelled in the input, so a test must
            // spell a key the same way each time.
            if (last.emplace(m.key, m.written).second) {
                order.push_back(m.key);
            } else {
                last[m.key] = m.written;
            }
        }
        std::string out = "{";
        for (const std::string& key : order) {
            if (out.size() > 1) out += ',';
            out += "\"" + key + "\":" + last[key];
        }
        return out + "}";
    };
    // Packs a whole object as the value of one member, with its repeats already resolved in the
    // written form. The caller fills in the key.
    auto object = [&](const Members& members) { return Member{"", text(members), expected(members)}; };

    std::vector<std::size_t> everyThousandth;
    // Tests i before lowering it, so the unsigned counter stops at 0 without wrapping inside the
    // body. The places run from 199999 down to 999 in steps of 1000.
    for (std::size_t i = 200; i-- > 0;) everyThousandth.push_back(i * 1000 + 999);
    // Objects of 12 keys, 5 of them twice, inside an object of 20 keys, 3 of them twice.
    Members nestedMembers;
    for (std::size_t i = 0; i < 20; ++i) {
        Member inner = object(again(numbered(12, i), {11, 0, 8, 9, 0}, "\"x\""));
        inner.key = vorn::format("o%zu", i);
        nestedMembers.push_back(inner);
    }
    // Gives three outer keys a second, larger object. It must replace the whole first one, not
    // merge with it, and stay at the old place.
    for (const std::size_t i : {19, 0, 10}) {
        Member inner = object(again(numbered(40), {39, 1}, "false"));
        inner.key = nestedMembers[i].key;
        nestedMembers.push_back(inner);
    }
    Members lookAlike;
    for (const char* key : {"a", "a\\u0000", "aa", "", "b", "c", "d", "e", "f", "g", "a\\u0000", "", "A", "aa", "a"}) {
        // Each value is the entry's position in the list, so the result shows which occurrence of
        // a repeated key won.
        lookAlike.push_back({key, std::to_string(lookAlike.size()), std::to_string(lookAlike.size())});
    }

    struct Case {
        const char* what;
        Members members;
    };
    // Where members come from again, the repeats carry a value that differs from the first one, so
    // a dropped update shows in the text. The 200,000 equal keys must shrink to a single member.
    const Case cases[] = {
        {"8 keys, the first and the last again", again(numbered(8), {0, 7}, "null")},
        {"9 keys, the first and the last again", again(numbered(9), {0, 8}, "null")},
        {"10 keys, each again in reverse", again(numbered(10), {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, "true")},
        {"1000 keys, the first again", again(numbered(1000), {0}, "[]")},
        {"200,000 keys", numbered(200000)},
        {"200,000 keys, every thousandth again from the end", again(numbered(200000), everyThousandth, "{}")},
        {"200,000 equal keys", Members(200000, Member{"k", "1", "1"})},
        {"nested objects", nestedMembers},
        {"keys alike in length or bytes", lookAlike},
    };
    for (const Case& c : cases) {
        // Names the case, since the largest inputs run to millions of bytes.
        SCOPED_TRACE(c.what);
        Json value;
        std::string error;
        ASSERT_TRUE(Json::parse(text(c.members), value, &error)) << error;
        EXPECT_EQ(value.dump(false), expected(c.members));
    }
    // A key with a NUL is kept apart from its prefix and found by its bytes.
    Json alike;
    ASSERT_TRUE(Json::parse(text(lookAlike), alike));
    // 15 entries with four repeated keys leave 11 members. The last "a" is at position 14, the
    // last "a" with a NUL at 10 and the last empty key at 11, which are the numbers read back
    // below.
    EXPECT_EQ(alike.members().size(), 11u);
    EXPECT_EQ(alike.getNumber(std::string("a\0", 2), -1), 10);
    EXPECT_EQ(alike.getNumber("a", -1), 14);
    EXPECT_EQ(alike.getNumber("", -1), 11);
}

TEST(JsonParse, UnicodeEscapes) {
    struct Case {
        std::string input, bytes;
    };
    // A high and a low surrogate join into one code point: D83D and DE00 give U+1F600, four bytes
    // in UTF-8. A surrogate without its partner is kept as its own three bytes, and an escape
    // after it that is no low surrogate is read separately. One expected text is split before "A"
    // because the compiler would otherwise take that letter as part of the hex escape.
    const std::vector<Case> cases = {
        {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
        {"\"\\uD83D\"", "\xED\xA0\xBD"},
        {"\"\\uD83Dx\"", "\xED\xA0\xBDx"},
        {"\"\\uD83D\\u0041\"", "\xED\xA0\xBD" "A"},
        {"\"\\uDE00\"", "\xED\xB8\x80"},
        {"\"\\u00e9\\u20AC\"", "\xC3\xA9\xE2\x82\xAC"},
        {"\"a\\u0000b\"", std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        Json value;
        ASSERT_TRUE(Json::parse(c.input, value)) << c.input;
        EXPECT_EQ(value.text(), c.bytes) << c.input;
    }
}

TEST(JsonDump, PrettyForm) {
    Json value;
    ASSERT_TRUE(Json::parse("{\"a\":[1,{}]}", value));
    // Two spaces per level and one after the colon, with an empty container kept on its line.
    EXPECT_EQ(value.dump(true), "{\n  \"a\": [\n    1,\n    {}\n  ]\n}");
    EXPECT_EQ(value.dump(false), "{\"a\":[1,{}]}");
    for (const Json::Kind kind : {Json::Kind::Array, Json::Kind::Object}) {
        const Json empty(kind);
        EXPECT_EQ(empty.dump(true), empty.dump(false));
    }
    EXPECT_EQ(Json(Json::Kind::Array).dump(true), "[]");
    EXPECT_EQ(Json(Json::Kind::Object).dump(true), "{}");

    Json doc;
    // set turns the Null document into an Object and returns the stored member; push then turns
    // that String into an Array, so "x" is gone. Each returned pointer is used at once, before the
    // next set changes the document.
    doc.set("name", "x")->push(1.5);
    doc.set("list", Json(Json::Kind::Array))->push(Json("a\"b"));
    EXPECT_EQ(doc.dump(true), "{\n  \"name\": [\n    1.5\n  ],\n  \"list\": [\n    \"a\\\"b\"\n  ]\n}");
}

TEST(JsonDump, EscapeAndNumbers) {
    EXPECT_EQ(vorn::jsonEscape(std::string("<\x01\x0c\x08\t\n\r\"\\/\x7f", 11)),
              "\\u003c\\u0001\\u000c\\u0008\\t\\n\\r\\\"\\\\/\x7f");
    struct Case {
        double number;
        std::string text;
    };
    // Whole numbers print without a point or exponent up to a limit between 9006999999999999 and
    // 1e17. Others are written with up to 17 significant digits, enough to read the same double
    // back, which is why 0.1 looks long. Negative zero loses its sign.
    const std::vector<Case> cases = {
        {3, "3"},       {-0.0, "0"},       {2.5, "2.5"},   {0.1, "0.10000000000000001"},
        {1e20, "1e+20"}, {-12, "-12"},     {9006999999999999.0, "9006999999999999"},
        {1e17, "1e+17"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Json(c.number).toText(), c.text);
        EXPECT_EQ(Json(c.number).dump(false), c.text);
    }
    // JSON has no way to write NaN or infinity, so dump puts null in their place.
    EXPECT_EQ(Json(std::numeric_limits<double>::quiet_NaN()).dump(false), "null");
    EXPECT_EQ(Json(-std::numeric_limits<double>::infinity()).dump(true), "null");
}

TEST(JsonLocale, CommaDecimalLocaleChangesNothing) {
    // Copied into a string because the pointer setlocale returns may be overwritten by the next
    // call.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // setlocale returns null and changes nothing when the locale is not installed, so skipping
    // needs no restore.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        GTEST_SKIP() << "the de_DE.UTF-8 locale is missing (scripts/bootstrap generates it)";
    }
    // The locale is really in effect: printf writes a comma now.
    EXPECT_EQ(vorn::format("%.1f", 2.5), "2,5");
    Json value;
    // EXPECT rather than ASSERT, which would return from the test before the locale is put back.
    EXPECT_TRUE(Json::parse("[0.5]", value));
    EXPECT_EQ(value.items().at(0).number(), 0.5);
    EXPECT_EQ(Json(2.5).dump(false), "2.5");
    EXPECT_EQ(Json(0.1).toText(), "0.10000000000000001");
    // The locale belongs to the whole process; left in place, it would change how later tests
    // format numbers.
    std::setlocale(LC_ALL, before.c_str());
}

TEST(JsonValue, ToTextOfEachKind) {
    Json array(Json::Kind::Array);
    array.push(1);
    // toText gives the bare content of a scalar, without quotes or escapes, and empty text for
    // Null, Array and Object.
    EXPECT_EQ(Json().toText(), "");
    EXPECT_EQ(Json(true).toText(), "true");
    EXPECT_EQ(Json(false).toText(), "false");
    EXPECT_EQ(Json("a\"<").toText(), "a\"<");
    EXPECT_EQ(array.toText(), "");
    EXPECT_EQ(Json(Json::Kind::Object).toText(), "");
    // A null C string becomes an empty String, not Null. The cast picks the constructor that takes
    // a const char*.
    EXPECT_EQ(Json(static_cast<const char*>(nullptr)).dump(false), "\"\"");
}

TEST(JsonValue, GettersNeverConvert) {
    Json doc;
    // One member of each kind, so every getter meets its own kind and all the wrong ones. The "5"
    // in "s" looks like a number but must not be read as one.
    ASSERT_TRUE(Json::parse(R"({"s":"5","n":5,"b":true,"z":null,"a":[],"o":{}})", doc));
    struct Case {
        std::string key;
        std::string text;
        double number;
        bool flag;
    };
    // The fallbacks are "fb", -1 and false; only the member of the asked kind answers.
    const std::vector<Case> cases = {
        {"s", "5", -1, false},   {"n", "fb", 5, false},  {"b", "fb", -1, true},  {"z", "fb", -1, false},
        {"a", "fb", -1, false},  {"o", "fb", -1, false}, {"missing", "fb", -1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(doc.getString(c.key, "fb"), c.text) << c.key;
        EXPECT_EQ(doc.getNumber(c.key, -1), c.number) << c.key;
        EXPECT_EQ(doc.getBool(c.key, false), c.flag) << c.key;
    }
    EXPECT_TRUE(doc.getBool("s", true));  // a String is no Bool: the fallback
    EXPECT_EQ(doc.find("missing"), nullptr);
    EXPECT_EQ(doc.find("S"), nullptr);  // keys are case-sensitive
    EXPECT_EQ(doc.find("n")->number(), 5);

    // Asked of a value that is no Object, every lookup gives the shared Null.
    const Json array(Json::Kind::Array);
    EXPECT_EQ(array.find("s"), nullptr);
    EXPECT_TRUE(array.get("s").isNull());
    // Compares addresses, not contents: a lookup on a non-Object and a missing key in an Object
    // must return the very same Null.
    EXPECT_EQ(&array.get("s"), &doc.get("missing"));
    EXPECT_EQ(array.getString("s", "fb"), "fb");
}

TEST(JsonValue, SetAndPushReplaceOtherKinds) {
    Json value;
    ASSERT_TRUE(Json::parse("[1,2,3]", value));
    // Setting a key on an Array discards its elements and makes it an Object.
    value.set("k", 1);
    EXPECT_EQ(value.dump(false), "{\"k\":1}");

    value.set("j", 2);
    Json* replaced = value.set("k", "new");
    EXPECT_EQ(value.dump(false), "{\"k\":\"new\",\"j\":2}");  // keeps its place
    // set returns the address of the stored member itself, so a change through it reaches the
    // document.
    EXPECT_EQ(replaced, value.find("k"));

    // The other direction: push on an Object drops its members and leaves an Array with the one
    // new element.
    Json* element = value.push(Json(true));
    EXPECT_EQ(value.dump(false), "[true]");
    EXPECT_TRUE(element->flag());

    Json text("x");
    text.push(Json());
    EXPECT_EQ(text.dump(false), "[null]");
    // The value is an Array now, so there are no members to hand out. mutableItems gives the live
    // list, and clearing it empties the value itself.
    EXPECT_EQ(text.mutableMembers(), nullptr);
    text.mutableItems()->clear();
    EXPECT_EQ(text.dump(false), "[]");
}

TEST(JsonValue, CopyIsDeepAndMoveEmptiesTheSource) {
    Json original;
    ASSERT_TRUE(Json::parse(R"({"list":[1,"two",{"x":null}],"s":"text"})", original));
    Json copy(original);
    // Changes a list inside the copy. If the two values shared their children, the original's text
    // below would have changed too.
    copy.find("list")->push(4);
    copy.set("s", "changed");
    EXPECT_EQ(original.dump(false), R"({"list":[1,"two",{"x":null}],"s":"text"})");

    Json assigned;
    // Assignment to an existing value is a separate path from the copy constructor and is checked
    // on its own.
    assigned = original;
    EXPECT_EQ(assigned.dump(false), original.dump(false));

    Json text("abc");
    Json moved(std::move(text));
    EXPECT_EQ(moved.text(), "abc");
    EXPECT_EQ(text.text(), "");  // NOLINT: the moved-from value reads as empty

    // Moves a child out of its parent. The three items go to the new value, and "list" reads as
    // having no items afterwards.
    Json list = std::move(*original.find("list"));
    EXPECT_EQ(list.items().size(), 3u);
    EXPECT_TRUE(original.get("list").items().empty());

    // A value assigned from a part of itself.
    Json tree;
    ASSERT_TRUE(Json::parse(R"({"inner":{"deep":[7]}})", tree));
    // The source lives inside the target, so the assignment must take over its content before it
    // releases the old tree; otherwise it would read freed memory.
    tree = std::move(*tree.find("inner"));
    EXPECT_EQ(tree.dump(false), R"({"deep":[7]})");
}

TEST(JsonValue, IsSmall) {
    // The kind plus one payload slot: a catalog holds many thousands of values.
    EXPECT_LE(sizeof(Json), 16u);
}

}  // namespace
