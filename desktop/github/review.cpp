/*
 * Decides whether a finished compile may be accepted, from the compiler's dependency list and the
 * LLVM IR text it emitted. audit_output drives it: dependency_list turns the list into paths, and
 * those that exist must resolve to places under an allowed root. Only then, and only with
 * check_emitted set, is the IR read and handed to scan_emitted, which searches the unescaped text
 * for linker options, directives and section types and then walks the raw text for inline
 * assembly. audit_output and the scans answer with nothing to accept and with a reason to refuse.
 * No state is kept between calls.
 */
#include "desktop/github/review.h"

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "desktop/packages/text.h"

namespace velmora::github {

// The limit counts code points appended by this call, not bytes, dropped characters or what
// `target` already held. C0 controls, DEL and C1 controls are dropped, line feeds included.
void push_clean_text(std::string& target, std::string_view source, std::size_t limit) {
  std::size_t appended = 0;
  for (char32_t c : utf8_code_points(source)) {
    if (appended >= limit) break;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    append_utf8(target, c);
    ++appended;
  }
}

std::string clean_text(std::string_view source, std::size_t limit) {
  std::string out;
  push_clean_text(out, source, limit);
  return out;
}

namespace review {
namespace {

// Searched as substrings of lowercased text, so entries must be lowercase.
constexpr std::array<std::string_view, 6> linker_option_names = {
    "llvm.dependent-libraries", "llvm.linker.options", "llvm_dependent_libraries",
    "llvm_linker_options",      "llvm_sympart",        "linker-options"};
// Compared with whole lowercased words. The longest entry, .linker_option, has 14 characters,
// which is the length cutoff in scan_emitted; a longer entry needs a higher cutoff.
constexpr std::array<std::string_view, 10> refused_directives = {
    ".incbin", ".include", ".macro", ".irp", ".irpc", ".rep", ".rept", ".altmacro", ".deplibs", ".linker_option"};
constexpr std::array<std::string_view, 6> accepted_section_types = {"progbits",   "nobits",     "note",
                                                                    "init_array", "fini_array", "preinit_array"};

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_word_char(unsigned char c) { return is_ascii_alnum(c) || c == '$' || c == '.' || c == '_'; }
bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Valid only for characters that pass is_hex. Setting bit 0x20 folds the case: 'F' becomes 'f',
// giving 5 + 10 = 15.
int hex_value(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
// Line ends are left out because begins_statement treats them as the start of a new statement.
bool is_statement_blank(unsigned char c) { return c == '\t' || c == '\v' || c == '\f' || c == ' '; }
bool is_separator_blank(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// \XX escapes become their bytes and "\\" one backslash, as IR strings write them.
std::string decode_escapes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  // One pass, so decoded bytes are not decoded again: \22 becomes a quote, while \\22 becomes the
  // three characters \22. A backslash that fits neither form stays as it is.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      bytes.push_back('\\');
      ++i;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(bytes);
}

// Changes ASCII letters only, so the length and the bytes of non-ASCII characters stay the same.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Calls `visit` with every word (longest run of word characters) in order
// until it answers true.
template <class Visit>
bool for_each_word(std::string_view text, Visit visit) {
  // Words passed to `visit` are never empty, so it may call front() on them. The result is true
  // only when `visit` stopped the walk.
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_word_char(text[end])) ++end;
    if (visit(text.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

// Takes the text after a section directive and splits it at commas outside quotes. In `
// .foo,"a",@progbits` the third part is the type. With fewer than three parts no type is given,
// and nothing is refused.
bool section_type_refused(std::string_view operand) {
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (std::size_t i = 0; i < operand.size(); ++i) {
    const char c = operand[i];
    // An escaped quote must not end the quoted part, or a later comma would split in the wrong
    // place.
    if (quoted && c == '\\' && i + 1 < operand.size()) {
      parts.back() += c;
      parts.back() += operand[++i];
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  if (parts.size() < 3) return false;
  // The type may be written @note, %note or "note". The closing quote of the surrounding IR string
  // can also hang on the end, as in `@progbits"`, and is stripped too.
  std::string_view type = trim_unicode_blanks(parts[2]);
  while (!type.empty() && (type.front() == '@' || type.front() == '%')) type.remove_prefix(1);
  while (!type.empty() && type.front() == '"') type.remove_prefix(1);
  while (!type.empty() && type.back() == '"') type.remove_suffix(1);
  // The list names what is accepted, so an unknown or empty type is refused.
  for (std::string_view accepted : accepted_section_types)
    if (type == accepted) return false;
  return true;
}

// Expects lowercased, unescaped text, in which \0A has already become the line feed that ends an
// operand.
bool refused_section(std::string_view lowered) {
  for (std::string_view directive : {std::string_view(".section"), std::string_view(".pushsection")}) {
    for (std::size_t at = lowered.find(directive); at != std::string_view::npos;
         at = lowered.find(directive, at + 1)) {
      // A word character in front means the match is the tail of a longer name, such as x.section.
      // The next test likewise passes over longer names such as .sections.
      if (at > 0 && is_word_char(lowered[at - 1])) continue;
      const std::size_t after = at + directive.size();
      if (after < lowered.size() && !is_separator_blank(lowered[after]) && lowered[after] != '"') continue;
      // find_first_of gives npos when no line feed or semicolon follows; the minimum turns that
      // into the end of the text.
      const std::size_t end = std::min(lowered.find_first_of("\n;", after), lowered.size());
      if (section_type_refused(lowered.substr(after, end - after))) return true;
    }
  }
  return false;
}

// Only blanks between `at` and the template's start or the statement's start.
bool begins_statement(std::string_view text, std::size_t at) {
  while (at > 0) {
    const unsigned char c = text[at - 1];
    if (c == '\n' || c == '\r' || c == ';') return true;
    if (!is_statement_blank(c)) return false;
    --at;
  }
  return true;
}

// Wider than is_word_char: quotes, backslashes and bytes from 0x80 up can also be part of an
// assembler name.
bool is_name_char(unsigned char c) {
  return is_ascii_alnum(c) || c == '"' || c == '$' || c == '.' || c == '\\' || c == '_' || c >= 0x80;
}

// Takes one unescaped template. The word scan cannot see text that operands supply later, so a
// reference is refused where it could become part of a name or start a statement. `mov $0, $1`
// passes; `foo$0` does not.
std::optional<std::string> examine_template(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // First pass: a quoted name at the start of a statement is refused if it holds a backslash,
    // because its spelling then differs from the word the directive scan compares.
    if (text[i] != '"' || !begins_statement(text, i)) continue;
    const std::size_t end = std::min(text.find_first_of("\"\n", i + 1), text.size());
    if (text.substr(i + 1, end - (i + 1)).find('\\') != std::string_view::npos)
      return "inline assembly that starts with an escaped name";
  }
  const std::string operand = "inline assembly that builds a name from an operand";
  std::optional<std::size_t> previous_end;
  std::size_t i = 0;
  while ((i = text.find('$', i)) != std::string_view::npos) {
    std::size_t end = i + 1;
    // Two reference forms are read, $ with digits and ${...}. Anything else after the $, including
    // a second $, is refused, as is a brace that never closes.
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    } else if (end < text.size() && text[end] == '{') {
      const std::size_t close = text.find('}', end + 1);
      if (close == std::string_view::npos) return operand;
      end = close + 1;
    } else {
      return operand;
    }
    // ${:uid} may touch a name, as in a local label, so it skips the checks below. Its end is
    // still remembered.
    if (text.substr(i, end - i) == "${:uid}") {
      previous_end = end;
      i = end;
      continue;
    }
    // This must come before text[i - 1] is read.
    if (i == 0) return operand;
    // The previous_end test catches `${:uid}$0`, where the character before the operand is a
    // closing brace and so no name character.
    if (is_name_char(text[i - 1]) || previous_end == i) return operand;
    if (end < text.size() && is_name_char(text[end])) {
      // The arrangement suffix of a vector register: .16b, .4s, .d ...
      bool suffix = false;
      if (text[end] == '.') {
        std::size_t j = end + 1;
        // For `${0:v}.16b,` the loop takes 1 and 6, b matches, and the comma ends the suffix.
        // `.123b` fails because a third digit stands where the letter must be, and `.16bx` fails
        // because the word goes on.
        std::size_t digits = 0;
        while (j < text.size() && digits < 2 && text[j] >= '0' && text[j] <= '9') ++j, ++digits;
        if (j < text.size() && std::string_view("bdhqs").find(text[j]) != std::string_view::npos) {
          ++j;
          suffix = j == text.size() || (!is_word_char(text[j]) && text[j] != '"');
        }
      }
      if (!suffix) return operand;
    }
    // An operand here would itself supply the instruction or directive.
    if (begins_statement(text, i)) return operand;
    previous_end = end;
    i = end;
  }
  return std::nullopt;
}

// Reads the words of `text` from its end, one per call, passing over empty
// ones; only the few words before a string matter, so a long line costs no
// more than those.
class WordsBackwards {
 public:
  // Holds a view, as do the words it returns, so the text must outlive both.
  explicit WordsBackwards(std::string_view text) : text_(text), end_(text.size()) {}
  std::optional<std::string_view> next() {
    while (end_ > 0 && is_separator_blank(text_[end_ - 1])) --end_;
    if (end_ == 0) return std::nullopt;
    std::size_t start = end_;
    while (start > 0 && !is_separator_blank(text_[start - 1])) --start;
    const std::string_view word = text_.substr(start, end_ - start);
    end_ = start;
    return word;
  }

 private:
  std::string_view text_;
  std::size_t end_;
};

// `collected` is the line up to an opening quote. For `call void asm sideeffect "` the keyword
// sideeffect is skipped, asm is found and void precedes it, so the string is a template.
// Module-level assembly takes no operands and is left out.
bool is_asm_template(std::string_view collected) {
  WordsBackwards words(collected);
  std::optional<std::string_view> word = words.next();
  while (word && (*word == "sideeffect" || *word == "alignstack" || *word == "inteldialect" || *word == "unwind"))
    word = words.next();
  if (word != "asm") return false;
  return words.next() != "module";
}

// Needs the raw text: unescaping the whole first would turn \22 into a quote and move the string
// boundaries. Each template is unescaped on its own instead.
std::optional<std::string> scan_inline_assembly(std::string_view text) {
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
    const std::string_view line = text.substr(line_start, line_end - line_start);
    std::string collected;
    std::size_t i = 0;
    while (i < line.size()) {
      const char c = line[i];
      // Outside a string, a semicolon starts an IR comment that runs to the end of the line.
      if (c == ';') break;
      if (c != '"') {
        collected += c;
        ++i;
        continue;
      }
      const std::size_t close = line.find('"', i + 1);
      const std::size_t body_end = close == std::string_view::npos ? line.size() : close;
      const std::string_view body = line.substr(i + 1, body_end - (i + 1));
      if (is_asm_template(collected))
        if (auto found = examine_template(decode_escapes(body))) return found;
      // The quote stands for the skipped string. Before the constraint string of `asm "nop", "r"`
      // the last word is then `",`, so that string is not taken for a template.
      collected += '"';
      i = close == std::string_view::npos ? line.size() : close + 1;
    }
    line_start = line_end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Returns the first match, worded to fit the "it uses {}" message in audit_output.
std::optional<std::string> scan_emitted(std::string_view bytes) {
  // Read raw, `\0A.incbin` would yield the word 0A.incbin and miss the directive; unescaped, the
  // line feed separates them.
  const std::string decoded = decode_escapes(bytes);
  const std::string lowered = ascii_lower(decoded);
  for (std::string_view name : linker_option_names)
    if (lowered.find(name) != std::string::npos) return std::string(name);
  std::optional<std::string> found;
  for_each_word(lowered, [&](std::string_view word) {
    if (word.front() != '.' || word.size() > 14) return false;
    for (std::string_view directive : refused_directives)
      if (word == directive) return found = std::string(directive), true;
    return false;
  });
  if (found) return found;
  // The word must begin with .llvm, so intrinsics such as @llvm.memcpy, whose word begins with l,
  // do not match.
  if (for_each_word(lowered, [](std::string_view word) { return word.size() >= 5 && word.starts_with(".llvm"); }))
    return "a .llvm section";
  if (refused_section(lowered)) return "a .section of a type the linker acts on";
  return scan_inline_assembly(bytes);
}

std::vector<std::string> dependency_list(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw.substr(i, 3) == "\\\r\n") {
      text += ' ';
      i += 2;
    } else {
      text += raw[i];
    }
  }
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\\n") == 0) {
      joined += ' ';
      ++i;
    } else {
      joined += text[i];
    }
  }
  std::size_t start = std::string::npos;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] != ':') continue;
    // The colon must be followed by a blank or the end, so the drive colon in `C:/out/x.o: a.h` is
    // not taken for the end of the target.
    if (i + 1 == joined.size() || std::string_view("\t\n\f\r ").find(joined[i + 1]) != std::string_view::npos) {
      start = i + 1;
      break;
    }
  }
  std::vector<std::string> paths;
  if (start == std::string::npos) return paths;
  const std::u32string points = utf8_code_points(std::string_view(joined).substr(start));
  std::string current;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const char32_t c = points[i];
    if (is_unicode_blank(c)) {
      if (!current.empty()) paths.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before reuse.
      current.clear();
    } else if (c == '$' && i + 1 < points.size() && points[i + 1] == '$') {
      current += '$';
      ++i;
    } else if (c == '\\' && i + 1 < points.size() && (points[i + 1] == '#' || points[i + 1] == ' ')) {
      // Taking the blank together with its backslash keeps it from ending the path. Other
      // backslashes stay, as Windows separators need.
      current += static_cast<char>(points[++i]);
    } else {
      append_utf8(current, c);
    }
  }
  if (!current.empty()) paths.push_back(std::move(current));
  return paths;
}

namespace {

// Compares whole components, so /src/repo2 does not lie under /src/repo, while a root lies under
// itself. Nothing is resolved here, so a root must be written in canonical form to match the
// canonical path audit_output passes.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a root written with a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Returns the failure message, or nothing on success, so a true result means the read failed.
std::optional<std::string> read_whole(const std::filesystem::path& path, std::string& into) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::error_code(errno, std::generic_category()).message();
  into.assign(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::string("read error");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> audit_output(const ReviewInputs& inputs) {
  std::string text;
  if (read_whole(inputs.dependency_file, text) || !is_valid_utf8(text))
    return "the compiler stopped before listing the files it read";
  const auto paths = dependency_list(text);
  // Without any listed path there is nothing to judge the compile by, so an empty list refuses
  // rather than accepts.
  if (paths.empty()) return "the compiler listed no input files";
  for (const std::string& listed : paths) {
    std::filesystem::path path(listed);
    if (path.is_relative()) path = inputs.working_folder / path;
    std::error_code error;
    (void)std::filesystem::symlink_status(path, error);
    bool refused = false;
    if (error) {
      // A path with nothing at it is skipped. A dangling link is not: symlink_status sees the link
      // itself, then canonical fails and the path is refused.
      if (error == std::errc::no_such_file_or_directory) continue;
      refused = true;
    } else {
      // Links and .. are resolved first, so a link inside a root is judged by where it leads.
      const auto canonical = std::filesystem::canonical(path, error);
      refused = error.operator bool();
      if (!refused) {
        // Refused until one root matches, so with no roots every file that exists is refused.
        refused = true;
        for (const auto& root : inputs.allowed_roots)
          if (lies_under(canonical, root)) refused = false;
      }
    }
    if (refused) return fmt::format("it reads a file outside the repository and the SDK ({})", clean_text(listed));
  }
  if (!inputs.check_emitted) return std::nullopt;
  std::error_code error;
  const auto size = std::filesystem::file_size(inputs.emitted_file, error);
  if (error) return fmt::format("no compiler output ({})", error.message());
  // Checked before reading, so an oversized file is not loaded into memory; a size equal to the
  // limit passes.
  if (size > inputs.emitted_limit) return "the compiled code is unreasonably large";
  std::string emitted;
  if (auto failure = read_whole(inputs.emitted_file, emitted))
    return fmt::format("cannot read the compiler output ({})", *failure);
  if (auto construct = scan_emitted(emitted))
    return fmt::format("it uses {}, which can read files or load libraries during the build", *construct);
  return std::nullopt;
}

}  // namespace review
}  // namespace velmora::github
