/*
 * Tests the lexer in two ways: short inputs with their exact token stream, and a comparison with
 * clang's raw token dump over real headers and sources. For the tables, show turns a LexResult
 * into one line of text. For the comparison, clang_tokens and our_tokens reduce both sides to
 * lists of Seen, leaving out what the two do not share, so that == decides. Four threads take
 * files from a shared counter and collect differences under a mutex; the comparison is skipped
 * where clang++-14 cannot be run.
 */
#include "desktop/github/guard/lexer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora::guard {
namespace {

// Tokens as "Kind:text@line" (text for Ident, Str and Header; "<...>" marks
// an angle header), or "error@line: reason".
std::string show(const LexResult& result) {
  // A result holds either an error or tokens, never both, so an expected error also says that no
  // tokens are handed out.
  if (const auto* error = std::get_if<LexError>(&result)) {
    return "error@" + std::to_string(error->line) + ": " + error->reason;
  }
  const Lexed& lexed = std::get<Lexed>(result);
  std::string out;
  for (const Token& t : lexed.tokens) {
    if (!out.empty()) out += ' ';
    out += token_kind_name(t.kind);
    if (t.kind == TokenKind::Ident || t.kind == TokenKind::Str) out += ":" + lexed.text_of(t);
    if (t.kind == TokenKind::Header) out += t.angle ? ":<" + lexed.text_of(t) + ">" : ":" + lexed.text_of(t);
    out += "@" + std::to_string(t.line);
  }
  return out;
}

// bytes is a std::string and not a character pointer, so that the last row can give a length of 3
// and carry a NUL inside its text.
struct LexCase {
  const char* what;
  std::string bytes;
  std::string expected;
};

TEST(GuardLexer, Table) {
  // Some rows turn on one character. In 1' ' the quote is no digit separator because a blank
  // follows it, so the number ends and ' ' is a character literal. Raw strings keep their splices
  // as content but still count the lines. A delimiter may have 16 characters and not 17. A header
  // name is recognized just after include or import in a directive, or after the parenthesis of a
  // probe; elsewhere < and > are Other. The byte FF is shown as the replacement character.
  const LexCase cases[] = {
      {"byte order mark at the start is dropped", "\xEF\xBB\xBF" "a", "Ident:a@1"},
      {"byte order mark elsewhere is name bytes", "a\xEF\xBB\xBF b", "Ident:a\xEF\xBB\xBF@1 Ident:b@1"},
      {"CR LF is one line end", "a\r\nb", "Ident:a@1 Ident:b@2"},
      {"CR alone", "a\rb", "error@1: a carriage return without a line feed"},
      {"CR alone after CR LF lines", "a\r\nb\n\rc", "error@3: a carriage return without a line feed"},
      {"open comment is reported where it began", "x\n/* open\n\n", "error@2: an unterminated comment"},
      {"open angle header", "#include <x.h", "error@1: an unterminated <header> name"},
      {"angle header cut by a line end", "#include <x.h\n>", "error@1: an unterminated <header> name"},
      {"universal character name outside a literal", "a = \\u0041;",
       "error@1: a backslash outside a literal (universal character names are not accepted)"},
      {"universal character name inside a string", "\"\\u0041\"", "Str:\\u0041@1"},
      {"backslash before blanks and the end is no splice", "a \\  ",
       "error@1: a backslash outside a literal (universal character names are not accepted)"},
      {"raw delimiter of 17 characters", "R\"abcdefghijklmnopq(x)abcdefghijklmnopq\"",
       "error@1: a raw string literal with an invalid delimiter"},
      {"raw delimiter of 16 characters", "R\"abcdefghijklmnop(x)abcdefghijklmnop\"", "Str:x@1"},
      {"raw delimiter with a blank", "\n u8R\"a b(x)a b\"", "error@2: a raw string literal with an invalid delimiter"},
      {"raw string whose content holds )", "R\"xy(a)b)xy\"", "Str:a)b@1"},
      {"raw string without its end", "x\nLR\"(abc)\n", "error@2: an unterminated raw string literal"},
      {"raw string lines count on", "R\"(a\nb\\\nc)\" d", "Str:a\nb\\\nc@1 Ident:d@3"},
      {"digraph include with an angle header", "%: include <x.h>",
       "Directive@1 Ident:include@1 Header:<x.h>@1 EndOfDirective@1"},
      {"blanks after the hash", "#  include \"a b.h\" x\n",
       "Directive@1 Ident:include@1 Header:a b.h@1 Ident:x@1 EndOfDirective@1"},
      {"a hash after a token is Hash", "a # b", "Ident:a@1 Hash@1 Ident:b@1"},
      {"stringizing inside a directive", "#define S(x) #x",
       "Directive@1 Ident:define@1 Ident:S@1 LParen@1 Ident:x@1 RParen@1 Hash@1 Ident:x@1 EndOfDirective@1"},
      {"pasting in every spelling", "a ## b %:%: c #%: d", "Ident:a@1 HashHash@1 Ident:b@1 HashHash@1 Ident:c@1 HashHash@1 Ident:d@1"},
      {"a lone percent is Other", "a % b", "Ident:a@1 Other@1 Ident:b@1"},
      {"numbers with separators and exponents", "1'000 0x1p-3 .5e+2 1.f", "Other@1 Other@1 Other@1 Other@1"},
      {"a quote ends a number before a non-name", "1' '", "Other@1 Other@1"},
      {"character literals", "'a' L'b' u8'c' '\"'", "Other@1 Other@1 Other@1 Other@1"},
      {"prefixed strings", "u8\"x\" L\"y\" U\"z\" u\"w\"", "Str:x@1 Str:y@1 Str:z@1 Str:w@1"},
      {"escapes stay as written", "\"a\\\"b\\n\"", "Str:a\\\"b\\n@1"},
      {"an unclosed string ends at the line", "\"abc\nd", "Str:abc@1 Ident:d@2"},
      {"a splice keeps one directive", "#define A \\\n  b\nc",
       "Directive@1 Ident:define@1 Ident:A@1 Ident:b@2 EndOfDirective@2 Ident:c@3"},
      {"a splice with blanks before its line feed", "#define A \\  \t\nb",
       "Directive@1 Ident:define@1 Ident:A@1 Ident:b@2 EndOfDirective@2"},
      {"a splice inside a name", "ab\\\ncd e", "Ident:abcd@1 Ident:e@2"},
      {"a splice inside a string", "\"ab\\\ncd\" e", "Str:abcd@1 Ident:e@2"},
      {"a prefix split by splices", "u\\\n\\\n8\\\nR\"(x)\" L\\\n'c'", "Str:x@1 Other@4"},
      {"a hash after a comment at line start opens a directive", "/* c */ # x", "Directive@1 Ident:x@1 EndOfDirective@1"},
      {"a comment over lines puts its last line at its start", "a /*\n*/ # x",
       "Ident:a@1 Directive@2 Ident:x@2 EndOfDirective@2"},
      {"a comment over lines inside a directive keeps it open", "#define X /*\n*/ # y\nz",
       "Directive@1 Ident:define@1 Ident:X@1 Hash@2 Ident:y@2 EndOfDirective@2 Ident:z@3"},
      {"a line comment continued by a splice", "// a \\\n b\nc", "Ident:c@3"},
      {"probe with an angle header", "__has_include (<v>)", "Ident:__has_include@1 LParen@1 Header:<v>@1 RParen@1"},
      {"probe with a quoted header", "__has_include_next(\"v.h\")",
       "Ident:__has_include_next@1 LParen@1 Header:v.h@1 RParen@1"},
      {"a probe needs its parenthesis first", "__has_include x <v>",
       "Ident:__has_include@1 Ident:x@1 Other@1 Ident:v@1 Other@1"},
      {"header mode is for one token only", "#include A <b>",
       "Directive@1 Ident:include@1 Ident:A@1 Other@1 Ident:b@1 Other@1 EndOfDirective@1"},
      {"import takes a header", "#import <x>", "Directive@1 Ident:import@1 Header:<x>@1 EndOfDirective@1"},
      {"a name later in a directive takes no header", "#define include <x>",
       "Directive@1 Ident:define@1 Ident:include@1 Other@1 Ident:x@1 Other@1 EndOfDirective@1"},
      {"dollars and high bytes are name bytes", "$a \xC3\xA9t\xFF", "Ident:$a@1 Ident:\xC3\xA9t\xEF\xBF\xBD@1"},
      {"parentheses, commas and other punctuation", "f(a,b)<<=;",
       "Ident:f@1 LParen@1 Ident:a@1 Comma@1 Ident:b@1 RParen@1 Other@1 Other@1 Other@1 Other@1"},
      {"an open directive ends with the text", "#if A", "Directive@1 Ident:if@1 Ident:A@1 EndOfDirective@1"},
      {"NUL is a blank", std::string("a\0b", 3), "Ident:a@1 Ident:b@1"},
  };
  for (const LexCase& c : cases) EXPECT_EQ(show(lex(c.bytes)), c.expected) << c.what;
}

TEST(GuardLexer, BlankBeforeFlags) {
  const LexResult result = lex("#define F(a) a\n#define G (a)\n  x/**/y\nz");
  const Lexed& lexed = std::get<Lexed>(result);
  std::string flags;
  // One digit per token makes the whole pattern comparable at once, and a difference shows its
  // position in the string.
  for (const Token& t : lexed.tokens) flags += t.blank_before ? '1' : '0';
  // # define F ( a ) a EOD, # define G ( a ) EOD, x y, z
  EXPECT_EQ(flags, "00100010" "0011000" "11" "0");
}

TEST(GuardLexer, TokensPointIntoTheText) {
  const LexResult result = lex("\xEF\xBB\xBFq\r\n\"s\"");
  const Lexed& lexed = std::get<Lexed>(result);
  // Token positions refer to this text and not to the bytes passed in: the byte order mark and the
  // carriage return, four bytes in all, are gone from it.
  EXPECT_EQ(lexed.text, "q\n\"s\"");
  ASSERT_EQ(lexed.tokens.size(), 2u);
  // The raw text of a string token leaves out its quotes.
  EXPECT_EQ(lexed.raw(lexed.tokens[1]), "s");
  EXPECT_TRUE(lexed.is_name(lexed.tokens[0], "q"));
}

TEST(GuardCursor, SkipsSplicesBeforeEveryRead) {
  const std::string text = "a\\\nb\\ \n\\\nc\n";
  Cursor cursor(text);
  EXPECT_EQ(cursor.peek(), 'a');
  // Looking ahead crosses the splice but consumes nothing: the next bump still returns a.
  EXPECT_EQ(cursor.peek_second(), 'b');
  EXPECT_EQ(cursor.bump(), 'a');
  EXPECT_EQ(cursor.peek(), 'b');
  // b is in view, so the splice in front of it has been passed and its line feed is counted.
  EXPECT_EQ(cursor.line(), 2u);
  EXPECT_EQ(cursor.bump(), 'b');
  // Here c is the next character, and the second one is the line feed after it.
  EXPECT_EQ(cursor.peek_second(), '\n');
  EXPECT_EQ(cursor.bump(), 'c');
  EXPECT_EQ(cursor.line(), 4u);
  EXPECT_EQ(cursor.bump(), '\n');
  EXPECT_EQ(cursor.line(), 5u);
  // At the end of the text peek gives a marker value and does not read past the last character.
  EXPECT_EQ(cursor.peek(), Cursor::end);
}

// ---- The independent oracle: clang's raw token dump of the same file.

struct Seen {
  std::string kind;  // ident, str, lparen, rparen, comma, hash, hashhash, directive
  std::string text;  // names only
  unsigned line;
  // All three fields take part, so a token on the wrong line is a mismatch even when its kind and
  // text agree.
  bool operator==(const Seen&) const = default;
};

// Used for the mismatch messages of the comparison below.
std::ostream& operator<<(std::ostream& out, const Seen& s) { return out << s.kind << " '" << s.text << "' @" << s.line; }

std::string run_capture(const std::string& command) {
  std::string out;
  // The output is read until the command closes its end, so it cannot stall on a full pipe. If
  // popen fails the result is an empty string, the same as for a command that prints nothing.
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

std::vector<Seen> clang_tokens(const std::filesystem::path& file) {
  // clang writes the dump to its error stream. The order of the redirections matters: 2>&1 first
  // points errors at the pipe, then the ordinary output is thrown away. The other way round both
  // would be lost.
  const std::string dump = run_capture("clang++-14 -fsyntax-only -Xclang -dump-raw-tokens -x c++ -std=c++2b '" +
                                       file.string() + "' 2>&1 >/dev/null");
  struct Raw {
    std::string kind, spelling;
    bool start_of_line;
    unsigned line;
  };
  std::vector<Raw> raw;
  // Each token: kind 'spelling'\t[flags]\tLoc=<file:line:col>\n
  const std::string loc = "\tLoc=<";
  std::size_t from = 0;
  while (from < dump.size()) {
    // A spelling can contain line feeds, as a raw string does, so the dump cannot be split into
    // lines. The loop looks for the next location mark and takes everything before it as one
    // token.
    const std::size_t at = dump.find(loc, from);
    if (at == std::string::npos) break;
    const std::size_t close = dump.find(">\n", at);
    const std::string where = dump.substr(at + loc.size(), close - at - loc.size());
    // The place reads file:line:col. Both colons are searched from the right, because the file
    // name may contain colons itself.
    const std::size_t colon2 = where.rfind(':');
    const std::size_t colon1 = where.rfind(':', colon2 - 1);
    const std::string segment = dump.substr(from, at - from);
    const std::size_t space = segment.find(' ');
    Raw r;
    r.kind = segment.substr(0, space);
    // The spelling ends at the quote followed by a tab and the flags.
    std::size_t end = segment.size();
    // A spelling may itself contain a quote and a tab, so a match counts only if nothing or a flag
    // in brackets comes after it. If none qualifies, end stays at the end of the segment.
    for (std::size_t q = segment.find("'\t", space); q != std::string::npos; q = segment.find("'\t", q + 1)) {
      const std::string_view rest = std::string_view(segment).substr(q + 2);
      if (rest.empty() || rest.starts_with(" [")) {
        end = q;
        break;
      }
    }
    // The two skipped characters are the blank after the kind and the opening quote.
    r.spelling = segment.substr(space + 2, end - space - 2);
    r.start_of_line = segment.find("[StartOfLine]", end) != std::string::npos;
    r.line = static_cast<unsigned>(std::stoul(where.substr(colon1 + 1, colon2 - colon1 - 1)));
    // clang places a token that a splice begins at the splice's backslash;
    // here a token stands where its first character does.
    const std::size_t unclean = segment.find("[UnClean='", end);
    if (unclean != std::string::npos) {
      // 10 is the length of the mark [UnClean=' and the token's unprocessed text starts right
      // after it.
      const std::string_view text = std::string_view(segment).substr(unclean + 10);
      std::size_t k = 0;
      // Each round takes one splice: a backslash, blanks if there are any, and a line feed. A
      // token with two splices in front is moved down by two lines. A backslash not followed by a
      // line feed ends the loop, as it belongs to the token.
      while (k < text.size() && text[k] == '\\') {
        std::size_t j = k + 1;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        if (j >= text.size() || text[j] != '\n') break;
        ++r.line;
        k = j + 1;
      }
    }
    // Steps over ">\n", so the next segment starts with the kind of the next token.
    from = close + 2;
    // Blanks and comments are tokens there.
    if (r.kind != "unknown" && r.kind != "comment") raw.push_back(r);
  }
  std::vector<Seen> seen;
  // This second pass needs the list without blanks and comments, since it recognizes header names
  // by looking one and two tokens back.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const Raw& r = raw[i];
    // Header names are lexed as ordinary tokens there: leave them out.
    const bool include_name = i >= 1 && raw[i - 1].kind == "raw_identifier" &&
                              (raw[i - 1].spelling == "include" || raw[i - 1].spelling == "include_next" ||
                               raw[i - 1].spelling == "import") &&
                              i >= 2 && raw[i - 2].kind == "hash" && raw[i - 2].start_of_line;
    // The parenthesis must stand directly between the probe's name and its operand, as the lexer
    // under test requires for header names.
    const bool probe_name = i >= 2 && raw[i - 1].kind == "l_paren" && raw[i - 2].kind == "raw_identifier" &&
                            (raw[i - 2].spelling == "__has_include" || raw[i - 2].spelling == "__has_include_next");
    std::size_t k = i;
    if (include_name || probe_name) {
      if (raw[k].kind == "string_literal") {
        i = k;
        continue;
      }
      // A name such as <a/b.h> arrives as separate tokens from less to greater. Setting i to the
      // closing one lets the loop go on after it, so no part of the name is compared; our_tokens
      // drops its Header token in turn.
      if (raw[k].kind == "less") {
        while (k < raw.size() && raw[k].kind != "greater") ++k;
        i = k;
        continue;
      }
    }
    if (r.kind == "raw_identifier") {
      seen.push_back({"ident", r.spelling, r.line});
    } else if (r.kind.ends_with("string_literal")) {
      seen.push_back({"str", "", r.line});
      // A user-defined suffix belongs to the literal there and is a name here.
      const std::size_t quote = r.spelling.rfind('"');
      if (quote != std::string::npos && quote + 1 < r.spelling.size()) {
        const auto lines = std::count(r.spelling.begin(), r.spelling.begin() + static_cast<std::ptrdiff_t>(quote), '\n');
        seen.push_back({"ident", r.spelling.substr(quote + 1), r.line + static_cast<unsigned>(lines)});
      }
    } else if (r.kind == "l_paren" || r.kind == "r_paren" || r.kind == "comma" || r.kind == "hashhash") {
      seen.push_back({r.kind == "l_paren" ? "lparen" : r.kind == "r_paren" ? "rparen" : r.kind, "", r.line});
    } else if (r.kind == "hash") {
      // clang has one kind for every hash. Whether it is the first token on its line decides if it
      // opens a directive.
      seen.push_back({r.start_of_line ? "directive" : "hash", "", r.line});
    }
  }
  return seen;
}

std::vector<Seen> our_tokens(const std::filesystem::path& file) {
  // Binary mode leaves carriage returns in place, so the lexer itself has to deal with them.
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const LexResult result = lex(bytes.str());
  if (const auto* error = std::get_if<LexError>(&result)) {
    // These are real files that are expected to lex, so an error is a failure of its own; the
    // empty list returned then also differs from clang's.
    ADD_FAILURE() << file << ":" << error->line << ": " << error->reason;
    return {};
  }
  const Lexed& lexed = std::get<Lexed>(result);
  std::vector<Seen> seen;
  for (const Token& t : lexed.tokens) {
    switch (t.kind) {
      case TokenKind::Ident: seen.push_back({"ident", lexed.text_of(t), t.line}); break;
      case TokenKind::Str: seen.push_back({"str", "", t.line}); break;
      case TokenKind::LParen: seen.push_back({"lparen", "", t.line}); break;
      case TokenKind::RParen: seen.push_back({"rparen", "", t.line}); break;
      case TokenKind::Comma: seen.push_back({"comma", "", t.line}); break;
      case TokenKind::HashHash: seen.push_back({"hashhash", "", t.line}); break;
      case TokenKind::Hash: seen.push_back({"hash", "", t.line}); break;
      case TokenKind::Directive: seen.push_back({"directive", "", t.line}); break;
      // Kinds with no entry in Seen, such as Header, Other and EndOfDirective, are left out here,
      // as clang_tokens leaves out their counterparts.
      default: break;
    }
  }
  return seen;
}

std::vector<std::filesystem::path> oracle_files() {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path headers = "/usr/arm-linux-gnueabihf/include/c++/12";
  std::error_code ec;
  // Construction and increment both report through ec and do not throw. Where the folder does not
  // exist the loop ends at once, and the test's check on the number of files has to notice the
  // loss.
  for (auto it = std::filesystem::recursive_directory_iterator(headers, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Files are not chosen by extension here, since standard headers such as vector have none.
    if (it->is_regular_file()) files.push_back(it->path());
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(VELMORA_SOURCE_DIR) / "plugins")) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(GuardLexerOracle, MatchesClangRawTokensOnRealFiles) {
  // The shell returns a nonzero status when the program is missing, which skips the test and does
  // not fail it.
  if (std::system("clang++-14 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "clang++-14 is not installed";
  const auto files = oracle_files();
  // Guards against a comparison that succeeds because hardly any files were found.
  ASSERT_GT(files.size(), 700u);
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<std::string> mismatches;
  std::size_t compared = 0;
  const auto work = [&] {
    while (true) {
      // The atomic increment gives every index to exactly one thread. Each thread runs past the
      // end once and returns there.
      const std::size_t i = next++;
      if (i >= files.size()) return;
      const auto theirs = clang_tokens(files[i]);
      const auto ours = our_tokens(files[i]);
      // Running clang and lexing happen before the lock is taken, so the threads wait for each
      // other only while counting and comparing.
      std::lock_guard lock(mutex);
      compared += ours.size();
      if (theirs == ours) continue;
      // Finds the first difference, as later ones often just follow from it. If one list is the
      // beginning of the other, k equals the shorter length and that side prints "(end)".
      std::size_t k = 0;
      while (k < theirs.size() && k < ours.size() && theirs[k] == ours[k]) ++k;
      std::ostringstream what;
      what << files[i] << ": token " << k << ": clang ";
      if (k < theirs.size()) what << theirs[k]; else what << "(end)";
      what << ", ours ";
      if (k < ours.size()) what << ours[k]; else what << "(end)";
      mismatches.push_back(what.str());
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work);
  // Every thread must have finished before mismatches and compared are read below without the
  // lock.
  for (auto& t : threads) t.join();
  for (const auto& m : mismatches) ADD_FAILURE() << m;
  // Two empty lists are equal as well, so the number of compared tokens shows that the files
  // really were lexed.
  EXPECT_GT(compared, 1000000u);
}

}  // namespace
}  // namespace velmora::guard
