/*
 * Turns the bytes of one source file into a flat token list in which each directive is bracketed
 * by a Directive and an EndOfDirective token. lex() bounds the size, normalise() leaves LF as the
 * sole line ending, and Lexer::run() then walks the text once through a Cursor. Tokens hold
 * offsets into the text that the result owns, and Lexed joins spliced lines when a token's text is
 * asked for. A few flags shared by the Lexer's methods decide what a "#", "<" or quote means at a
 * given place. The first error ends the scan and is returned in place of the tokens.
 */
#include "desktop/github/guard/lexer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "desktop/github/guard/utf8.h"

namespace velmora::guard {
namespace {

constexpr bool is_blank(int c) { return c == 0 || c == '\t' || c == '\v' || c == '\f' || c == ' '; }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up all count, so a name may hold multi-byte UTF-8 characters without their being
// decoded here.
constexpr bool name_byte(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '$' || c >= 0x80;
}
constexpr auto kNameBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = name_byte(c);
  return table;
}();
// Cursor::end (-1) is no name character.
constexpr bool is_ident_char(int c) { return c >= 0 && kNameBytes[static_cast<std::size_t>(c)]; }
constexpr bool is_ident_start(int c) { return is_ident_char(c) && !is_digit(c); }

constexpr std::string_view kBadRawDelimiter = "a raw string literal with an invalid delimiter";
constexpr std::size_t kMaxRawDelimiter = 16;

// Drops the byte order mark and folds CR LF into LF in place.
std::optional<LexError> normalise(std::string& bytes) {
  char* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t read = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::size_t write = 0;
  while (true) {
    // Runs between carriage returns are moved down over the dropped bytes: "a", CR, LF, "b" is
    // copied as "a" and then LF with "b". The source and target of a run can overlap, hence
    // memmove.
    const void* cr = read < size ? std::memchr(data + read, '\r', size - read) : nullptr;
    const std::size_t stop = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - data) : size;
    if (write != read) std::memmove(data + write, data + read, stop - read);
    write += stop - read;
    read = stop;
    if (read == size) break;
    if (read + 1 < size && data[read + 1] == '\n') {
      ++read;  // the CR goes, its LF is copied with the next run
      continue;
    }
    // The line feeds already written are the lines before the lone carriage return, so their count
    // plus one is its line.
    const auto lines = std::count(data, data + write, '\n');
    return LexError{static_cast<std::uint32_t>(lines + 1), "a carriage return without a line feed"};
  }
  bytes.resize(write);
  return std::nullopt;
}

// Good for one run(), which moves the result out at the end. cursor_ looks into out_.text, so that
// string must not change during the scan.
class Lexer {
 public:
  explicit Lexer(std::string text) : cursor_(std::string_view()) {
    out_.text = std::move(text);
    cursor_ = Cursor(out_.text);
    out_.tokens.reserve(out_.text.size() / 6 + 16);
  }

  LexResult run() {
    while (true) {
      const int c = cursor_.peek();
      if (c == Cursor::end) break;
      if (is_blank(c)) {
        cursor_.bump();
        blank_ = true;
      } else if (c == '/' && cursor_.peek_second() == '/') {
        skip_line_comment();
        blank_ = true;
      } else if (c == '/' && cursor_.peek_second() == '*') {
        if (!skip_block_comment()) return error_;
        blank_ = true;
      } else if (c == '\n') {
        // Read before the bump, so that EndOfDirective carries the line the directive ends on and
        // not the next one.
        const std::uint32_t line = cursor_.line();
        cursor_.bump();
        at_line_start_ = true;
        header_mode_ = false;
        blank_ = false;
        if (in_directive_) close_directive(line);
      } else if (!read_token(c)) {
        return error_;
      }
    }
    // A last line without a line feed still gets its EndOfDirective.
    if (in_directive_) close_directive(cursor_.line());
    return std::move(out_);
  }

 private:
  // One token starting at character c (already peeked, splices skipped).
  bool read_token(int c) {
    begin_ = cursor_.position();
    line_ = cursor_.line();
    bool header_next = false;

    if (header_mode_ && c == '"') {
      const Span content = read_quoted('"');
      add(TokenKind::Header, content, false);
    } else if (header_mode_ && c == '<') {
      take();
      Span content{cursor_.position(), cursor_.position(), false};
      const std::uint64_t splices = cursor_.splices();
      while (true) {
        const int h = cursor_.peek();
        if (h == Cursor::end || h == '\n') return fail(line_, "an unterminated <header> name");
        if (h == '>') break;
        take();
        content.end = end_;
      }
      content.spliced = cursor_.splices() != splices;
      take();
      add(TokenKind::Header, content, true);
    } else if (c == '#' || (c == '%' && cursor_.peek_second() == ':')) {
      // "%:" is another spelling of "#", and "%:%:" of "##"; both spellings give the same tokens.
      take_hash(c);
      const int next = cursor_.peek();
      if (next == '#' || (next == '%' && cursor_.peek_second() == ':')) {
        take_hash(next);
        add(TokenKind::HashHash);
      } else if (at_line_start_ && !in_directive_) {
        // Added before in_directive_ is set, so the Directive token is not counted and the name
        // after it finds directive_tokens_ at 0.
        add(TokenKind::Directive);
        in_directive_ = true;
        directive_tokens_ = 0;
      } else {
        add(TokenKind::Hash);
      }
    } else if (c == '(') {
      take();
      // Asked before the parenthesis is added, while the last token is still the name: in
      // __has_include(<a.h>) the "<" must open a header name.
      header_next = previous_is_probe();
      add(TokenKind::LParen);
    } else if (c == ')') {
      take();
      add(TokenKind::RParen);
    } else if (c == ',') {
      take();
      add(TokenKind::Comma);
    } else if (is_digit(c) || (c == '.' && is_digit(cursor_.peek_second()))) {
      read_number();
      add(TokenKind::Other);
    } else if (is_ident_start(c)) {
      return read_name(header_next);
    } else if (c == '"') {
      const Span content = read_quoted('"');
      add(TokenKind::Str, content, false);
    } else if (c == '\'') {
      read_quoted('\'');
      add(TokenKind::Other);
    } else if (c == '\\') {
      return fail(line_, "a backslash outside a literal (universal character names are not accepted)");
    } else {
      take();
      add(TokenKind::Other);
    }
    // Header mode lasts for one token, so a "<" later in the line is an ordinary character again.
    header_mode_ = header_next;
    return true;
  }

  struct Span {
    std::size_t begin = 0, end = 0;
    bool spliced = false;
  };

  bool read_name(bool header_next) {
    while (true) {
      // Names hold no backslash, so the bytes up to the next one that is not
      // a name character need no splice check.
      const std::string_view text = out_.text;
      std::size_t p = cursor_.position();
      while (p < text.size() && is_ident_char(static_cast<unsigned char>(text[p]))) ++p;
      cursor_.jump(p, 0);
      // Fixed before peek() skips a splice, so a splice after the name stays outside it. If a name
      // character follows, the loop goes on: "inc", a backslash, a line feed and "lude" make one
      // name.
      end_ = p;
      if (!is_ident_char(cursor_.peek())) break;
    }
    const Span name{begin_, end_, spliced_inside(begin_, end_)};
    const int quote = cursor_.peek();
    // The longest prefix, u8R, has three bytes. A spliced name can have more and still spell a
    // prefix, so it is looked at whatever its length.
    if ((quote == '"' || quote == '\'') && (name.spliced || name.end - name.begin <= 3)) {
      const std::string prefix = text_of(name);
      const bool string_prefix = prefix == "L" || prefix == "u" || prefix == "U" || prefix == "u8";
      if (quote == '"' && (prefix == "R" || prefix == "LR" || prefix == "uR" || prefix == "UR" || prefix == "u8R")) {
        return read_raw_string();
      }
      if (quote == '"' && string_prefix) {
        const Span content = read_quoted('"');
        add(TokenKind::Str, content, false);
        header_mode_ = header_next;
        return true;
      }
      if (quote == '\'' && string_prefix) {
        read_quoted('\'');
        add(TokenKind::Other);
        header_mode_ = header_next;
        return true;
      }
    }
    if (in_directive_ && directive_tokens_ == 0) {
      const std::string text = text_of(name);
      header_next = text == "include" || text == "include_next" || text == "import";
    }
    add(TokenKind::Ident, name, false);
    header_mode_ = header_next;
    return true;
  }

  bool read_raw_string() {
    const std::string_view text = out_.text;
    const std::size_t quote = cursor_.position();
    // The parenthesis may stand at most 17 bytes after the quote, which leaves 16 for the
    // delimiter.
    const std::size_t window = std::min(text.size(), quote + 1 + kMaxRawDelimiter + 1);
    const std::size_t paren = text.substr(0, window).find('(', quote + 1);
    if (paren == std::string_view::npos) return fail(line_, kBadRawDelimiter);
    const std::string_view delimiter = text.substr(quote + 1, paren - quote - 1);
    if (delimiter.find_first_of(std::string_view(" \"()\\\t\n\v\f")) != std::string_view::npos) {
      return fail(line_, kBadRawDelimiter);
    }
    // Only the full terminator closes the literal: in R"x(a)b)x" it is )x" and the content is a)b.
    // Backslashes and line feeds inside are plain content, so the bytes are searched as they stand
    // and the span is marked unspliced.
    std::string terminator = ")";
    terminator.append(delimiter);
    terminator += '"';
    const std::size_t close = text.find(terminator, paren + 1);
    if (close == std::string_view::npos) return fail(line_, "an unterminated raw string literal");
    const std::size_t after = close + terminator.size();
    // The literal is crossed in one jump, so its line feeds are counted here to keep the lines of
    // later tokens right.
    const auto lines = std::count(text.begin() + static_cast<std::ptrdiff_t>(quote),
                                  text.begin() + static_cast<std::ptrdiff_t>(after), '\n');
    cursor_.jump(after, static_cast<std::uint32_t>(lines));
    end_ = after;
    add(TokenKind::Str, Span{paren + 1, close, false}, false);
    header_mode_ = false;
    return true;
  }

  // A string, character or quoted header literal from its opening quote;
  // answers the span between the quotes (up to the line end when unclosed).
  Span read_quoted(char quote) {
    take();
    Span content{cursor_.position(), cursor_.position(), false};
    const std::uint64_t splices = cursor_.splices();
    std::uint64_t content_splices = splices;
    while (true) {
      const int c = cursor_.peek();
      // The line feed is left in place for run(), which closes a directive there.
      if (c == Cursor::end || c == '\n') break;
      if (c == quote) {
        take();
        break;
      }
      take();
      // The character after a backslash is taken along with it, so the middle quote of "a\"b" does
      // not close the literal.
      if (c == '\\') {
        const int escaped = cursor_.peek();
        if (escaped != Cursor::end && escaped != '\n') take();
      }
      content.end = end_;
      // Noted with each content character, so that a splice peek() skips before the closing quote
      // is left out.
      content_splices = cursor_.splices();
    }
    content.spliced = content_splices != splices;
    return content;
  }

  void read_number() {
    int previous = take();
    // "1e+5" and "0x1p-3" keep their sign because an exponent letter came before it. "1'000" keeps
    // its quote because a name character follows; otherwise the quote would open a character
    // literal and swallow text up to the next quote or the line end.
    while (true) {
      const int c = cursor_.peek();
      if (is_ident_char(c) || c == '.') {
        previous = take();
      } else if ((c == '+' || c == '-') &&
                 (previous == 'e' || previous == 'E' || previous == 'p' || previous == 'P')) {
        previous = take();
      } else if (c == '\'' && is_ident_char(cursor_.peek_second())) {
        previous = take();
      } else {
        break;
      }
    }
  }

  void skip_line_comment() {
    // A line feed ends the comment unless it closes a splice.
    const std::string_view text = out_.text;
    std::size_t from = cursor_.position();
    std::uint32_t lines = 0;
    while (true) {
      const std::size_t lf = text.find('\n', from);
      if (lf == std::string_view::npos) {
        cursor_.jump(text.size(), lines);
        return;
      }
      if (!ends_splice(lf)) {
        cursor_.jump(lf, lines);
        return;
      }
      ++lines;
      from = lf + 1;
    }
  }

  bool skip_block_comment() {
    const std::string_view text = out_.text;
    const std::uint32_t first_line = cursor_.line();
    cursor_.bump();
    cursor_.bump();
    while (true) {
      const std::size_t from = cursor_.position();
      const std::size_t star = text.find('*', from);
      const std::size_t stop = star == std::string_view::npos ? text.size() : star;
      std::uint32_t lines = 0;
      for (std::size_t lf = text.find('\n', from); lf < stop; lf = text.find('\n', lf + 1)) {
        ++lines;
        // Outside a directive, a "#" after a comment that spans lines is read as standing at a
        // line start. Inside one, the directive goes on to the line feed after the comment.
        if (!in_directive_ && !ends_splice(lf)) at_line_start_ = true;
      }
      cursor_.jump(stop, lines);
      if (star == std::string_view::npos) return fail(first_line, "an unterminated comment");
      cursor_.bump();
      if (cursor_.peek() == '/') {
        cursor_.bump();
        return true;
      }
    }
  }

  // Whether the line feed at `lf` is the end of a splice: a backslash and
  // blanks only stand before it.
  bool ends_splice(std::size_t lf) const {
    // Must accept the same blanks as Cursor::splice_end, which finds the splice from its other
    // end.
    const std::string_view text = out_.text;
    std::size_t k = lf;
    while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t' || text[k - 1] == '\v' || text[k - 1] == '\f')) --k;
    return k > 0 && text[k - 1] == '\\';
  }

  bool spliced_inside(std::size_t begin, std::size_t end) const {
    return std::string_view(out_.text).substr(begin, end - begin).find('\\') != std::string_view::npos;
  }

  bool previous_is_probe() const {
    if (out_.tokens.empty() || out_.tokens.back().kind != TokenKind::Ident) return false;
    const Token& t = out_.tokens.back();
    return out_.is_name(t, "__has_include") || out_.is_name(t, "__has_include_next");
  }

  void take_hash(int c) {
    take();
    if (c == '%') take();
  }

  int take() {
    const int c = cursor_.bump();
    end_ = cursor_.position();
    return c;
  }

  // Goes through Lexed, so that a prefix or directive name broken by a splice is compared in its
  // joined form.
  std::string text_of(const Span& span) const {
    Token t;
    t.offset = static_cast<std::uint32_t>(span.begin);
    t.length = static_cast<std::uint32_t>(span.end - span.begin);
    t.spliced = span.spliced;
    return out_.text_of(t);
  }

  void add(TokenKind kind) { add(kind, Span{begin_, begin_, false}, false); }

  void add(TokenKind kind, const Span& span, bool angle) {
    Token t;
    t.kind = kind;
    t.line = line_;
    t.blank_before = blank_;
    // For the other kinds the span is dropped, so their text cannot be read back from the token.
    if (kind == TokenKind::Ident || kind == TokenKind::Str || kind == TokenKind::Header) {
      t.offset = static_cast<std::uint32_t>(span.begin);
      t.length = static_cast<std::uint32_t>(span.end - span.begin);
      t.spliced = span.spliced;
      t.angle = angle;
    }
    out_.tokens.push_back(t);
    blank_ = false;
    at_line_start_ = false;
    if (in_directive_) ++directive_tokens_;
  }

  // Pushes directly and not through add(): run() has just set at_line_start_ for the next line,
  // and add() would clear it, so a "#" there would no longer open a directive.
  void close_directive(std::uint32_t line) {
    Token t;
    t.kind = TokenKind::EndOfDirective;
    t.line = line;
    out_.tokens.push_back(t);
    in_directive_ = false;
  }

  // Answers false so that a caller can return it at once; run() then returns error_.
  bool fail(std::uint32_t line, std::string_view reason) {
    error_ = LexError{line, std::string(reason)};
    return false;
  }

  Lexed out_;
  Cursor cursor_;
  LexError error_;
  bool at_line_start_ = true;
  bool in_directive_ = false;
  bool header_mode_ = false;
  // Whether a blank or a comment came since the last token on this line.
  bool blank_ = false;
  std::size_t directive_tokens_ = 0;
  // The token being read.
  std::size_t begin_ = 0, end_ = 0;
  std::uint32_t line_ = 1;
};

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Ident: return "Ident";
    case TokenKind::Str: return "Str";
    case TokenKind::Header: return "Header";
    case TokenKind::Directive: return "Directive";
    case TokenKind::Hash: return "Hash";
    case TokenKind::HashHash: return "HashHash";
    case TokenKind::LParen: return "LParen";
    case TokenKind::RParen: return "RParen";
    case TokenKind::Comma: return "Comma";
    case TokenKind::Other: return "Other";
    case TokenKind::EndOfDirective: return "EndOfDirective";
  }
  return "?";
}

// Answers `at` itself when no splice starts there, which callers use as the test. With a backslash
// at 5, a space at 6 and a line feed at 7, it answers 8.
std::size_t Cursor::splice_end(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '\\') return at;
  std::size_t k = at + 1;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\v' || text[k] == '\f')) ++k;
  return k < text.size() && text[k] == '\n' ? k + 1 : at;
}

int Cursor::peek_second() {
  if (peek() == end) return end;
  std::size_t at = pos_ + 1;
  // Splices can follow one another directly, so the skip repeats until the position stays put.
  for (std::size_t after = splice_end(text_, at); after != at; after = splice_end(text_, at)) at = after;
  return at < text_.size() ? static_cast<unsigned char>(text_[at]) : end;
}

std::string Lexed::text_of(const Token& token) const {
  std::string scratch;
  const std::string_view view = view_of(token, scratch);
  // Equal data pointers mean that view_of built the text in scratch, which can then be moved
  // instead of copied.
  return view.data() == scratch.data() ? std::move(scratch) : std::string(view);
}

// The view points into the file's text or into `scratch`, so it holds only while both stay
// unchanged.
std::string_view Lexed::view_of(const Token& token, std::string& scratch) const {
  const std::string_view bytes = raw(token);
  if (!token.spliced && utf8::valid(bytes)) return bytes;
  std::string joined;
  if (token.spliced) {
    joined.reserve(bytes.size());
    std::size_t at = token.offset;
    const std::size_t stop = static_cast<std::size_t>(token.offset) + token.length;
    while (at < stop) {
      const std::size_t after = Cursor::splice_end(text, at);
      if (after != at && after <= stop) {
        at = after;
      } else {
        joined += text[at++];
      }
    }
  } else {
    joined.assign(bytes);
  }
  // Cleaned after joining, since a splice can fall between the bytes of one character.
  scratch = utf8::cleaned(joined);
  return scratch;
}

bool Lexed::is_name(const Token& token, std::string_view name) const {
  if (!token.spliced) return raw(token) == name;
  return text_of(token) == name;
}

LexResult lex(std::string bytes) {
  if (bytes.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return LexError{0, "a file too large to check"};
  }
  if (auto error = normalise(bytes)) return std::move(*error);
  return Lexer(std::move(bytes)).run();
}

}  // namespace velmora::guard
