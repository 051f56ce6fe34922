/*
 * Fixes the exact JSON text an Error turns into, and the results of the helpers that build common
 * errors. The tests make an Error, often by chaining params, then compare its whole record or its
 * params alone as a string, so a change in key order, escaping or left-out fields shows up. The
 * code list is held to its numbering and names, and I/O errors to the way their message is put
 * together.
 */
#include "desktop/base/error.h"

#include <cerrno>
#include <set>

#include <gtest/gtest.h>

#include "desktop/base/utf16.h"

namespace velmora {
namespace {

std::string record(const Error& e) { return json_text(commands::error_to_json(e)); }

TEST(Error, NewAloneWritesNoParams) {
  Error e(ErrorCode::Busy, "another install is running; wait until it has finished");
  EXPECT_FALSE(e.params.has_value());
  EXPECT_EQ(record(e), R"({"code":"busy","message":"another install is running; wait until it has finished"})");
}

TEST(Error, ParamsComeOutInByteOrderWhateverTheOrderOfAdding) {
  Error e = Error(ErrorCode::Download, "the download failed")
                .with_number_param("status", 404)
                .with_param("host", "example.org");
  EXPECT_EQ(record(e),
            R"({"code":"download","message":"the download failed","params":{"host":"example.org","status":404}})");
  // Upper case sorts before lower case, as bytes do.
  e.with_true_param("Zeta").with_param("host", "other.org");
  // The builders changed e itself, though their result was dropped. The second "host" replaced the
  // first value instead of adding another key.
  EXPECT_EQ(json_text(*e.params), R"({"Zeta":true,"host":"other.org","status":404})");
}

TEST(Error, SharedBuilders) {
  EXPECT_EQ(record(not_paired_error({192, 168, 1, 20}, "x")),
            R"({"code":"not_paired","message":"x","params":{"host":"192.168.1.20"}})");
  // Without a status argument the key is left out, not written as null.
  EXPECT_EQ(record(error_with_host("gone", "h")), R"({"code":"download","message":"gone","params":{"host":"h"}})");
  EXPECT_EQ(record(error_with_host("gone", "h", 404)),
            R"({"code":"download","message":"gone","params":{"host":"h","status":404}})");
  Error pin = Error(ErrorCode::WrongPin, "wrong PIN").with_param("host", "h").with_true_param("locked");
  // Added last but written before "locked": after the shared "lock", 'S' (0x53) sorts before 'e'
  // (0x65).
  pin.with_number_param("lockSeconds", std::uint64_t{30});
  EXPECT_EQ(json_text(*pin.params), R"({"host":"h","lockSeconds":30,"locked":true})");
}

TEST(Error, CancelledRecordIsExact) {
  EXPECT_EQ(record(cancelled_error()), R"({"code":"io","message":"cancelled","params":{"cancelled":true}})");
}

TEST(Error, FifteenCodesHaveFifteenNames) {
  const std::vector<std::string> names{"not_paired", "wrong_pin",  "vorn_old", "invalid_input", "offline",
                                       "refused_drive", "bad_package", "no_space", "busy", "download",
                                       "checksum", "github", "build", "toolchain", "io"};
  // Must stop the test on a mismatch, since the loop indexes names by positions in
  // all_error_codes.
  ASSERT_EQ(all_error_codes.size(), names.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A code's numeric value is its position in the list, so inserting or moving one in only one
    // of the two places fails here.
    EXPECT_EQ(static_cast<std::size_t>(all_error_codes[i]), i);
    EXPECT_EQ(error_code_name(all_error_codes[i]), names[i]);
    seen.insert(std::string(error_code_name(all_error_codes[i])));
  }
  EXPECT_EQ(seen.size(), names.size());
}

TEST(Error, LargeNumbersAndEmptyParamsKeepTheirForm) {
  // 2^64 - 1 fits neither a signed 64-bit integer nor a double exactly, so a detour through either
  // would change the digits.
  Error e = Error(ErrorCode::NoSpace, "not enough space").with_number_param("needed", 18446744073709551615ull);
  EXPECT_EQ(json_text(*e.params), R"({"needed":18446744073709551615})");
  Error empty(ErrorCode::Io, "x");
  // An empty object is still a value: it is written as {}, while params that were never set leave
  // the key out.
  empty.params = nlohmann::json::object();
  EXPECT_EQ(record(empty), R"({"code":"io","message":"x","params":{}})");
}

TEST(Error, IoErrorNamesWhatPathAndCause) {
  Error e = io_error("cannot create", "/tmp/a b/c", std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(e.code, ErrorCode::Io);
  EXPECT_EQ(e.message, "cannot create /tmp/a b/c: No such file or directory");
  EXPECT_FALSE(e.params);
}

TEST(Error, StrayBytesBecomeReplacementCharacters) {
  // Linux keeps a name's stray bytes; Windows names cannot hold them, so the
  // UTF-8 helper has already replaced them there.
  Error e = io_error("cannot read", shell::utf8_path("/media/\xff\xfe.zip"), "Input/output error");
  // The two bad bytes give one U+FFFD (EF BF BD) each. The literal is not raw because its \x
  // escapes have to become bytes.
  EXPECT_EQ(record(e), "{\"code\":\"io\",\"message\":\"cannot read /media/\xEF\xBF\xBD\xEF\xBF\xBD.zip: "
                       "Input/output error\"}");
}

}  // namespace
}  // namespace velmora
