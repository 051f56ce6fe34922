// The manifest readers over texts and folders, with tables per rule set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/core/json.h"
#include "device/core/name_rules.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/plugin_manifest.h"

namespace {

using coretest::TempDir;
using coretest::writeText;
using vorn::Json;
using vorn::PluginManifest;

constexpr vorn::CpuKind kKinds[] = {vorn::kCpuArm32, vorn::kCpuArm64};

PluginManifest read(const std::string& body) {
    PluginManifest m;
    std::string error;
    EXPECT_TRUE(vorn::readPluginJson(R"({"name":"Quellis","manufacturer":"Olvo")" + body + "}", m, error)) << error;
    return m;
}

std::string meta(const std::string& attributes) { return "<PLUGIN " + attributes + " />"; }

Json parsed(const std::string& text) {
    Json value;
    EXPECT_TRUE(Json::parse(text, value)) << text;
    return value;
}

TEST(PluginJson, Refusals) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "plugin.json is not valid JSON: "},
        {"{", "plugin.json is not valid JSON: "},
        {"[1]", "plugin.json is not a JSON object"},
        {R"({"name":"  \t ","manufacturer":"Olvo"})", "plugin.json has no name"},
        {R"({"name":7,"manufacturer":"Olvo"})", "plugin.json has no name"},
        {R"({"name":"Quellis"})", "plugin.json has no manufacturer"},
        {R"({"name":"Quellis","manufacturer":" "})", "plugin.json has no manufacturer"},
    };
    for (const auto& c : cases) {
        PluginManifest m;
        std::string error;
        EXPECT_FALSE(vorn::readPluginJson(c.text, m, error)) << c.text;
        EXPECT_TRUE(error.starts_with(c.error)) << c.text << " -> " << error;
        if (c.error.ends_with(": ")) {
            EXPECT_GT(error.size(), c.error.size()) << "the parser's reason follows";
        }
    }
}

TEST(PluginJson, FieldsAndDefaults) {
    const PluginManifest m = read(R"(,"name":" Quellis ","version":"1.2","category":"Synth","description":"d",
        "file":"a.so","file32":"file32/q.so","file64":"file64/q.so","numInputs":1,"id":"olvo.quellis",
        "extra":{"kept":true})");
    EXPECT_EQ(m.name, "Quellis");  // the repeated "name" replaces the first, trimmed
    EXPECT_EQ(m.manufacturer, "Olvo");
    EXPECT_EQ(m.version, "1.2");
    EXPECT_EQ(m.kind, "instrument");
    EXPECT_EQ(m.category, "Synth");
    EXPECT_EQ(m.description, "d");
    EXPECT_FALSE(m.uidValid);
    EXPECT_EQ(m.uidText, "");
    EXPECT_EQ(m.file32, "file32/q.so");
    EXPECT_EQ(m.numInputs, 1);
    EXPECT_EQ(m.numOutputs, 2);
    EXPECT_EQ(m.id, "olvo.quellis");
    EXPECT_EQ(m.folderName(), "Olvo - VST - Quellis");
    EXPECT_EQ(read(R"(,"version":2)").version, "2");
    EXPECT_EQ(read(R"(,"version":1.1)").version, Json(1.1).toText());
    EXPECT_EQ(read(R"(,"version":null)").version, "");
}

TEST(PluginJson, Kind) {
    const struct {
        std::string body;
        std::string kind;
    } cases[] = {
        {R"(,"kind":"Effect")", "effect"},
        {R"(,"kind":"effect","isInstrument":true)", "instrument"},
        {R"(,"kind":"instrument","isInstrument":false)", "effect"},
        {R"(,"kind":"effect","isInstrument":1)", "effect"},
        {R"(,"kind":7)", "instrument"},
        {R"(,"kind":"Drum Machine")", "drum machine"},
        {"", "instrument"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.body).kind, c.kind) << c.body;
}

TEST(PluginJson, Channels) {
    const struct {
        std::string body;
        int inputs;
        int outputs;
    } cases[] = {
        {R"(,"numOutputs":2.9)", 0, 2},
        {R"(,"numOutputs":-0.5)", 0, 0},
        {R"(,"numOutputs":0)", 0, 0},
        {R"(,"numOutputs":"8")", 0, 2},
        {R"(,"numInputs":3,"numOutputs":16)", 3, 16},
        // Numbers from a file can be huge or infinite; they saturate, they
        // never wrap into something that looks valid.
        {R"(,"numOutputs":1e400)", 0, 2147483647},
        {R"(,"numOutputs":-1e400,"numInputs":-1e400)", -2147483647 - 1, -2147483647 - 1},
        {R"(,"numOutputs":4294967298)", 0, 2147483647},
    };
    for (const auto& c : cases) {
        const PluginManifest m = read(c.body);
        EXPECT_EQ(m.numInputs, c.inputs) << c.body;
        EXPECT_EQ(m.numOutputs, c.outputs) << c.body;
    }
}

TEST(PluginJson, Uid) {
    const struct {
        std::string value;
        bool valid;
        std::uint32_t uid;
        std::string text;
    } cases[] = {
        {R"("Abcd")", true, 0x41626364, "Abcd"},
        {R"("1234")", true, 1234, "1234"},
        {R"("0x41626364")", true, 0x41626364, "0x41626364"},
        {R"("0XfF")", true, 255, "0XfF"},
        {R"("4294967295")", true, 4294967295u, "4294967295"},
        {R"("4294967296")", false, 0, "4294967296"},
        {R"("12345678901")", false, 0, "12345678901"},
        {R"("")", false, 0, ""},
        {R"("0x")", false, 0, "0x"},
        {R"("0x4G")", false, 0, "0x4G"},
        {R"("12a")", false, 0, "12a"},
        {R"("\u0000bcd")", true, 0x00626364, std::string("\0bcd", 4)},
        {R"("1\u00002")", false, 0, std::string("1\0" "2", 3)},
        {"1234", true, 1234, "1234"},
        {"4294967295", true, 4294967295u, "4294967295"},
        {"4294967296", false, 0, "4294967296"},
        {"-1", false, 0, "-1"},
        {"1.5", false, 0, "1.5"},
        {"1e400", false, 0, Json(parsed("1e400")).toText()},
        {"true", false, 0, "true"},
        {"null", false, 0, ""},
        {"[1]", false, 0, ""},
    };
    for (const auto& c : cases) {
        const PluginManifest m = read(R"(,"uid":)" + c.value);
        EXPECT_EQ(m.uidValid, c.valid) << c.value;
        EXPECT_EQ(m.uid, c.uid) << c.value;
        EXPECT_EQ(m.uidText, c.text) << c.value;
    }
}

TEST(PluginJson, UserDataAndCompanion) {
    PluginManifest m = read(R"(,"userData":["Presets","../x","Samples/kit",7,"/abs","a\\b"])");
    EXPECT_EQ(m.userData, (std::vector<std::string>{"Presets", "Samples/kit"}));
    vorn::mergeMpcPluginJson(R"({"id":"from.mpc","user_data":["Presets","C:x"]})", m);
    EXPECT_EQ(m.userData, (std::vector<std::string>{"Presets", "Samples/kit", "Presets"}));
    EXPECT_EQ(m.id, "from.mpc");  // plugin.json had none

    PluginManifest own = read(R"(,"id":"own")");
    vorn::mergeMpcPluginJson(R"({"id":"from.mpc"})", own);
    EXPECT_EQ(own.id, "own");
    PluginManifest empty = read(R"(,"id":"")");
    vorn::mergeMpcPluginJson(R"({"id":"from.mpc"})", empty);
    EXPECT_EQ(empty.id, "from.mpc");
    for (const char* bad : {"", "[1]", R"("id")", "{", R"({"id":5,"user_data":"Presets"})"}) {
        PluginManifest kept = read(R"(,"userData":["P"])");
        vorn::mergeMpcPluginJson(bad, kept);
        EXPECT_EQ(kept.id, "") << bad;
        EXPECT_EQ(kept.userData, std::vector<std::string>{"P"}) << bad;
    }
}

TEST(PluginJson, LibraryPathForBothKinds) {
    const struct {
        std::string body;
        std::string arm32;
        std::string arm64;
    } cases[] = {
        {R"(,"file":"any.so")", "any.so", "any.so"},
        {R"(,"file":"any.so","file32":"32.so")", "32.so", ""},
        {R"(,"file":"any.so","file64":"64.so")", "", "64.so"},
        {R"(,"file32":"32.so","file64":"64.so")", "32.so", "64.so"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const PluginManifest m = read(c.body);
        EXPECT_EQ(m.libraryPath(vorn::kCpuArm32), c.arm32) << c.body;
        EXPECT_EQ(m.libraryPath(vorn::kCpuArm64), c.arm64) << c.body;
        EXPECT_EQ(m.libraryPath(vorn::kCpuNone), c.arm32) << c.body;
    }
}

TEST(PluginJson, FromAFolder) {
    TempDir dir;
    PluginManifest m;
    std::string error;
    EXPECT_FALSE(vorn::findPluginJson(dir.path(), m, error));
    EXPECT_EQ(error, "no plugin.json");

    const std::string head = R"({"name":"Q","manufacturer":"O","pad":")";
    std::string big = head + std::string(vorn::kPluginJsonLimit - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(big.size(), vorn::kPluginJsonLimit);
    writeText(dir / "plugin.json", big);
    EXPECT_TRUE(vorn::findPluginJson(dir.path(), m, error)) << error;
    writeText(dir / "plugin.json", big + " ");
    EXPECT_FALSE(vorn::findPluginJson(dir.path(), m, error));
    EXPECT_EQ(error, "no plugin.json");

    writeText(dir / "plugin.json", R"({"name":"Q"})");
    EXPECT_FALSE(vorn::findPluginJson(dir.path(), m, error));
    EXPECT_EQ(error, "plugin.json has no manufacturer");

    writeText(dir / "plugin.json", R"({"name":"Q","manufacturer":"O","userData":["A"]})");
    writeText(dir / "mpc-plugin.json", R"({"id":"x","user_data":["B"]})");
    ASSERT_TRUE(vorn::findPluginJson(dir.path(), m, error)) << error;
    EXPECT_EQ(m.id, "x");
    EXPECT_EQ(m.userData, (std::vector<std::string>{"A", "B"}));
    writeText(dir / "mpc-plugin.json", "not json");
    ASSERT_TRUE(vorn::findPluginJson(dir.path(), m, error));
    EXPECT_EQ(m.id, "");
    EXPECT_EQ(m.userData, std::vector<std::string>{"A"});
}

// The folder name is made of the manufacturer and the name: a control byte
// inside either is refused by each way a manifest is read, before it can
// reach a path. Bytes at either end are trimmed away first.
TEST(PluginJson, ControlBytesInTheNamesAreRefused) {
    const struct {
        const char* what;
        std::string name;
        std::string manufacturer;
        bool refused;
    } cases[] = {
        {"NUL in the name", std::string("Que\0llis", 8), "Olvo", true},
        {"NUL in the manufacturer", "Quellis", std::string("Ol\0vo", 5), true},
        {"line feed in the name", "Quellis\n2026-01-01T00:00:00Z  x", "Olvo", true},
        {"line feed in the manufacturer", "Quellis", "Ol\nvo", true},
        {"tab in the name", "Que\tllis", "Olvo", true},
        {"tab in the manufacturer", "Quellis", "Ol\tvo", true},
        {"0x1f in the name", "Que\x1fllis", "Olvo", true},
        {"0x1f in the manufacturer", "Quellis", "Ol\x1fvo", true},
        {"0x7f in the name", "Quellis\x7f", "Olvo", true},
        {"0x7f in the manufacturer", "Quellis", "\x7fOlvo", true},
        {"escape in the name", "Q\x1b[31mB", "Olvo", true},
        {"control bytes at the ends are trimmed", std::string("\0\tQuellis\n", 10), "\rOlvo\x1f", false},
        {"bytes from 0x80 stay", "Qu\xC3\xA9llis\x80", "Olvo\xff", false},
    };
    const std::string refusal = "folder name has characters the MPC does not allow";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json object(Json::Kind::Object);
        object.set("name", c.name);
        object.set("manufacturer", c.manufacturer);
        object.set("uid", "0x41626364");
        object.set("file", "q.so");
        const std::string text = object.dump(true);
        PluginManifest m;
        std::string error;
        EXPECT_EQ(vorn::readPluginJson(text, m, error), !c.refused) << text;
        if (c.refused) {
            EXPECT_EQ(error, refusal);
        } else {
            EXPECT_FALSE(vorn::hasAsciiControls(m.folderName())) << m.folderName();
        }
        // From a folder, as the folder rules and the inventory read it.
        TempDir dir;
        writeText(dir / "plugin.json", text);
        error.clear();
        EXPECT_EQ(vorn::findPluginJson(dir.path(), m, error), !c.refused);
        EXPECT_EQ(error, c.refused ? refusal : "");
        // And converted from an older package's plugin-meta.xml.
        for (const vorn::CpuKind kind : kKinds) {
            std::string out;
            error.clear();
            const std::string xml = meta("name='" + c.name + "' manufacturer='" + c.manufacturer +
                                         "' uid='1' file='%payload-path%/Olvo - VST - Quellis/q.so'");
            EXPECT_EQ(vorn::convertPluginMeta(xml, "Olvo - VST - Quellis", kind, "1", out, error), !c.refused);
            EXPECT_EQ(error, c.refused ? refusal : "");
        }
    }
}

TEST(PluginElement, Attributes) {
    vorn::XmlAttributes attributes;
    ASSERT_TRUE(vorn::readPluginElement(
        "<?xml?><root><PLUGIN  name =\"A &amp; B\" v='&lt;&gt;&quot;&apos;&#65;&x' e=\"\"/><PLUGIN x='2'/>",
        attributes));
    EXPECT_EQ(attributes, (vorn::XmlAttributes{{"name", "A & B"}, {"v", "<>\"'&#65;&x"}, {"e", ""}}));
    ASSERT_NE(vorn::findAttribute(attributes, "v"), nullptr);
    EXPECT_EQ(vorn::findAttribute(attributes, "x"), nullptr);

    const struct {
        std::string xml;
        bool ok;
        std::size_t count;
    } cases[] = {
        {"<PLUGIN a='1' a='2'>", true, 2},
        {"<PLUGIN a=\"it's\">", true, 1},
        {"<PLUGIN a='1'", true, 1},
        {"<PLUGIN/>", false, 0},
        {"<PLUGIN >", false, 0},
        {"<plugin a='1'/>", false, 0},
        {"no element", false, 0},
        {"<PLUGIN a= '1'/>", false, 0},
        {"<PLUGIN a=1/>", false, 0},
        {"<PLUGIN a='1/>", false, 0},
        {"<PLUGIN a", false, 0},
        {"<PLUGIN ='1'/>", false, 0},
        {"<PLUGIN a='1' b", false, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vorn::readPluginElement(c.xml, attributes), c.ok) << c.xml;
        if (c.ok) {
            EXPECT_EQ(attributes.size(), c.count) << c.xml;
        }
    }
    std::string many = "<PLUGIN";
    for (int i = 0; i < 64; ++i) many += " a" + std::to_string(i) + "='v'";
    EXPECT_TRUE(vorn::readPluginElement(many + "/>", attributes));
    EXPECT_EQ(attributes.size(), 64u);
    EXPECT_FALSE(vorn::readPluginElement(many + " b='v'/>", attributes));
}

const std::string kGood = "name=' Quellis ' manufacturer='Olvo' uid=' AbCd12 ' file='%payload-path%/Olvo - VST - Quellis/lib/q.so'";

TEST(PluginMeta, ConvertsForBothKinds) {
    for (const vorn::CpuKind kind : kKinds) {
        std::string out;
        std::string error;
        ASSERT_TRUE(vorn::convertPluginMeta(meta(kGood + " isInstrument='0' category='FX' numInputs='2' numOutputs='1234'"),
                                            "Olvo - VST - Quellis", kind, "1.0", out, error))
            << error;
        const std::string key = kind == vorn::kCpuArm64 ? "file64" : "file32";
        Json json;
        ASSERT_TRUE(Json::parse(out, json)) << out;
        ASSERT_TRUE(out.ends_with("}\n"));
        EXPECT_EQ(json.dump(true) + "\n", out);
        std::vector<std::string> keys;
        for (const auto& member : json.members()) keys.push_back(member.first);
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "manufacturer", "uid", "format", "kind", "version", "category",
                                                  "numInputs", "numOutputs", key, "generatedBy"}));
        EXPECT_EQ(json.getString("name", ""), "Quellis");
        EXPECT_EQ(json.getString("uid", ""), "0xabcd12");
        EXPECT_EQ(json.getString("format", ""), "vst2");
        EXPECT_EQ(json.getString("kind", ""), "effect");
        EXPECT_EQ(json.getNumber("numInputs", -1), 2);
        EXPECT_EQ(json.getNumber("numOutputs", -1), 2);  // four digits count as missing
        EXPECT_EQ(json.getString(key, ""), "lib/q.so");
        EXPECT_EQ(json.getString("generatedBy", ""), "Velmora from plugin-meta.xml");

        // The result reads back as a manifest of the same plugin.
        PluginManifest m;
        ASSERT_TRUE(vorn::readPluginJson(out, m, error)) << error;
        EXPECT_EQ(m.libraryPath(kind), "lib/q.so");
        EXPECT_TRUE(m.uidValid);
        EXPECT_EQ(m.uid, 0xabcd12u);

        ASSERT_TRUE(vorn::convertPluginMeta(meta(kGood + " isInstrument='00'"), "Olvo - VST - Quellis", kind, "", out, error));
        ASSERT_TRUE(Json::parse(out, json));
        EXPECT_EQ(json.getString("kind", ""), "instrument");
        EXPECT_EQ(json.find("version"), nullptr);
        EXPECT_EQ(json.find("category"), nullptr);
        EXPECT_EQ(json.getNumber("numInputs", -1), 0);
        EXPECT_EQ(json.getNumber("numOutputs", -1), 2);
    }
}

TEST(PluginMeta, Refusals) {
    const std::string file = " file='%payload-path%/Olvo - VST - Quellis/q.so'";
    const struct {
        std::string xml;
        std::string error;
    } cases[] = {
        {"<META/>", "plugin-meta.xml has no <PLUGIN/> element"},
        {meta("name='Q' uid='1'" + file), "plugin-meta.xml has no name or manufacturer"},
        {meta("name=' ' manufacturer='O' uid='1'" + file), "plugin-meta.xml has no name or manufacturer"},
        {meta("name='Q' manufacturer='O'" + file), "plugin-meta.xml has no valid uid"},
        {meta("name='Q' manufacturer='O' uid='123456789a'" + file), "plugin-meta.xml has no valid uid"},
        {meta("name='Q' manufacturer='O' uid='4G'" + file), "plugin-meta.xml uid is not hexadecimal"},
        {meta("name='Q' manufacturer='O' uid='0x12'" + file), "plugin-meta.xml uid is not hexadecimal"},
        {meta("name='Q' manufacturer='O' uid='1' file='%payload-path%/Other - VST - X/q.so'"),
         "plugin-meta.xml points outside its folder"},
        {meta("name='Q' manufacturer='O' uid='1' file=' %payload-path%/Olvo - VST - Quellis/q.so'"),
         "plugin-meta.xml points outside its folder"},
        {meta("name='Q' manufacturer='O' uid='1' file='%payload-path%/Olvo - VST - Quellis/../q.so'"),
         "plugin-meta.xml library path is unsafe"},
        {meta("name='Q' manufacturer='O' uid='1' file='%payload-path%/Olvo - VST - Quellis/'"),
         "plugin-meta.xml library path is unsafe"},
    };
    for (const vorn::CpuKind kind : kKinds) {
        for (const auto& c : cases) {
            std::string out = "untouched";
            std::string error;
            EXPECT_FALSE(vorn::convertPluginMeta(c.xml, "Olvo - VST - Quellis", kind, "1", out, error)) << c.xml;
            EXPECT_EQ(error, c.error) << c.xml;
            EXPECT_EQ(out, "untouched");
        }
    }
}

TEST(VersionXml, UiVersion) {
    const struct {
        std::string xml;
        bool states;
        std::string version;
    } cases[] = {
        {"<root><uiversion> 0.1.0.1 </uiversion></root>", true, "0.1.0.1"},
        {"<uiversion>1.0</uiversion><uiversion>2.0</uiversion>", true, "1.0"},
        {"<uiversion></uiversion>", false, ""},
        {"</uiversion><uiversion>1.0</uiversion>", false, ""},
        {"<uiversion>1.0", false, ""},
        {"<UIVERSION>1.0</UIVERSION>", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string version;
        EXPECT_EQ(vorn::readUiVersion(c.xml, version), c.states) << c.xml;
        if (c.states) {
            EXPECT_EQ(version, c.version) << c.xml;
        }
    }
}

}  // namespace
