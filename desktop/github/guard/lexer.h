// The coarse tokenizer of the source guard: it keeps only what the guard
// looks at (names, string literals, header names, directive markers,
// parentheses, commas, directive ends) and folds everything else into Other,
// while following the lexical rules that decide what the preprocessor sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::guard {

enum class TokenKind : std::uint8_t {
  Ident,
  Str,
  Header,
  Directive,
  Hash,
  HashHash,
  LParen,
  RParen,
  Comma,
  Other,
  EndOfDirective,
};

std::string_view token_kind_name(TokenKind kind);

// Sixteen bytes: the text stays in the file's bytes as an offset and a
// length, so a large file of short names does not cost an owned string each.
struct Token {
  std::uint32_t offset = 0;  // Ident, Str, Header: the span in Lexed::text
  std::uint32_t length = 0;
  std::uint32_t line = 0;  // 1-based, where the token's first character stands
  TokenKind kind = TokenKind::Other;
  bool angle = false;         // Header: <...>
  bool blank_before = false;  // blanks or a comment right before it on its line
  bool spliced = false;       // the span holds line splices the text leaves out
};
static_assert(sizeof(Token) == 16);

struct LexError {
  std::uint32_t line = 0;
  std::string reason;
  bool operator==(const LexError&) const = default;
};

// A tokenized file: its normalised bytes (byte order mark dropped, CR LF
// folded to LF) and the tokens that point into them.
struct Lexed {
  std::string text;
  std::vector<Token> tokens;

  // The token's bytes as they stand, splices included.
  std::string_view raw(const Token& token) const {
    return std::string_view(text).substr(token.offset, token.length);
  }
  // The token's text: splices removed, read as UTF-8 with U+FFFD in place of
  // invalid sequences.
  std::string text_of(const Token& token) const;
  // The same as text_of, without a copy when the bytes already are the text;
  // scratch holds the text otherwise.
  std::string_view view_of(const Token& token, std::string& scratch) const;
  // Whether the token is the name `name` (plain ASCII).
  bool is_name(const Token& token, std::string_view name) const;
};

using LexResult = std::variant<Lexed, LexError>;

// Tokenizes one file. Takes the bytes by value so that callers can hand over
// a buffer they no longer need.
LexResult lex(std::string bytes);

// Steps over the normalised text one character at a time, skipping line
// splices (a backslash, blanks, a line feed) before every read so that they
// never reach a token while line numbers stay right.
class Cursor {
 public:
  static constexpr int end = -1;

  explicit Cursor(std::string_view text) : text_(text) {}

  // Where a splice that starts at `at` ends (after its line feed), or `at`
  // itself when no splice starts there.
  static std::size_t splice_end(std::string_view text, std::size_t at);

  int peek() {
    skip_splices();
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : end;
  }
  int bump() {
    const int c = peek();
    if (c == end) return end;
    ++pos_;
    if (c == '\n') ++line_;
    return c;
  }
  int peek_second();

  std::size_t position() const { return pos_; }
  std::uint32_t line() const { return line_; }
  // Counts the splices stepped over, so a token can tell whether its span
  // holds one.
  std::uint64_t splices() const { return splices_; }
  // Moves straight to `position`, adding `lines` line feeds passed on the way
  // (raw string literals are read directly from the bytes).
  void jump(std::size_t position, std::uint32_t lines) {
    pos_ = position;
    line_ += lines;
  }

 private:
  void skip_splices() {
    while (pos_ < text_.size() && text_[pos_] == '\\') {
      const std::size_t after = splice_end(text_, pos_);
      if (after == pos_) return;
      pos_ = after;
      ++line_;
      ++splices_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint64_t splices_ = 0;
};

}  // namespace velmora::guard
