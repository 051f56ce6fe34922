/*
 * Pins the refusal codes, the warning codes and the JSON built from them. Most checks compare
 * whole serialised strings, so spelling, key order and value types all count. Refusals are walked
 * by their numeric value from 0 to refusal_count - 1, which ties the enum's order to the expected
 * table.
 */
#include "desktop/packages/codes.h"

#include <set>

#include <gtest/gtest.h>

namespace velmora::package {
namespace {

using check::PackageInspection;
using check::Warnings;

// Takes an error through the same conversion to JSON and then to text, so two errors can be
// compared as written out.
std::string record(const Error& e) { return json_text(commands::error_to_json(e)); }

TEST(PackageCodes, ThirteenDistinctRefusalCodesInTableOrder) {
  EXPECT_EQ(refusal_code(PackageRefusal::NotZip), "not_zip");
  EXPECT_EQ(refusal_code(PackageRefusal::VornOnly), "vorn_only");
  // Thirteen codes run from 0 to 12, so 12 must be the last one; a value inserted before it would
  // shift it.
  EXPECT_EQ(refusal_code(static_cast<PackageRefusal>(12)), "vorn_only");
  const std::vector<std::string> expected{"not_zip",      "empty",           "too_large", "damaged",  "unsafe_zip",
                                          "no_plugin",    "several_plugins", "bad_manifest", "bad_folder_name",
                                          "no_binary",    "newer_ui",        "wrong_folder", "vorn_only"};
  // Must stop the test on failure, because the loop indexes `expected` up to refusal_count.
  ASSERT_EQ(expected.size(), refusal_count);
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < refusal_count; ++i) {
    const auto code = refusal_code(static_cast<PackageRefusal>(i));
    EXPECT_EQ(code, expected[i]) << i;
    seen.insert(code);
  }
  // A set drops repeats, so an equal size proves that no two refusals share a code.
  EXPECT_EQ(seen.size(), refusal_count);
}

TEST(PackageCodes, BothRefusalBuildersWriteTheSameRecord) {
  for (std::size_t i = 0; i < refusal_count; ++i) {
    const auto refusal = static_cast<PackageRefusal>(i);
    const std::string text = "the zip is empty";
    const Error a = bad_package_error(refusal, text);
    const Error b = with_reason(refusal, text);
    EXPECT_EQ(a, b);
    EXPECT_EQ(record(a), record(b));
    // The raw string is split to insert the code: for i = 0 the params read {"reason":"not_zip"}.
    EXPECT_EQ(record(a), R"({"code":"bad_package","message":"the zip is empty","params":{"reason":")" +
                             std::string(refusal_code(refusal)) + R"("}})");
  }
}

TEST(PackageCodes, DriveRefusalHoldsExactlyDriveAndReason) {
  const Error e = drives::refused_drive_error("/media/a", "read_only", "/media/a cannot take plugins: it is read-only");
  EXPECT_EQ(e.code, ErrorCode::RefusedDrive);
  // Stops here when there are no params, since the next line dereferences them.
  ASSERT_TRUE(e.params);
  // Equality of the whole object also fails on an extra key.
  EXPECT_EQ(*e.params, (nlohmann::json{{"drive", "/media/a"}, {"reason", "read_only"}}));
  EXPECT_EQ(record(e),
            R"({"code":"refused_drive","message":"/media/a cannot take plugins: it is read-only",)"
            R"("params":{"drive":"/media/a","reason":"read_only"}})");
}

TEST(PackageCodes, SevenWarningCodes) {
  // Compared as sets, so the order of the warnings in `all` is free.
  EXPECT_EQ(std::set<std::string_view>(check::PackageWarning::all.begin(), check::PackageWarning::all.end()),
            (std::set<std::string_view>{"legacy_package", "folder_name_differs", "no_uid", "unknown_kind",
                                        "only_arm64", "only_arm32", "no_skins"}));
}

TEST(PackageCodes, OtherProducersKeepTheirParamTypes) {
  Warnings w;
  // Numbers and booleans must come out as 2 and true, not as "2" and "true"; the keys are given as
  // tabs, entries but are expected sorted.
  w.warn_json("qlinks_tab_count", {{"tabs", 2}, {"entries", 3}}, "Q-Links.json has 3 tab entries but TUI.json has 2 tabs");
  w.warn_json("odd", {{"flag", true}, {"text", "x"}}, "odd");
  EXPECT_EQ(w.texts().size(), w.codes().size());
  EXPECT_EQ(w.codes_json().dump(), R"([{"code":"qlinks_tab_count","params":{"entries":3,"tabs":2}},)"
                                   R"({"code":"odd","params":{"flag":true,"text":"x"}}])");
}

TEST(PackageCodes, WarningsKeepOneLengthAndSortTheirParams) {
  Warnings w;
  w.warn_plain(check::PackageWarning::no_uid, "plugin.json has no valid uid: saved projects may not find this plugin");
  // Texts and codes are parallel lists, matched by index. The sizes are compared after different
  // ways of adding a warning, since one that filled only one list would shift every later pair.
  EXPECT_EQ(w.texts().size(), w.codes().size());
  // Two rules in one call: of the repeated "zeta" the first value, "1", is kept, and keys sort by
  // byte, which puts "Alpha" before "beta".
  w.warn("notice", {{"zeta", "1"}, {"Alpha", "2"}, {"beta", "3"}, {"zeta", "4"}}, "a notice");
  EXPECT_EQ(w.texts().size(), w.codes().size());
  w.warn(check::PackageWarning::unknown_kind, {{"kind", "synth"}}, "unknown kind \"synth\", the MPC treats it as an instrument");
  EXPECT_EQ(w.texts().size(), 3u);
  EXPECT_EQ(w.codes().size(), 3u);
  EXPECT_EQ(w.codes_json().dump(),
            R"([{"code":"no_uid","params":{}},)"
            R"({"code":"notice","params":{"Alpha":"2","beta":"3","zeta":"4"}},)"
            R"({"code":"unknown_kind","params":{"kind":"synth"}}])");
  // The texts stay in the order they were added, and the quotes around synth are escaped only by
  // the JSON output.
  EXPECT_EQ(w.texts_json().dump(),
            R"(["plugin.json has no valid uid: saved projects may not find this plugin","a notice",)"
            R"("unknown kind \"synth\", the MPC treats it as an instrument"])");
}

TEST(PackageCodes, InspectionJsonHasItsKeysInOrderAndLeavesOutIdAndUnpackedSize) {
  PackageInspection p;
  p.name = "Quellis";
  p.manufacturer = "Olvo Plugins";
  p.version = "1.2.0";
  p.folder = "Olvo Plugins - VST - Quellis";
  p.kind = "instrument";
  p.arm32 = true;
  p.size = 123456;
  // The id and unpacked size get real values so that their absence from the output means
  // something.
  p.id = "olvo-quellis";
  p.unpacked_size = 999999;
  p.warnings.warn_plain(check::PackageWarning::no_skins, "no Plugin Skins/TUI.json: the MPC shows its generic screen");
  // "name" comes before "manufacturer", which is not alphabetical, so the JSON must keep insertion
  // order. arm64 was never set, yet its key is written as false.
  EXPECT_EQ(inspection_to_json(p).dump(),
            R"({"name":"Quellis","manufacturer":"Olvo Plugins","version":"1.2.0",)"
            R"("folder":"Olvo Plugins - VST - Quellis","kind":"instrument","arch":{"arm32":true,"arm64":false},)"
            R"("size":123456,"warnings":["no Plugin Skins/TUI.json: the MPC shows its generic screen"],)"
            R"("warningCodes":[{"code":"no_skins","params":{}}]})");
  // Empty values are written out rather than dropped, so a reader finds the same keys for any
  // package.
  EXPECT_EQ(inspection_to_json(PackageInspection{}).dump(),
            R"({"name":"","manufacturer":"","version":"","folder":"","kind":"","arch":{"arm32":false,"arm64":false},)"
            R"("size":0,"warnings":[],"warningCodes":[]})");
}

}  // namespace
}  // namespace velmora::package
