// The built plugin check on libraries from Debian's cross compilers, copies
// of them patched where readelf says, and real plugin folders.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>

#include "desktop/github/elf_check.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/as_nobody.h"

namespace velmora::github::elf {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using velmora::testing::read_file;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// Builds plugin folders in temporary directories, runs check_built_plugin on them and compares the
// reported errors and warnings whole, so an extra message fails a case as surely as a lost one.
// Library cases start from prebuilt binaries under BUILT_PLUGINS; readelf finds the places to
// patch, and the patched bytes go back into a folder. Most tests are tables: a row changes one
// thing in a sound plugin and lists the expected messages in order. The last test calls the
// version parsing helpers directly.
const fs::path built = BUILT_PLUGINS;

// Returns only the command's standard output. The exit status from pclose is dropped, so callers
// judge success by the text they find.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  // Appends by the count fread returned, so zero bytes survive and a short last block adds no
  // stale buffer content.
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, got);
  return out;
}

// Equal-length replacement of every occurrence, as in .dynstr.
std::string replaced(std::string bytes, const std::string& from, const std::string& to) {
  // ELF tables refer to each other by file offset, so a replacement of another length would shift
  // what follows and damage more than the string under test.
  EXPECT_EQ(from.size(), to.size());
  std::size_t found = 0;
  // Stepping past the inserted text keeps it from being searched again, so the loop ends even if
  // the replacement contains the searched string.
  for (std::size_t at = 0; (at = bytes.find(from, at)) != std::string::npos; at += to.size(), ++found)
    bytes.replace(at, from.size(), to);
  // Without a hit the case would quietly run on an unpatched library.
  EXPECT_GT(found, 0u) << from;
  return bytes;
}

// The index is the row in the section header table and serves to patch the header itself; the
// offset is where the section's contents start in the file.
struct SectionInfo {
  std::size_t index;
  std::uint64_t offset;
};

// What readelf says of a section of the file.
SectionInfo section(const std::string& bytes, const std::string& name) {
  // The bytes may exist only in memory after a patch, so they need a file before readelf can look
  // at them.
  TempFolder temp;
  write_file(temp / "lib.so", bytes);
  const std::string listing = run("readelf -S -W '" + (temp / "lib.so").string() + "'");
  // Captures the section number, name and file offset, stepping over the type and address between
  // them. The -W option keeps a section on one line, which this pattern depends on; the leading
  // \s* accepts padded numbers such as "[ 5]".
  const std::regex row(R"(\[\s*(\d+)\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+([0-9a-f]+))");
  // The number is printed in decimal but the offset in hex without a prefix, hence the explicit
  // base 16.
  for (std::sregex_iterator it(listing.begin(), listing.end(), row), end; it != end; ++it)
    if ((*it)[2] == name) return {std::stoul((*it)[1]), std::stoull((*it)[3], nullptr, 16)};
  ADD_FAILURE() << "no section " << name;
  // ADD_FAILURE marks the test as failed but does not stop it, so a value must still be returned;
  // it is index 0 and offset 0.
  return {};
}

// Reads little-endian whatever the host's byte order. The cast to uint8_t comes first because a
// char such as 0x80 may be negative and would otherwise fill the higher bits with ones. The caller
// must leave eight bytes after the position.
std::uint64_t u64_at(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t(std::uint8_t(bytes[at + i])) << (8 * i);
  return value;
}

// Takes the bytes by value and returns the changed copy, so one library can feed many cases.
// Positions are not checked against the size.
std::string with_bytes(std::string bytes, std::size_t at, std::initializer_list<std::uint8_t> patch) {
  for (const auto b : patch) bytes[at++] = static_cast<char>(b);
  return bytes;
}

// The inverse of u64_at: the lowest byte goes first, so 0x0102 is stored as 02 01 followed by six
// zeros.
std::string with_u64(std::string bytes, std::size_t at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// The 64-bit library with its dynamic VSTPluginMain made local.
std::string local_entry(const std::string& bytes) {
  TempFolder temp;
  write_file(temp / "lib.so", bytes);
  const std::string symbols = run("readelf --dyn-syms -W '" + (temp / "lib.so").string() + "'");
  std::smatch match;
  // Captures the symbol's number, which is its row in .dynsym. Requiring FUNC, GLOBAL and DEFAULT
  // proves the entry was exported before the patch, so the later error comes from the patch alone.
  EXPECT_TRUE(std::regex_search(symbols, match, std::regex(R"((\d+): [0-9a-f]+\s+\d+ FUNC\s+GLOBAL\s+DEFAULT\s+\d+ VSTPluginMain)")));
  // A 64-bit symbol record takes 24 bytes and its info byte sits at offset 4, so symbol 7 has it
  // at 7 * 24 + 4 = 172 from the section's start. The high half of that byte is the binding and
  // the low half the type: 0x12 for a global function becomes 0x02.
  const std::size_t at = section(bytes, ".dynsym").offset + std::stoul(match[1]) * 24 + 4;
  std::string patched = with_bytes(bytes, at, {0x02});  // STB_LOCAL, STT_FUNC
  write_file(temp / "lib.so", patched);
  // Reads the patched file back to confirm that only the binding changed and the symbol is still
  // defined in section 11. Complaints from readelf about the altered table are kept out of the
  // test log.
  EXPECT_NE(run("readelf --dyn-syms -W '" + (temp / "lib.so").string() + "' 2>/dev/null").find("LOCAL  DEFAULT   11 VSTPluginMain"),
            std::string::npos);
  return patched;
}

// An empty string means the library was not built on this machine; SetUp and the libraries table
// both use that as the sign to skip.
std::string library(const char* name) {
  if (!fs::exists(built / name)) return {};
  return read_file(built / name);
}

// The base that table rows modify. The name and manufacturer match the fixtures' folder name,
// "Maker - VST - Synth", and the two file paths match where BuiltPlugin writes its libraries, so
// an unchanged copy gives no errors.
Json good_plugin() {
  return {{"name", "Synth"},     {"manufacturer", "Maker"}, {"version", "1.2.0"},
          {"kind", "instrument"}, {"uid", "AcWb"},           {"numInputs", 0},
          {"numOutputs", 2},     {"file32", "VST/synth-arm32.so"}, {"file64", "VST/synth-arm64.so"}};
}

// The warnings as [{code, message, params}] for comparing whole.
Json warnings_of(const CheckReport& report) {
  // Starts as an explicit array because a default Json is null, which would not equal the empty
  // array that cases without warnings expect.
  Json out = Json::array();
  for (const auto& w : report.warnings) out.push_back({{"code", w.code}, {"message", w.message}, {"params", w.params}});
  return out;
}

// Builds an expected entry with the same three keys as warnings_of, so the two sides compare
// directly, params included.
Json warning(std::string code, std::string message, Json params) {
  return {{"code", std::move(code)}, {"message", std::move(message)}, {"params", std::move(params)}};
}

// Holds the two ARM libraries and a folder whose name fits good_plugin. GoogleTest makes a new
// fixture for each test, so tests share no files.
class BuiltPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    arm32 = library("arm32.so");
    arm64 = library("arm64.so");
    // A skip in SetUp keeps the test body from running, so the bodies can rely on both libraries
    // being non-empty.
    if (arm32.empty() || arm64.empty()) GTEST_SKIP() << "no ARM cross compilers";
  }
  // Starts from an empty folder on each call, so a row cannot pass or fail because of files left
  // by the row before it.
  CheckReport check(const std::string& lib32, const std::string& lib64, const Json& plugin = good_plugin()) {
    fs::remove_all(folder);
    write_file(folder / "VST/synth-arm32.so", lib32);
    write_file(folder / "VST/synth-arm64.so", lib64);
    return check_built_plugin(folder, plugin);
  }

  // Must stay above folder: members are initialized in declaration order and folder's path is
  // built from temp.
  TempFolder temp;
  fs::path folder = temp / "Maker - VST - Synth";
  std::string arm32, arm64;
};

TEST_F(BuiltPlugin, LibrariesTable) {
  const std::string hidden = library("arm64-hidden.so"), undefined = library("arm64-undefined.so");
  const std::string cxx = library("arm64-cxx.so"), exe = library("arm32-exe"), host = library("host.so");
  // Taken from the unpatched library; the patches below keep the layout, so these positions stay
  // valid for them.
  const auto dynamic = section(arm64, ".dynamic");
  // In a 64-bit ELF header the file offset of the section header table is stored at byte 40.
  // Zeroing that field below gives a library without section headers.
  const std::uint64_t shoff = u64_at(arm64, 40);
  // Hidden, undefined and local entries must all give the same message, since none of them can be
  // looked up from outside the library.
  const std::string entry64 = "file64: VSTPluginMain is not an exported dynamic symbol (use MPC_PLUGIN_ENTRY)";
  // Rows that leave out the warnings expect none, because the default is an empty array that is
  // compared like any other.
  struct Case {
    std::string label, lib32, lib64;
    std::vector<std::string> errors;
    Json warnings = Json::array();
  };
  // Section headers are 64 bytes, with the contents' offset at byte 24 and the linked section at
  // byte 40; 0xC8 links to section 200, which does not exist. The "data 2" patch makes the header
  // read as big-endian, so 183 (0x00B7) becomes 0xB700 = 46848 and type 3 becomes 768. The libz
  // strings have an explicit length of 10 to include the closing zero byte. The GLIBC rows walk
  // the limits: 2.36 passes, 2.39 warns and 2.40 is an error.
  const std::vector<Case> cases = {
      {"Debian's own builds", arm32, arm64, {}},
      {"arm64 under file32", arm64, arm64,
       {"file32: the library is a 64-bit ELF but must be 32-bit", "file32: built for machine type 183, expected 40 (ARM)"}},
      {"x86-64 under file64", arm32, host, {"file64: built for machine type 62, expected 183 (AArch64)"}},
      {"a program", exe, arm64,
       {"file32: not a shared object (ELF type 2, expected ET_DYN=3)",
        "file32: VSTPluginMain is not an exported dynamic symbol (use MPC_PLUGIN_ENTRY)"}},
      {"libz", arm32, replaced(arm64, std::string("libc.so.6\0", 10), std::string("libz.so.1\0", 10)),
       {"file64: needs shared library libz.so.1 which is not on the MPC"}},
      {"GLIBC_2.36", arm32, replaced(arm64, "GLIBC_2.17", "GLIBC_2.36"), {}},
      {"GLIBC_2.39", arm32, replaced(arm64, "GLIBC_2.17", "GLIBC_2.39"), {},
       Json::array({warning("library_new_glibc",
                            "file64: requires GLIBC_2.39.0; older MPC firmware (glibc 2.36) will not load it",
                            {{"glibc", "2.39.0"}, {"key", "file64"}})})},
      {"GLIBC_2.40", arm32, replaced(arm64, "GLIBC_2.17", "GLIBC_2.40"),
       {"file64: requires GLIBC_2.40.0 but the MPC firmware ships glibc 2.39"}},
      {"libstdc++ and GLIBCXX_3.4.32", arm32, replaced(cxx, "GLIBCXX_3.4.21", "GLIBCXX_3.4.32"), {},
       Json::array({warning("library_dynamic_lib",
                            "file64: dynamic libstdc++.so.6: safer to link statically; the MPC's copy may differ",
                            {{"key", "file64"}, {"lib", "libstdc++.so.6"}})})},
      {"GLIBCXX_3.4.33", arm32, replaced(cxx, "GLIBCXX_3.4.21", "GLIBCXX_3.4.33"),
       {"file64: requires GLIBCXX_3.4.33 (max supported 3.4.32)"},
       Json::array({warning("library_dynamic_lib",
                            "file64: dynamic libstdc++.so.6: safer to link statically; the MPC's copy may differ",
                            {{"key", "file64"}, {"lib", "libstdc++.so.6"}})})},
      {"hidden entry", arm32, hidden, {entry64}},
      {"undefined entry", arm32, undefined, {entry64}},
      {"local entry", arm32, local_entry(arm64), {entry64}},
      {"63 bytes", arm32, arm64.substr(0, 63),
       {"file64: not an ELF file (bad magic); is this really a Linux shared object?"}},
      {"class 3", arm32, with_bytes(arm64, 4, {3}), {"file64: unsupported ELF class"}},
      {"data 3", arm32, with_bytes(arm64, 5, {3}), {"file64: unsupported ELF endianness"}},
      {"no section headers", arm32, with_u64(arm64, 40, 0), {},
       Json::array({warning("library_no_sections",
                            "file64: no section headers; cannot check libraries, GLIBC versions or exports",
                            {{"key", "file64"}})})},
      {"big-endian without sections", arm32, with_bytes(with_u64(arm64, 40, 0), 5, {2}),
       {"file64: built for machine type 46848, expected 183 (AArch64)",
        "file64: not a shared object (ELF type 768, expected ET_DYN=3)"},
       Json::array({warning("library_no_sections",
                            "file64: no section headers; cannot check libraries, GLIBC versions or exports",
                            {{"key", "file64"}})})},
      {"section table past the end", arm32, arm64.substr(0, shoff + 100), {"file64: truncated ELF file"}},
      {"section table offset wraps", arm32, with_u64(arm64, 40, ~std::uint64_t{0} - 2), {"file64: offset out of range"}},
      {"dynamic section without strings", arm32, with_bytes(arm64, shoff + dynamic.index * 64 + 40, {0xC8, 0, 0, 0}),
       {"file64: cannot parse the dynamic section (a section links to a missing string table)"}},
      {"dynamic entries past the end", arm32, with_u64(arm64, shoff + dynamic.index * 64 + 24, arm64.size() - 8),
       {"file64: cannot parse the dynamic section (truncated ELF file)"}},
  };
  for (const auto& c : cases) {
    if (c.lib32.empty() || c.lib64.empty()) continue;  // a compiler is missing
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the label tells
    // which row it was.
    const auto report = check(c.lib32, c.lib64);
    EXPECT_EQ(report.errors, c.errors) << c.label;
    EXPECT_EQ(warnings_of(report), c.warnings) << c.label;
  }
}

TEST_F(BuiltPlugin, PluginJsonTable) {
  // The checker appends the offending value as JSON text, so the loop below adds json_text(uid) to
  // this common start.
  const std::string uid_error =
      "plugin.json \"uid\" must be a 4-character string (e.g. \"AcWb\"), an integer, or \"0x\" hex, got ";
  // A malformed version is a warning, not an error, and the rejected text appears both in the
  // message and in the params.
  const auto version_warning = [](const std::string& text) {
    return Json::array({warning("version_format",
                                "plugin.json \"version\" should look like \"1.0.0\" (digits and dots), got \"" + text + "\"",
                                {{"version", text}})});
  };
  struct Case {
    Json changes;  // null removes a key
    std::vector<std::string> errors;
    Json warnings = Json::array();
  };
  // Not const, because the loops below append rows for uids and versions. The numInputs row with
  // 18446744073709551615 is the largest 64-bit value and shows that a count must not be narrowed
  // to a signed type on the way. The "A/B" and "C:D" row shows that such characters are dropped
  // from the expected folder name, giving "AB" and "CD".
  std::vector<Case> cases = {
      {{{"version", 3}}, {"plugin.json \"version\" must be a non-empty string"}},
      {{{"file64", " \u3000"}},
       {"plugin.json \"file64\" must be a non-empty string",
        "plugin.json \"file64\" =  \u3000 does not exist in the plugin folder"}},
      {{{"version", nullptr}, {"numInputs", nullptr}}, {"plugin.json is missing required keys: version, numInputs"}},
      {{{"format", "vst2"}}, {}},
      {{{"format", "vst3"}}, {},
       Json::array({warning("format_not_vst2", "plugin.json \"format\" should be \"vst2\", got \"vst3\"", {{"format", "vst3"}})})},
      {{{"format", 2}}, {}, Json::array({warning("format_not_vst2", "plugin.json \"format\" should be \"vst2\", got 2", {{"format", 2}})})},
      {{{"kind", "effect"}}, {}},
      {{{"kind", "Instrument"}}, {"plugin.json \"kind\" must be \"instrument\" or \"effect\", got \"Instrument\""}},
      {{{"numOutputs", 0}}, {"plugin.json numOutputs is 0; the MPC does not list plugins without audio outputs"}},
      {{{"numOutputs", -1}}, {"plugin.json \"numOutputs\" must be a non-negative integer"}},
      {{{"numInputs", 1.5}}, {"plugin.json \"numInputs\" must be a non-negative integer"}},
      {{{"numInputs", "2"}}, {"plugin.json \"numInputs\" must be a non-negative integer"}},
      {{{"numInputs", 18446744073709551615u}}, {}},
      {{{"manufacturer", "A/B"}, {"name", "C:D"}},
       {"folder is named \"Maker - VST - Synth\" but must be \"AB - VST - CD\" (manufacturer - VST - name)"}},
      {{{"file32", "../x.so"}}, {"plugin.json \"file32\" must be a path inside the plugin folder, got ../x.so"}},
      {{{"file32", "/x.so"}}, {"plugin.json \"file32\" must be a path inside the plugin folder, got /x.so"}},
      {{{"file32", "C:x.so"}}, {"plugin.json \"file32\" must be a path inside the plugin folder, got C:x.so"}},
      {{{"file32", "VST"}}, {"plugin.json \"file32\" = VST does not exist in the plugin folder"}},
      {{{"file32", "VST\\link.so"}}, {"plugin.json \"file32\" = VST\\link.so does not exist in the plugin folder"}},
      {{{"file32", "VST/none.so"}}, {"plugin.json \"file32\" = VST/none.so does not exist in the plugin folder"}},
      {{{"file32", "./VST//synth-arm32.so"}}, {}},
  };
  // Accepted uids reach the edges: 4294967295 is the largest 32-bit value, "0XaBcD1234" has eight
  // hex digits in mixed case, and " ~ ~" uses the first and last printable ASCII characters.
  for (const Json& uid : {Json("AcWb"), Json(305419896), Json("0x1A2B"), Json("0XaBcD1234"), Json(4294967295u), Json(" ~ ~")})
    cases.push_back({{{"uid", uid}}, {}});
  // Rejected uids lie just past those edges: 4294967296 and nine hex digits exceed 32 bits, 12.0
  // is a float despite its whole value, "Äbcd" has four characters but five UTF-8 bytes, and
  // "ab\tc" has the right length but holds a control character.
  for (const Json& uid : {Json("0x"), Json("0xZZ"), Json("0x123456789"), Json("abc"), Json("abcde"), Json("\u00c4bcd"),
                         Json(-1), Json(4294967296u), Json(12.0), Json("ab\tc"), Json::array()})
    cases.push_back({{{"uid", uid}}, {uid_error + json_text(uid)}});
  // Up to four parts are allowed, surrounding spaces are ignored, and 4294967295 is the largest
  // part that fits in 32 bits.
  for (const char* version : {"1.0.0.0", " 2.1 ", "4294967295"}) cases.push_back({{{"version", version}}, {}});
  for (const char* version : {"1.0.0.0.0", "1..0", "1.0-beta", "4294967296", "v1"})
    cases.push_back({{{"version", version}}, {}, version_warning(version)});
  // The empty version is the one row that gives both the error and the format warning; the numeric
  // version 3 above gives only the error.
  cases.push_back({{{"version", ""}}, {"plugin.json \"version\" must be a non-empty string"}, version_warning("")});

  for (const auto& c : cases) {
    // Each row changes a fresh copy, so edits do not pile up.
    Json plugin = good_plugin();
    for (const auto& [key, value] : c.changes.items()) {
      if (value.is_null()) plugin.erase(key);
      else plugin[key] = value;
    }
    write_file(folder / "VST/synth-arm32.so", arm32);
    write_file(folder / "VST/synth-arm64.so", arm64);
    fs::create_directories(folder / "VST/real");
    // The folder is kept between rows here, and create_symlink fails if the name already exists.
    fs::remove(folder / "VST/link.so");
    // The link leads to a real library, yet the row that names it expects "does not exist".
    fs::create_symlink("synth-arm32.so", folder / "VST/link.so");
    const auto report = check_built_plugin(folder, plugin);
    EXPECT_EQ(report.errors, c.errors) << c.changes.dump();
    EXPECT_EQ(warnings_of(report), c.warnings) << c.changes.dump();
  }
}

TEST_F(BuiltPlugin, AnUnreadableLibraryIsReported) {
  write_file(folder / "VST/synth-arm32.so", arm32);
  write_file(folder / "VST/synth-arm64.so", arm64);
  fs::permissions(folder / "VST/synth-arm64.so", fs::perms::none);
  // The nobody user needs search permission on the temporary folder to reach the library at all;
  // otherwise the failure would come from the path and not from the file's own mode.
  fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::others_exec);
  // Root ignores permission bits, so the check has to run as an unprivileged user to meet the
  // refusal. The callback hands its result back as a string, hence the JSON dump.
  const std::string errors = testing::as_nobody([&] {
    return Json(check_built_plugin(folder, good_plugin()).errors).dump();
  });
  // A single error also shows that file32 was still checked without complaint and that no ELF
  // messages follow for a file that could not be read.
  EXPECT_EQ(errors, Json::array({"file64: cannot read the library (Permission denied)"}).dump());
}

TEST(BuiltPluginCheck, AnEmptyObjectGivesOneKeyError) {
  TempFolder temp;
  // Puts the skins folder beside the checked path, not inside it, so its missing screen files must
  // not be reported.
  write_file(temp / "Plugin Skins/x", "");
  const auto report = check_built_plugin(temp / "Anything", Json::object());
  // All nine missing keys share one message, and the absent folder and libraries add nothing to
  // it.
  EXPECT_EQ(report.errors,
            (std::vector<std::string>{
                "plugin.json is missing required keys: name, manufacturer, version, kind, uid, numInputs, numOutputs, "
                "file32, file64"}));
  Json deep = good_plugin();
  // 600 nested arrays exceed the limit of 512. The value is also a wrong "kind", but only the
  // nesting error is expected.
  deep["kind"] = Json::parse(std::string(600, '[') + std::string(600, ']'));
  EXPECT_EQ(check_built_plugin(temp / "Anything", deep).errors,
            std::vector<std::string>{"plugin.json nests values deeper than 512 levels"});
  fs::rename(temp.path() / "Plugin Skins", temp.path() / "Anything");
  fs::create_directories(temp / "Anything/Plugin Skins");
  const auto with_skins = check_built_plugin(temp / "Anything", Json::object());
  // The three are the missing keys, the missing TUI.json and the missing Q-Links.json.
  EXPECT_EQ(with_skins.errors.size(), 3u);  // the screen files are still checked
}

// Writes screen files into a plugin that names no libraries, so these tests run without the ARM
// compilers that BuiltPlugin needs.
class ScreenFiles : public ::testing::Test {
 protected:
  // Passing nullopt leaves that file out, which differs from writing an empty one.
  CheckReport check(const std::optional<std::string>& tui, const std::optional<std::string>& qlinks) {
    fs::remove_all(skins);
    fs::create_directories(skins);
    if (tui) write_file(skins / "TUI.json", *tui);
    if (qlinks) write_file(skins / "Q-Links.json", *qlinks);
    // Three kinds of image target: a regular file, a folder with an image's name, and a link to
    // the regular file. Only the first counts as present.
    write_file(skins / "img/ok.png", "png");
    fs::create_directories(skins / "img/folder.png");
    fs::create_symlink("ok.png", skins / "img/link.png");
    Json plugin = good_plugin();
    plugin.erase("file32"), plugin.erase("file64");
    auto report = check_built_plugin(folder, plugin);
    const std::string missing = "plugin.json is missing required keys: file32, file64";
    // Leaving out the libraries costs one known error. It is confirmed here and then removed, so
    // the rows list only what the screen files cause.
    EXPECT_EQ(report.errors.front(), missing);
    report.errors.erase(report.errors.begin());
    return report;
  }

  TempFolder temp;
  fs::path folder = temp / "Maker - VST - Synth";
  fs::path skins = folder / "Plugin Skins";
};

// Extra keys go in at the top level after pageData, and would replace it if they used the same
// name.
std::string tui_with(const Json& tabs, const Json& extra = Json::object()) {
  Json page = {{"version", 1}, {"tabs", tabs}};
  Json top = {{"pageData", page}};
  for (const auto& [key, value] : extra.items()) top[key] = value;
  return top.dump();
}

// Works like tui_with; a row can add another mode's section or override the version through the
// extra keys.
std::string qlinks_with(const Json& map, const Json& extra = Json::object()) {
  Json top = {{"version", 4}, {"Screen Mode Q-Links", {{"map", map}}}};
  for (const auto& [key, value] : extra.items()) top[key] = value;
  return top.dump();
}

TEST_F(ScreenFiles, Table) {
  const Json one_tab = Json::array({{{"tabName", "Main"}, {"fnKeyIndex", 0}}});
  // Both 3 and -1 are valid values here, a parameter index and the one negative number that is
  // accepted.
  const Json one_entry = Json::array({{{"Tab", 1}, {"Q-Links", {{"0", 3}, {"1", -1}}}}});
  Json many_tabs = Json::array();
  // Distinct fnKeyIndex values keep the duplicate key error out of the case, leaving only the
  // count of 33 against the limit of 32.
  for (int i = 0; i < 33; ++i) many_tabs.push_back({{"tabName", "T"}, {"fnKeyIndex", i}});
  struct Case {
    std::string label;
    std::optional<std::string> tui, qlinks;
    std::vector<std::string> errors;
    Json warnings = Json::array();
  };
  // The size row is one byte over 4 MiB (4 * 1048576 + 1). Tabs without keys count as null / 0,
  // and a clash is reported against the first tab holding that key, so tabs[3] is paired with
  // tabs[0] and not tabs[1]. In the images row knob.png is used twice but reported once, messages
  // come in sorted order, a backslash works as a separator, and the control character is dropped
  // from the printed name.
  const std::vector<Case> cases = {
      {"sound", tui_with(one_tab), qlinks_with(one_entry), {}},
      {"neither file", std::nullopt, std::nullopt,
       {"Plugin Skins/TUI.json missing (a Plugin Skins folder needs TUI.json and Q-Links.json)",
        "Plugin Skins/Q-Links.json missing"}},
      {"TUI.json too large", std::string(4194305, ' '), qlinks_with(one_entry),
       {"Plugin Skins/TUI.json is not valid JSON: larger than 4194304 bytes"}},
      {"top level", "[]", qlinks_with(one_entry), {"TUI.json: top level must be {\"pageData\": {...}}"}},
      {"page version", R"({"pageData":{"version":"1","tabs":[{"tabName":"A"}]}})", qlinks_with(one_entry),
       {"TUI.json: pageData.version must be 1, got \"1\""}},
      {"no page version, no tabs", R"({"pageData":{}})", qlinks_with(one_entry),
       {"TUI.json: pageData.version must be 1, got null", "TUI.json: pageData.tabs must be a non-empty array"}},
      {"33 tabs", tui_with(many_tabs), qlinks_with(one_entry), {"TUI.json: 33 tabs; at most 32 are supported"},
       Json::array({warning("qlinks_tab_count", "Q-Links.json has 1 tab entries but TUI.json has 33 tabs",
                            {{"entries", 1}, {"tabs", 33}})})},
      {"tabs without keys", tui_with(Json::array({{{"tabName", "A"}}, {{"tabName", "B"}}, 7, {{"tabName", "C"}}})),
       qlinks_with(Json::array({Json::object(), Json::object(), Json::object(), Json::object()})),
       {"TUI.json: tabs[0] and tabs[1] both use fnKeyIndex null / fnKeySubIndex 0", "TUI.json: tabs[2] is not an object",
        "TUI.json: tabs[0] and tabs[3] both use fnKeyIndex null / fnKeySubIndex 0",
        "Q-Links.json: Tab 1 is not an object", "Q-Links.json: Tab 2 is not an object",
        "Q-Links.json: Tab 3 is not an object", "Q-Links.json: Tab 4 is not an object"}},
      {"tab without a name", tui_with(Json::array({{{"fnKeyIndex", 1}, {"tabName", 5}}, {{"fnKeyIndex", 1}, {"fnKeySubIndex", 1}, {"tabName", "x"}}})),
       qlinks_with(Json::array({{{"Q-Links", Json::object()}}, {{"Q-Links", Json::object()}}})), {},
       Json::array({warning("tui_tab_without_name", "TUI.json: tabs[0] has no tabName", {{"tab", 0}})})},
      {"images",
       tui_with(one_tab, {{"controls", Json::array({{{"image", "knob.png"}}, {{"onImage", "knob.png"}},
                                                    {{"offImage", "../x.png"}}, {{"filmStrip", "img/ok.png"}},
                                                    {{"image", "img\\ok.png"}}, {{"image", ""}}, {{"image", 3}},
                                                    {{"nested", {{"image", "img/folder.png"}}}},
                                                    {{"image", "img/link.png"}}, {{"image", "a\u0001b.png"}},
                                                    {{"other", "lost.png"}}, "plain.png"})}}),
       qlinks_with(one_entry),
       {"TUI.json: references image ../x.png which is not in Plugin Skins/",
        "TUI.json: references image ab.png which is not in Plugin Skins/",
        "TUI.json: references image img/folder.png which is not in Plugin Skins/",
        "TUI.json: references image img/link.png which is not in Plugin Skins/",
        "TUI.json: references image knob.png which is not in Plugin Skins/"}},
      {"Q-Links not JSON", tui_with(one_tab), "{", {"Plugin Skins/Q-Links.json is not valid JSON: "}},
      {"Q-Links array", tui_with(one_tab), "[1]", {}},
      {"Q-Links version and map", tui_with(one_tab), R"({"version":3,"Screen Mode Q-Links":{"map":{}}})",
       {"Q-Links.json: version must be 4, got 3", "Q-Links.json: \"Screen Mode Q-Links\".map must be an array"},
       Json::array({warning("qlinks_tab_count", "Q-Links.json has 0 tab entries but TUI.json has 1 tabs",
                            {{"entries", 0}, {"tabs", 1}})})},
      {"Q-Links values", tui_with(one_tab),
       qlinks_with(Json::array({{{"Tab", 3}, {"Q-Links", {{"a", -1}, {"b", 7}, {"c", -2}, {"d", 1.5}, {"e", "3"}}}}, 5}),
                   {{"Program Mode Q-Links", Json::array()}}),
       {"Q-Links.json: Tab 3 c = -2 is not -1 or a parameter index",
        "Q-Links.json: Tab 3 d = 1.5 is not -1 or a parameter index",
        "Q-Links.json: Tab 3 e = \"3\" is not -1 or a parameter index", "Q-Links.json: map[1] is not an object",
        "Q-Links.json: Program Mode is not an object"},
       Json::array({warning("qlinks_tab_count", "Q-Links.json has 2 tab entries but TUI.json has 1 tabs",
                            {{"entries", 2}, {"tabs", 1}})})},
      {"deep nesting", tui_with(one_tab, {{"x", Json::parse(std::string(600, '[') + std::string(600, ']'))}}),
       qlinks_with(one_entry), {"Plugin Skins/TUI.json is not valid JSON: nesting deeper than 512 levels"}},
  };
  for (const auto& c : cases) {
    const auto report = check(c.tui, c.qlinks);
    // Stops before the loop indexes report.errors, which would run out of range if fewer errors
    // came back.
    ASSERT_EQ(report.errors.size(), c.errors.size()) << c.label << ": " << Json(report.errors).dump();
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      // An expected text ending in ": " is compared only as a prefix, so the test does not depend
      // on the JSON library's wording.
      if (c.errors[i].ends_with(": "))  // the parser's own words follow
        EXPECT_TRUE(report.errors[i].starts_with(c.errors[i])) << c.label << ": " << report.errors[i];
      else
        EXPECT_EQ(report.errors[i], c.errors[i]) << c.label;
    }
    EXPECT_EQ(warnings_of(report), c.warnings) << c.label;
  }
}

TEST_F(ScreenFiles, ScreenFilesAreOnlyCheckedInAPluginSkinsFolder) {
  write_file(folder / "Plugin Skins", "a file, not a folder");
  Json plugin = good_plugin();
  plugin.erase("file32"), plugin.erase("file64");
  // The one error is for the missing keys; a plain file with the folder's name starts no screen
  // file check.
  EXPECT_EQ(check_built_plugin(folder, plugin).errors.size(), 1u);
  fs::remove(folder / "Plugin Skins");
  fs::create_directories(temp / "elsewhere");
  write_file(temp / "elsewhere/TUI.json", tui_with(Json::array({{{"tabName", "A"}}})));
  write_file(temp / "elsewhere/Q-Links.json", qlinks_with(Json::array({Json::object()})));
  fs::create_directory_symlink(temp / "elsewhere", folder / "Plugin Skins");
  // A linked folder is followed, but a linked TUI.json is not read.
  fs::remove(temp / "elsewhere/TUI.json");
  // The link's target is valid JSON, so the error below can only come from TUI.json being a link.
  fs::create_symlink(temp / "elsewhere/Q-Links.json", temp / "elsewhere/TUI.json");
  const auto report = check_built_plugin(folder, plugin);
  ASSERT_EQ(report.errors.size(), 3u);
  EXPECT_EQ(report.errors[1], "Plugin Skins/TUI.json is not valid JSON: not a regular file");
  // This complaint about the entry written above proves that the linked folder itself was entered
  // and its regular file read.
  EXPECT_EQ(report.errors[2], "Q-Links.json: Tab 1 is not an object");
}

TEST(BuiltPluginCheck, ContentOver256MiBWarns) {
  // 256 * 1024 * 1024 = 268435456 is still allowed; one byte more must warn.
  const std::vector<std::pair<std::uint64_t, bool>> cases = {{268435456, false}, {268435457, true}};
  for (const auto& [size, warns] : cases) {
    TempFolder temp;
    const fs::path folder = temp / "Maker - VST - Synth";
    write_file(folder / "Content/kit/a.wav", "");
    write_file(folder / "Content/b.wav", "");
    // The size is split between a nested and a direct file, 268435356 + 100 for the first case, so
    // the limit is met only if subfolders are walked and sizes added up.
    fs::resize_file(folder / "Content/kit/a.wav", size - 100);  // sparse: no disk is used
    fs::resize_file(folder / "Content/b.wav", 100);
    Json plugin = good_plugin();
    plugin.erase("file32"), plugin.erase("file64");
    const auto report = check_built_plugin(folder, plugin);
    EXPECT_EQ(warnings_of(report),
              warns ? Json::array({warning("content_large",
                                           "Content/ is over 256 MB; large sample sets load slowly and use the MPC's "
                                           "limited RAM",
                                           {{"limitMb", 256}})})
                    : Json::array())
        << size;
  }
}

TEST(ElfParts, ParseAndMaxVersion) {
  using Parts = std::optional<std::vector<std::uint32_t>>;
  // The number is the most parts allowed. A no-break space is trimmed like other blanks, while an
  // Arabic-Indic digit is refused although Unicode calls it a digit.
  const std::vector<std::tuple<std::string, std::size_t, Parts>> cases = {
      {"1.0.0.0", 4, Parts({1, 0, 0, 0})}, {"\u00a0 2.1\t", 4, Parts({2, 1})}, {"1.0.0.0.0", 4, std::nullopt},
      {"1..0", 4, std::nullopt},          {"1.0-beta", 4, std::nullopt},       {"4294967296", 4, std::nullopt},
      {"4294967295", 1, Parts(std::vector<std::uint32_t>{4294967295u})}, {"", 3, std::nullopt},         {"2.39", 3, Parts({2, 39})},
      {"1.", 3, std::nullopt},            {"\u0661", 3, std::nullopt},
  };
  for (const auto& [text, max, expected] : cases) EXPECT_EQ(parse_version(text, max), expected) << text;
  using Triple = std::optional<std::array<std::uint32_t, 3>>;
  // Parts compare as numbers: as text "2.4" would beat "2.34". GLIBCXX_ names do not match the
  // GLIBC_ prefix, GLIBC_PRIVATE has no version and is passed over, and the missing third part
  // becomes 0.
  EXPECT_EQ(max_version({"GLIBC_2.4", "GLIBC_2.34", "GLIBC_2.17", "GLIBCXX_3.4.33", "GLIBC_PRIVATE"}, "GLIBC_"),
            Triple({2, 34, 0}));
  EXPECT_EQ(max_version({"GLIBCXX_3.4.9", "GLIBCXX_3.4.21", "CXXABI_1.3"}, "GLIBCXX_"), Triple({3, 4, 21}));
  // With no parsable version left the result is empty, not 0.0.0.
  EXPECT_EQ(max_version({"GLIBC_PRIVATE"}, "GLIBC_"), std::nullopt);
}

}  // namespace
}  // namespace velmora::github::elf
