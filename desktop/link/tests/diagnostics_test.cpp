// The log-name test and the 64-digit redaction: a table of cases, and
// agreement with Python's regular expressions on random texts.
#include "desktop/link/diagnostics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "desktop/link/tests/line_child.h"

namespace velmora::diagnostics {
namespace {

const std::string h64 = "0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEF0123456789";

// Only a run of exactly 64 hex digits is replaced: runs of 63, 65 and 128 stay whole. In "0x" the
// x ends the run before it, so the 64 digits after it still count, and the bytes of é and ü act as
// boundaries too.
TEST(Diagnostics, RedactionTable) {
  ASSERT_EQ(h64.size(), 64u);
  const struct {
    std::string in, out;
  } cases[] = {
      {h64, "[redacted]"},
      {"sha256=" + h64 + ", size=3", "sha256=[redacted], size=3"},
      {"0x" + h64, "0x[redacted]"},
      {h64.substr(1), h64.substr(1)},
      {h64 + "f", h64 + "f"},
      {h64 + h64, h64 + h64},
      {h64 + "g", "[redacted]g"},
      {"é" + h64 + "ü", "é[redacted]ü"},
      {"", ""},
      {"no digits here", "no digits here"},
      {"a " + h64 + "\n" + h64, "a [redacted]\n[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_hex64(c.in), c.out) << c.in;
}

// A lower-case ".log" counts wherever it stands in the name, even as the whole name; "log" without
// its dot does not.
TEST(Diagnostics, LogNames) {
  for (const char* yes : {"velmora.2025-01-31.log", "old.log.bak", "notes.log.old", ".log"}) EXPECT_TRUE(is_log_file(yes)) << yes;
  for (const char* no : {"notes.txt", "app.LOG", "log", "x.lo g"}) EXPECT_FALSE(is_log_file(no)) << no;
}

TEST(Diagnostics, AgreesWithPythonOnRandomTexts) {
  linktest::LineChild oracle({linktest::python_program, REDACT_ORACLE});
  // A fixed seed, so a failing text comes up again on the next run.
  std::mt19937 random(20261227);
  // Mostly hex digits with separators, so runs near 64 are common.
  const std::string alphabet = "0123456789abcdefABCDEF0123456789abcdefxg -\n";
  for (int i = 0; i < 300; ++i) {
    std::string t;
    const int length = std::uniform_int_distribution<int>(0, 400)(random);
    for (int j = 0; j < length; ++j) {
      if (random() % 50 == 0) {
        t += "é";
      } else {
        t += alphabet[random() % alphabet.size()];
      }
    }
    // Every third text, 100 of the 300, is sure to hold a run to redact; the space keeps digits
    // before it from lengthening that run.
    if (i % 3 == 0) t += " " + h64;
    // dump escapes the line breaks the alphabet can put in the text, so each request stays one
    // line.
    oracle.write_line(nlohmann::json{{"text", t}}.dump());
    // Parsing without exceptions turns an empty or broken answer into a discarded value, which the
    // next check reports as a silent oracle.
    const auto answer = nlohmann::json::parse(oracle.read_line(), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << "the oracle did not answer";
    EXPECT_EQ(redact_hex64(t), answer["text"].get<std::string>()) << t;
  }
}

}  // namespace
}  // namespace velmora::diagnostics
