/*
 * Walks a project's sources and the repository files they include, and stops at the first
 * construct it refuses. Each file taken from the queue is read, tokenized and scanned; its
 * includes feed the queue, while its macro definitions and #if conditions are kept as numbered
 * names after its text is gone. Conditions are judged only once the queue is empty, because a
 * macro they use may be defined in a file read later. That order also matters for memory: the
 * condition check sizes its marks by the names known when it is built and points into the finished
 * macro table.
 */
#include "desktop/github/guard/guard.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <system_error>
#include <variant>

#include "desktop/base/utf16.h"
#include "desktop/github/file_open.h"

namespace velmora::guard {
namespace {

constexpr std::size_t kMaxFiles = 20000;
constexpr std::uint64_t kMaxFileBytes = 64ull << 20;
constexpr int kMaxPragmaDepth = 8;

// Position is meaning here: Names() stores these in order, so "defined" must stay first and the
// number of distinct entries must equal Names::builtin_count. A duplicate would shift the numbers
// of __VA_ARGS__ and __VA_OPT__, which follow directly.
constexpr std::array<std::string_view, Names::builtin_count> kBuiltins = {
    "defined",
    "__has_include",
    "__has_include_next",
    "__has_feature",
    "__has_extension",
    "__has_attribute",
    "__has_cpp_attribute",
    "__has_c_attribute",
    "__has_declspec_attribute",
    "__has_builtin",
    "__has_constexpr_builtin",
    "__has_warning",
    "__is_identifier",
    "__is_target_arch",
    "__is_target_vendor",
    "__is_target_os",
    "__is_target_environment",
    "__is_target_variant_os",
    "__is_target_variant_environment",
    "__building_module",
    "__GNUC_PREREQ",
    "__GLIBC_PREREQ",
    "__glibc_clang_prereq",
    "__glibc_has_attribute",
    "__glibc_has_builtin",
    "__glibc_has_extension",
};

constexpr std::array<std::string_view, 9> kRefusedPragmaWords = {
    "dependency", "module", "__debug", "include_alias", "comment", "detect_mismatch", "embed", "import", "linker"};

bool refused_pragma_word(std::string_view word) {
  // The prefix takes in include, include_next and any other word that starts this way.
  if (word.starts_with("include")) return true;
  for (std::string_view refused : kRefusedPragmaWords) {
    if (word == refused) return true;
  }
  return false;
}

// _Pragma's operand as the compiler reads it: \\ becomes \, then \" becomes ".
std::string destringize(std::string_view text) {
  // Two passes, because a backslash left by the first can pair with a quote in the second: a\\"b
  // becomes a\"b and then a"b. A single pass would stop at a\"b.
  std::string once;
  once.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    once += text[i];
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  std::string out;
  out.reserve(once.size());
  for (std::size_t i = 0; i < once.size(); ++i) {
    if (once[i] == '\\' && i + 1 < once.size() && once[i + 1] == '"') continue;
    out += once[i];
  }
  return out;
}

std::string call_reason(std::string_view name) {
  return "an #if that may call " + display_text(name) +
         ", a macro defined outside the repository that the app cannot check";
}

// For each LParen the index of the RParen that closes it (tokens.size()
// when none does), in one pass; other entries are unused.
template <class T>
void paren_closes(std::span<const T> tokens, std::vector<std::uint32_t>& closes, std::vector<std::uint32_t>& open) {
  // For the tokens ( ( ) the result is 3, 2, 3: the inner parenthesis closes at index 2, the outer
  // one never does. Callers can thus compare an entry with the token count to spot an unclosed
  // call.
  closes.assign(tokens.size(), static_cast<std::uint32_t>(tokens.size()));
  open.clear();
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k].kind == TokenKind::LParen) {
      open.push_back(static_cast<std::uint32_t>(k));
    } else if (tokens[k].kind == TokenKind::RParen && !open.empty()) {
      closes[open.back()] = static_cast<std::uint32_t>(k);
      open.pop_back();
    }
  }
}

// Scans one tokenized file and adds what it finds to the FileFacts it was given. It evaluates no
// condition, so directives in both branches of an #if are taken alike.
class FileScanner {
 public:
  FileScanner(Names& names, FileFacts& facts) : names_(names), facts_(facts) {}

  // The identifier scan; inside a _Pragma operand every line is the
  // _Pragma's (`pragma_line` not 0).
  std::optional<Refusal> identifiers(const Lexed& lexed, std::uint32_t pragma_line, int depth = 0) {
    const std::span<const Token> tokens(lexed.tokens);
    // Looking past the last token answers EndOfDirective, so the checks of the next three tokens
    // need no bounds test of their own.
    const auto kind_at = [&](std::size_t k) { return k < tokens.size() ? tokens[k].kind : TokenKind::EndOfDirective; };
    std::vector<std::uint32_t> closes, open;
    // The parenthesis table is built at the first __pragma that has a "(", then reused, so files
    // without one pay nothing and files with many stay linear.
    bool closes_ready = false;
    std::string scratch;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const Token& token = tokens[i];
      if (token.kind != TokenKind::Ident) continue;
      // The names looked for are plain ASCII, so bytes that are not valid
      // UTF-8 never match and need no cleaning.
      const std::string_view name = token.spliced ? lexed.view_of(token, scratch) : lexed.raw(token);
      // A cheap filter before the comparisons: the shortest name looked for is _Pragma with 7
      // characters, the longest __has_include_next with 18, and all start with "_" or "i". A new
      // name outside these bounds needs the filter widened too.
      if (name.size() < 7 || name.size() > 18 || (name[0] != '_' && name[0] != 'i')) continue;
      const std::uint32_t line = pragma_line != 0 ? pragma_line : token.line;
      if (name == "__has_embed") return Refusal{"__has_embed (the app never embeds files)", line};
      if (name == "include_alias") return Refusal{"include_alias (it redirects includes)", line};
      if (name == "__include_macros") return Refusal{"__include_macros (it includes a file)", line};
      if (name == "_Pragma") {
        if (kind_at(i + 1) != TokenKind::LParen || kind_at(i + 2) != TokenKind::Str ||
            kind_at(i + 3) != TokenKind::RParen) {
          return Refusal{"_Pragma with an operand that is not a string literal", line};
        }
        // Raw strings let operands nest without growing; each level is read
        // again, so the depth is bounded.
        if (depth == kMaxPragmaDepth) return Refusal{"_Pragma inside _Pragma, nested too deeply to check", line};
        if (auto refusal = pragma_operand(lexed.text_of(tokens[i + 2]), line, depth + 1)) return refusal;
      } else if (name == "__pragma") {
        // Without a "(" or without its closing partner there is no operand to check, so the name
        // is passed over.
        if (kind_at(i + 1) != TokenKind::LParen) continue;
        if (!closes_ready) {
          paren_closes(tokens, closes, open);
          closes_ready = true;
        }
        const std::size_t close = closes[i + 1];
        if (close == tokens.size()) continue;
        // The operand lies strictly between the parentheses: with i = 0 and close = 4 it is tokens
        // 2 and 3. For empty parentheses the count is 0.
        if (auto reason = pragma_check(lexed, tokens.subspan(i + 2, close - i - 2))) return Refusal{*reason, line};
      } else if (name == "__has_include" || name == "__has_include_next") {
        if (kind_at(i + 1) != TokenKind::LParen || kind_at(i + 2) != TokenKind::Header ||
            kind_at(i + 3) != TokenKind::RParen) {
          return Refusal{std::string(name) + " without a literal \"file\" or <file>", line};
        }
        // Only recorded here; check_file_paths applies the include rules to it later, when the
        // file's folder is at hand.
        facts_.probes.push_back({lexed.text_of(tokens[i + 2]), line, tokens[i + 2].angle});
      }
    }
    return std::nullopt;
  }

  std::optional<Refusal> directives(const Lexed& lexed) {
    const std::span<const Token> tokens(lexed.tokens);
    std::string scratch;
    for (std::size_t d = 0; d < tokens.size(); ++d) {
      if (tokens[d].kind != TokenKind::Directive) continue;
      std::size_t end = d + 1;
      while (end < tokens.size() && tokens[end].kind != TokenKind::EndOfDirective) ++end;
      // The loop index moves to the end of the directive before anything can `continue`, so every
      // exit below resumes after it; `hash` remembers the start.
      const std::size_t hash = d;
      d = end;
      if (hash + 1 >= end || tokens[hash + 1].kind != TokenKind::Ident) continue;
      const std::string_view name = lexed.view_of(tokens[hash + 1], scratch);
      if (name.size() < 2 || name.size() > 16) continue;
      // The operand leaves out the hash, the directive's name and the end mark: with hash = 10 and
      // end = 15 it is tokens 12 to 14.
      const std::span<const Token> operand = tokens.subspan(hash + 2, end - hash - 2);
      const std::uint32_t line = tokens[hash].line;
      if (name == "if" || name == "elif") {
        // #ifdef and #ifndef are not kept, since they only ask whether a name is defined and
        // cannot call a macro. The file number 0 is a placeholder that scan_sources overwrites.
        facts_.conditions.push_back({0, line, keep(lexed, operand)});
      } else if (name == "embed") {
        return Refusal{"#embed (the app never embeds files)", line};
      } else if (name == "include" || name == "include_next" || name == "import") {
        if (operand.empty() || operand[0].kind != TokenKind::Header) {
          return Refusal{"a computed #" + std::string(name) + " (only \"file\" or <file> is accepted)", line};
        }
        facts_.includes.push_back({lexed.text_of(operand[0]), line, operand[0].angle});
      } else if (name == "pragma") {
        if (auto reason = pragma_check(lexed, operand)) return Refusal{*reason, line};
      } else if (name == "define") {
        // A #define that parse_define cannot make sense of adds nothing and is no refusal.
        if (auto def = parse_define(lexed, operand, names_)) facts_.defines.push_back(std::move(*def));
      }
    }
    return std::nullopt;
  }

  std::vector<KeptToken> keep(const Lexed& lexed, std::span<const Token> tokens) {
    std::vector<KeptToken> kept;
    kept.reserve(tokens.size());
    std::string scratch;
    for (const Token& token : tokens) {
      // Name 0 is also the number of "defined", so readers must test for Ident before they look at
      // the name.
      KeptToken k{token.kind, 0};
      if (token.kind == TokenKind::Ident) k.name = names_.intern(lexed.view_of(token, scratch));
      kept.push_back(k);
    }
    return kept;
  }

 private:
  std::optional<Refusal> pragma_operand(std::string_view text, std::uint32_t line, int depth) {
    LexResult lexed = lex(destringize(text));
    if (auto* error = std::get_if<LexError>(&lexed)) return Refusal{error->reason, line};
    const Lexed& inner = std::get<Lexed>(lexed);
    if (auto refusal = identifiers(inner, line, depth)) return refusal;
    if (auto reason = pragma_check(inner, inner.tokens)) return Refusal{*reason, line};
    return std::nullopt;
  }

  Names& names_;
  FileFacts& facts_;
};

// The joined form, such as src/net/a.h, is the key that tells whether a file was already met, and
// also the name shown in findings.
std::string joined(const Components& components) {
  std::string out;
  for (const std::string& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

std::string read_refusal(int error) { return "cannot be read (" + std::generic_category().message(error) + ")"; }

// Reads one whole file into `bytes`, or answers why it cannot be taken. A
// link, a folder or anything else that is not a plain file is refused
// without being opened.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string& bytes) {
  const std::string too_large = "is larger than " + std::to_string(kMaxFileBytes >> 20) + " MB, too large to check";
  auto info = github::file_open::link_facts(path);
  // errno is read straight after the failing call, before another call can change it.
  if (!info) return read_refusal(errno);
  if (!info->regular) return "is not a regular file";
  if (info->size > kMaxFileBytes) return too_large;
  // The file may have been swapped since: open without following a link or
  // waiting on a pipe, and check again what was opened.
  const int fd = github::file_open::open(path, github::file_open::Mode::ReadNoLink);
  if (fd < 0) return errno == ELOOP ? std::string("is not a regular file") : read_refusal(errno);
  // Closes the descriptor on every return below. The returned message is built before the
  // destructor runs, so close cannot disturb the errno it reports.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  info = github::file_open::open_facts(fd);
  if (!info) return read_refusal(errno);
  if (!info->regular) return "is not a regular file";
  // One byte more than the limit tells a file that grew past it.
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(info->size, kMaxFileBytes)) + 1);
  std::size_t have = 0;
  while (true) {
    // A file of 100 bytes gets a buffer of 101, so the read that finds the end still has room. A
    // full buffer means the file grew: it doubles, but never beyond one byte over the limit, and
    // filling that byte proves the file too large.
    if (have == bytes.size()) {
      if (have > kMaxFileBytes) return too_large;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxFileBytes + 1));
    }
    const auto got = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (got < 0) {
      // A signal interrupted the read before any byte came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return read_refusal(errno);
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > kMaxFileBytes) return too_large;
  bytes.resize(have);
  return std::nullopt;
}

// False for a missing path as well as for a link or folder. It only screens candidates: read_file
// checks again when the file's turn comes.
bool is_plain_file(const std::filesystem::path& path) {
  auto info = github::file_open::link_facts(path);
  return info && info->regular;
}

}  // namespace

std::string GuardFinding::display() const {
  if (line == 0) return file + ": " + reason;
  return file + ":" + std::to_string(line) + ": " + reason;
}

// Must run on an empty table, since the fixed numbers in the class rest on this order: built-ins 0
// to 25, __VA_ARGS__ 26, __VA_OPT__ 27.
Names::Names() {
  for (std::string_view builtin : kBuiltins) intern(builtin);
  intern("__VA_ARGS__");
  intern("__VA_OPT__");
}

std::uint32_t Names::intern(std::string_view name) {
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(texts_.size());
  auto [it, fresh] = ids_.emplace(std::string(name), id);
  // Points at the key inside the map, which stays in place when an unordered_map rehashes. The id
  // equals the index here because both containers grow together.
  texts_.push_back(&it->first);
  return id;
}

std::optional<std::string> pragma_check(const Lexed& lexed, std::span<const Token> operand) {
  std::vector<std::string> words;
  for (const Token& token : operand) {
    if (token.kind == TokenKind::EndOfDirective) break;
    if (token.kind != TokenKind::Ident) continue;
    words.push_back(lexed.text_of(token));
    if (words.size() == 2) break;
  }
  bool refused = false;
  for (const std::string& word : words) refused = refused || refused_pragma_word(word);
  if (!refused) return std::nullopt;
  std::string shown;
  for (const std::string& word : words) {
    if (!shown.empty()) shown += ' ';
    shown += display_text(word);
  }
  return "#pragma " + shown + " (it reads or looks up files)";
}

std::optional<MacroDef> parse_define(const Lexed& lexed, std::span<const Token> operand, Names& names) {
  if (operand.empty() || operand[0].kind != TokenKind::Ident) return std::nullopt;
  std::string scratch;
  MacroDef def;
  def.name = names.intern(lexed.view_of(operand[0], scratch));
  std::size_t body = 1;
  // Only a "(" that touches the name starts parameters: F(x) is function-like, while F (x) is a
  // plain macro whose body begins with the parenthesis.
  if (operand.size() > 1 && operand[1].kind == TokenKind::LParen && !operand[1].blank_before) {
    std::size_t close = 2;
    while (close < operand.size() && operand[close].kind != TokenKind::RParen) ++close;
    if (close == operand.size()) return std::nullopt;
    for (std::size_t k = 2; k < close; ++k) {
      if (operand[k].kind == TokenKind::Ident) def.params.push_back(names.intern(lexed.view_of(operand[k], scratch)));
    }
    // Added to every function-like macro, variadic or not, so these two names in a body count as
    // parameters rather than as unknown names.
    def.params.push_back(Names::va_args);
    def.params.push_back(Names::va_opt);
    def.function_like = true;
    // For F(a) a the tokens are F, (, a, ), a: the parenthesis closes at 3 and the body starts at
    // 4. The body may be empty.
    body = close + 1;
  }
  def.body.reserve(operand.size() - body);
  for (const Token& token : operand.subspan(body)) {
    KeptToken k{token.kind, 0};
    if (token.kind == TokenKind::Ident) k.name = names.intern(lexed.view_of(token, scratch));
    // Pasting can form a name that stands in no token list, so the condition check refuses such a
    // macro once it is expanded.
    if (token.kind == TokenKind::HashHash) def.pastes = true;
    def.body.push_back(k);
  }
  return def;
}

// On a refusal `facts` may be partly filled and is not meant to be used.
std::optional<Refusal> scan_file(std::string bytes, Names& names, FileFacts& facts) {
  LexResult result = lex(std::move(bytes));
  if (auto* error = std::get_if<LexError>(&result)) return Refusal{error->reason, error->line};
  const Lexed& lexed = std::get<Lexed>(result);
  FileScanner scanner(names, facts);
  if (auto refusal = scanner.identifiers(lexed, 0)) return refusal;
  return scanner.directives(lexed);
}

// Every name must be interned before this runs: param_mark_ gets one slot per name and is indexed
// by number without a bounds check. The table must stay unchanged too, because frames hold spans
// into its definitions.
ConditionCheck::ConditionCheck(const MacroTable& table, const Names& names)
    : table_(table), names_(names), param_mark_(names.size(), 0) {}

bool ConditionCheck::known(std::uint32_t name) const {
  return param_mark_[name] == frame_serial_ || Names::is_builtin(name) || table_.find(name) != nullptr;
}

void ConditionCheck::expand(std::uint32_t name, bool followed) {
  // The number and the flag share one key: name 30 gives 60, or 61 when a "(" follows. Each pair
  // is expanded once, which also ends the walk for macros that name themselves or each other.
  if (!seen_.insert((static_cast<std::uint64_t>(name) << 1) | (followed ? 1 : 0)).second) return;
  if (const auto* defs = table_.find(name)) {
    // All definitions are walked, since nothing here decides which of them would be in force at
    // the #if.
    for (const MacroDef& def : *defs) stack_.push_back(Frame{def.body, def.params, followed, def.pastes});
  }
}

Refusal ConditionCheck::calls(std::uint32_t name, std::uint32_t line) const {
  return Refusal{call_reason(names_.text(name)), line};
}

// Walks the condition and the macros it reaches with an explicit stack instead of recursion, so
// long macro chains cannot exhaust the call stack. The condition is the first frame and has no
// parameters.
std::optional<Refusal> ConditionCheck::check(const IfCondition& condition) {
  bool pastes = false;
  for (const KeptToken& t : condition.tokens) pastes = pastes || t.kind == TokenKind::HashHash;
  stack_.clear();
  stack_.push_back(Frame{condition.tokens, {}, false, pastes});
  const std::uint32_t line = condition.line;
  while (!stack_.empty()) {
    // A copy, because the slot is popped at once and expand may reallocate the stack.
    const Frame frame = stack_.back();
    stack_.pop_back();
    if (frame.pastes) return Refusal{"an #if that expands a macro pasting tokens (##)", line};

    // A new serial makes the marks of earlier frames stale at once, without clearing the array. It
    // is raised before the first use, so the initial zeros never count as marks.
    ++frame_serial_;
    for (std::uint32_t p : frame.params) param_mark_[p] = frame_serial_;
    const auto is_param = [&](std::uint32_t name) { return param_mark_[name] == frame_serial_; };
    const std::span<const KeptToken> tokens = frame.tokens;
    const std::size_t n = tokens.size();
    paren_closes(tokens, closes_, open_);
    // The first Ident at or after each index that names nothing known, so a
    // call checks its arguments without walking them again.
    next_unknown_.assign(n + 1, static_cast<std::uint32_t>(n));
    // Filled from the back, with entry n as the stop value. For A(U), where A is known and U is
    // not, the entries are 2, 2, 2, 4, 4.
    for (std::size_t k = n; k-- > 0;) {
      next_unknown_[k] = tokens[k].kind == TokenKind::Ident && !known(tokens[k].name) ? static_cast<std::uint32_t>(k)
                                                                                       : next_unknown_[k + 1];
    }

    std::size_t i = 0;
    while (i < n) {
      if (tokens[i].kind != TokenKind::Ident) {
        ++i;
        continue;
      }
      const std::uint32_t name = tokens[i].name;
      const bool called = i + 1 < n && tokens[i + 1].kind == TokenKind::LParen;
      // A parameter stands for what the call passes, and those tokens are walked in the frame that
      // holds the call.
      if (is_param(name)) {
        ++i;
      } else if (name == Names::defined) {
        // The operand is skipped, not expanded: defined(X) at index 0 closes at 3 and continues at
        // 4, defined X continues at 2. An unclosed one lands past n and ends the loop.
        i = called ? closes_[i + 1] + 1 : i + 2;
      } else if (Names::is_builtin(name)) {
        // A called built-in is passed over with its arguments, so the x in __has_feature(x) is not
        // taken for a macro. Uncalled, it is expanded only if the repository defines it.
        if (called) {
          i = closes_[i + 1] + 1;
        } else {
          if (table_.find(name)) expand(name, false);
          ++i;
        }
      } else if (table_.find(name)) {
        if (!called) {
          expand(name, false);
        } else {
          if (table_.any_function_like(name)) {
            const std::size_t close = closes_[i + 1];
            const std::size_t unknown = next_unknown_[std::min(i + 2, n)];
            // An unknown name among the arguments is refused even without its own "(", because the
            // body may supply one: with CALL(f) defined as f(1), CALL(U) becomes U(1).
            if (unknown < close) return calls(tokens[unknown].name, line);
            // In F(1)(2) the second parenthesis can apply to whatever name F's body ends with, so
            // the frame is marked as followed.
            expand(name, close + 1 < n && tokens[close + 1].kind == TokenKind::LParen);
          } else {
            // No definition takes arguments, so the "(" stays behind the expansion: with A defined
            // as U, A(1) turns into U(1).
            expand(name, true);
          }
        }
        // Steps over the name alone; the arguments are then walked as part of this frame.
        ++i;
      } else if (called) {
        return calls(name, line);
      } else {
        // An unknown name that is not called passes, as in #if FOO; the preprocessor counts an
        // undefined name there as 0.
        ++i;
      }
    }
    // The "(" after the macro's use meets the last token of its body, so an unknown name there
    // would be called. An empty body has no last token to test.
    if (frame.followed && n > 0 && tokens[n - 1].kind == TokenKind::Ident && !known(tokens[n - 1].name)) {
      return calls(tokens[n - 1].name, line);
    }
  }
  return std::nullopt;
}

std::optional<GuardFinding> scan_sources(const std::filesystem::path& root, const std::filesystem::path& src,
                                         const std::vector<std::filesystem::path>& sources,
                                         std::size_t* files_read) {
  if (files_read) *files_read = 0;
  const std::optional<Components> project = relative_components(src, root);
  if (!project) return GuardFinding{"src", "the project is outside the repository", 0};

  std::deque<Components> queue;
  std::unordered_set<std::string> visited;
  for (const std::filesystem::path& source : sources) {
    std::optional<Components> key = relative_components(source, root);
    if (!key) return GuardFinding{shell::path_utf8(source), "outside the repository", 0};
    // A source listed twice is queued once, at its first place.
    if (visited.insert(joined(*key)).second) queue.push_back(std::move(*key));
  }

  Names names;
  MacroTable table;
  std::vector<IfCondition> conditions;
  std::vector<std::string> files;            // by the number conditions carry
  std::unordered_set<std::string> not_files;  // candidates that are missing, links or folders
  while (!queue.empty()) {
    const Components key = std::move(queue.front());
    queue.pop_front();
    std::string rel = joined(key);
    // `visited` also counts files still waiting in the queue, so the limit can be hit well before
    // that many have been read.
    if (visited.size() > kMaxFiles) {
      return GuardFinding{rel, "more than " + std::to_string(kMaxFiles) + " files are included", 0};
    }
    std::string bytes;
    if (auto refusal = read_file(root / rel, bytes)) return GuardFinding{rel, std::move(*refusal), 0};
    // Counted once the bytes are in, so a file whose scan then refuses it is included.
    if (files_read) ++*files_read;

    FileFacts facts;
    if (auto refusal = scan_file(std::move(bytes), names, facts)) {
      return GuardFinding{rel, refusal->reason, refusal->line};
    }
    const Components folder(key.begin(), key.end() - 1);
    auto paths = check_file_paths(facts, folder, *project, [&](Components candidate) {
      std::string candidate_rel = joined(candidate);
      // Misses are remembered as well as hits, so a header named by many files costs one look at
      // the disk. A candidate that is no plain file is dropped without a refusal.
      if (visited.contains(candidate_rel) || not_files.contains(candidate_rel)) return;
      if (!is_plain_file(root / candidate_rel)) {
        not_files.insert(std::move(candidate_rel));
        return;
      }
      visited.insert(std::move(candidate_rel));
      queue.push_back(std::move(candidate));
    });
    if (paths) return GuardFinding{rel, paths->reason, paths->line};

    for (MacroDef& def : facts.defines) table.add(std::move(def));
    // The number is the index this file's name gets when it is pushed at the end of the turn; both
    // must stay in the same turn.
    const auto file = static_cast<std::uint32_t>(files.size());
    for (IfCondition& condition : facts.conditions) {
      condition.file = file;
      conditions.push_back(std::move(condition));
    }
    files.push_back(std::move(rel));
  }

  // One checker serves all conditions, so what it has expanded carries over. They run in the order
  // met, which makes the finding reported the earliest in the walk.
  ConditionCheck check(table, names);
  for (const IfCondition& condition : conditions) {
    if (auto refusal = check.check(condition)) return GuardFinding{files[condition.file], refusal->reason, refusal->line};
  }
  return std::nullopt;
}

}  // namespace velmora::guard
