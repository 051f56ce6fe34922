// The source guard: before a project taken from GitHub is compiled, its
// sources and every repository file they include are read, and the first
// preprocessor construct through which the compiler could read or embed
// files, redirect includes or test a macro the app cannot see refuses the
// build. It only reads.
//
// The walk (scan_sources) touches the disk; the per-file scans and the
// condition check work on bytes and tokens alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "desktop/github/guard/include_rules.h"
#include "desktop/github/guard/lexer.h"

namespace velmora::guard {

struct GuardFinding {
  std::string file;  // relative to the repository root, "/" between components
  std::string reason;
  std::uint32_t line = 0;  // 0 when the finding is about the whole file

  // "file:line: reason", or "file: reason" for line 0.
  std::string display() const;
  bool operator==(const GuardFinding&) const = default;
};

// Reads the sources (in the build's order) and what they include below
// `root`, breadth first, and answers the first refusal or nothing.
// `files_read`, when given, gets the number of files read.
std::optional<GuardFinding> scan_sources(const std::filesystem::path& root, const std::filesystem::path& src,
                                         const std::vector<std::filesystem::path>& sources,
                                         std::size_t* files_read = nullptr);

// ---- The pieces of the walk that need no disk.

// Every name the walk keeps beyond a file (macro names, parameters, the
// names in bodies and conditions) is stored once and referred to by number.
// The condition built-ins come first, "defined" being number 0.
class Names {
 public:
  static constexpr std::uint32_t defined = 0;
  static constexpr std::uint32_t builtin_count = 26;
  static constexpr std::uint32_t va_args = builtin_count;
  static constexpr std::uint32_t va_opt = builtin_count + 1;

  Names();
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;

  std::uint32_t intern(std::string_view name);
  const std::string& text(std::uint32_t id) const { return *texts_[id]; }
  std::size_t size() const { return texts_.size(); }
  static bool is_builtin(std::uint32_t id) { return id < builtin_count; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids_;
  std::vector<const std::string*> texts_;
};

// A token kept after its file is gone: the kind, and for an Ident its name.
struct KeptToken {
  TokenKind kind = TokenKind::Other;
  std::uint32_t name = 0;
};

struct MacroDef {
  std::uint32_t name = 0;
  std::vector<std::uint32_t> params;  // a function-like one ends with __VA_ARGS__, __VA_OPT__
  std::vector<KeptToken> body;
  bool function_like = false;
  bool pastes = false;  // the body holds "##"
};

struct IncludeRef {
  std::string path;
  std::uint32_t line = 0;
  bool angle = false;
  bool operator==(const IncludeRef&) const = default;
};

struct IfCondition {
  std::uint32_t file = 0;  // the walk's number for the file
  std::uint32_t line = 0;
  std::vector<KeptToken> tokens;
};

// A reason and the line it concerns, before the file is named.
struct Refusal {
  std::string reason;
  std::uint32_t line = 0;
  bool operator==(const Refusal&) const = default;
};

// What one file adds to the walk.
struct FileFacts {
  std::vector<IncludeRef> includes;
  std::vector<IncludeRef> probes;
  std::vector<MacroDef> defines;
  std::vector<IfCondition> conditions;
};

// Every definition of each name, in the order met.
class MacroTable {
 public:
  void add(MacroDef def) {
    Entry& entry = entries_[def.name];
    entry.function_like = entry.function_like || def.function_like;
    entry.defs.push_back(std::move(def));
  }
  const std::vector<MacroDef>* find(std::uint32_t name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second.defs;
  }
  bool any_function_like(std::uint32_t name) const {
    auto it = entries_.find(name);
    return it != entries_.end() && it->second.function_like;
  }

 private:
  struct Entry {
    std::vector<MacroDef> defs;
    bool function_like = false;
  };
  std::unordered_map<std::uint32_t, Entry> entries_;
};

// The index of the RParen that closes the LParen at `j`, or tokens.size().
template <class T>
std::size_t matching_paren(std::span<const T> tokens, std::size_t j) {
  std::size_t depth = 0;
  for (std::size_t k = j; k < tokens.size(); ++k) {
    if (tokens[k].kind == TokenKind::LParen) {
      ++depth;
    } else if (tokens[k].kind == TokenKind::RParen && --depth == 0) {
      return k;
    }
  }
  return tokens.size();
}

// The refusal of a pragma operand whose first one or two names read, embed
// or look up files.
std::optional<std::string> pragma_check(const Lexed& lexed, std::span<const Token> operand);

// The definition that the operand of a #define makes, if any.
std::optional<MacroDef> parse_define(const Lexed& lexed, std::span<const Token> operand, Names& names);

// Tokenizer, identifier scan and directive scan of one file, in that order.
std::optional<Refusal> scan_file(std::string bytes, Names& names, FileFacts& facts);

// The include rules for a scanned file's includes, then its probes. Each
// candidate of an include that passes goes to `candidate`; probed files are
// never read.
template <class OnCandidate>
std::optional<Refusal> check_file_paths(const FileFacts& facts, const Components& file_folder,
                                        const Components& project_folder, OnCandidate candidate);

// Checks conditions once every file is scanned, so that a macro defined
// anywhere counts. Names expanded while checking a condition that passed are
// not expanded again for later ones: nothing below them can refuse.
class ConditionCheck {
 public:
  ConditionCheck(const MacroTable& table, const Names& names);
  std::optional<Refusal> check(const IfCondition& condition);

 private:
  struct Frame {
    std::span<const KeptToken> tokens;
    std::span<const std::uint32_t> params;
    bool followed = false;
    bool pastes = false;
  };
  bool known(std::uint32_t name) const;
  void expand(std::uint32_t name, bool followed);
  Refusal calls(std::uint32_t name, std::uint32_t line) const;

  const MacroTable& table_;
  const Names& names_;
  std::unordered_set<std::uint64_t> seen_;
  std::vector<Frame> stack_;
  std::vector<std::uint32_t> param_mark_;
  std::uint32_t frame_serial_ = 0;
  std::vector<std::uint32_t> closes_, next_unknown_, open_;
};

template <class OnCandidate>
std::optional<Refusal> check_file_paths(const FileFacts& facts, const Components& file_folder,
                                        const Components& project_folder, OnCandidate candidate) {
  for (const IncludeRef& include : facts.includes) {
    auto checked = include_path_check(include.path, include.angle, file_folder, project_folder);
    if (auto* refusal = std::get_if<IncludeRefusal>(&checked)) return Refusal{refusal->message, include.line};
    for (Components& found : std::get<std::vector<Components>>(checked)) candidate(std::move(found));
  }
  for (const IncludeRef& probe : facts.probes) {
    auto checked = include_path_check(probe.path, probe.angle, file_folder, project_folder);
    if (auto* refusal = std::get_if<IncludeRefusal>(&checked)) return Refusal{refusal->message, probe.line};
  }
  return std::nullopt;
}

}  // namespace velmora::guard
