// The log-name test and the 64-digit redaction: a table of cases, and
// agreement with Python's regular expressions on random texts.
#include "desktop/link/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "desktop/packages/tests/temp_folder.h"

namespace velmora::diagnostics {
namespace {

const std::string h64 = "0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEF0123456789";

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

TEST(Diagnostics, LogNames) {
  for (const char* yes : {"velmora.2025-01-31.log", "old.log.bak", "notes.log.old", ".log"}) EXPECT_TRUE(is_log_file(yes)) << yes;
  for (const char* no : {"notes.txt", "app.LOG", "log", "x.lo g"}) EXPECT_FALSE(is_log_file(no)) << no;
}

TEST(Diagnostics, AgreesWithPythonOnRandomTexts) {
  testing::TempFolder dir;
  std::mt19937 random(20261227);
  // Mostly hex digits with separators, so runs near 64 are common.
  const std::string alphabet = "0123456789abcdefABCDEF0123456789abcdefxg -\n";
  std::vector<std::string> texts;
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
    if (i % 3 == 0) t += " " + h64;
    texts.push_back(t);
    testing::write_file(dir / ("in" + std::to_string(i)), t);
  }
  const std::string script =
      "import re,sys\n"
      "d=sys.argv[1]\n"
      "for i in range(300):\n"
      "  t=open(f'{d}/in{i}',encoding='utf-8').read()\n"
      "  r=re.sub(r'(?<![0-9A-Fa-f])[0-9A-Fa-f]{64}(?![0-9A-Fa-f])','[redacted]',t)\n"
      "  open(f'{d}/out{i}','w',encoding='utf-8',newline='').write(r)\n";
  testing::write_file(dir / "oracle.py", script);
  ASSERT_EQ(std::system(("python3 " + (dir / "oracle.py").string() + " " + dir.path().string()).c_str()), 0);
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(dir / ("out" + std::to_string(i)), std::ios::binary);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(redact_hex64(texts[i]), expected.str()) << texts[i];
  }
}

}  // namespace
}  // namespace velmora::diagnostics
