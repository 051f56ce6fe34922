// Feeds any bytes to the guard's tokenizer: a file of a repository from
// anywhere. Either an error with a line inside the file, or tokens whose
// spans lie in the text, whose lines never go back, and whose directives
// each end once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/github/guard/lexer.h"
#include "desktop/github/guard/utf8.h"
#include "fuzz/check.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::guard;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto max_line = static_cast<std::uint32_t>(std::count(bytes.begin(), bytes.end(), '\n') + 1);
  const LexResult result = lex(bytes);
  if (const auto* error = std::get_if<LexError>(&result)) {
    check(error->line >= 1 && error->line <= max_line);
    check(!error->reason.empty());
    return 0;
  }
  const Lexed& lexed = std::get<Lexed>(result);
  check(lexed.text.size() <= bytes.size());
  std::uint32_t line = 1;
  bool open = false;
  for (const Token& t : lexed.tokens) {
    check(t.line >= line && t.line <= max_line);
    line = t.line;
    check(static_cast<std::size_t>(t.offset) + t.length <= lexed.text.size());
    if (t.kind == TokenKind::Ident || t.kind == TokenKind::Str || t.kind == TokenKind::Header) {
      check(utf8::valid(lexed.text_of(t)));
    }
    if (t.kind == TokenKind::Ident) check(!lexed.text_of(t).empty());
    if (t.kind == TokenKind::Directive) {
      check(!open);
      open = true;
    }
    if (t.kind == TokenKind::EndOfDirective) {
      check(open && !t.blank_before);
      open = false;
    }
  }
  check(!open);
  return 0;
}
