/*
 * Screens package paths with plain string tests and builds plugin folder names.
 * is_safe_relative_path is the base: is_user_data_path adds the reserved first components to it,
 * user_data_entry strips trailing slashes before asking, and next_user_data_path feeds list items
 * through user_data_entry. The only state is the caller's UserDataCursor, so a call resumes where
 * the last one stopped.
 */
#include "desktop/packages/path_rules.h"

#include <array>

namespace velmora {

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  // Judged by position alone: "C:x" and "a:b" are refused, "ab:c" is not.
  if (path.size() > 1 && path[1] == ':') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // Whole components are compared, so "a/../b" is refused while "a..b" passes here.
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string_view last_path_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_plugin_folder_name(std::string_view path) {
  const std::string_view last = last_path_component(path);
  return last.find(" - VST - ") != std::string_view::npos || last.starts_with("VST - ");
}

std::string plugin_folder_name(std::string_view manufacturer, std::string_view name) {
  const auto clean = [](std::string_view text) {
    std::string out;
    for (char c : text)
      if (folder_name_forbidden_chars.find(c) == std::string_view::npos) out.push_back(c);
    return out;
  };
  const std::string maker = clean(manufacturer);
  const std::string plugin = clean(name);
  // "A:B" and "C/D" give "AB - VST - CD"; a manufacturer made only of forbidden characters gives
  // "VST - CD".
  return maker.empty() ? "VST - " + plugin : maker + " - VST - " + plugin;
}

}  // namespace velmora

namespace velmora::package::manifest {
namespace {

// Lower case for the comparison with ASCII names below. Among non-ASCII
// characters only KELVIN SIGN (U+212A) lower-cases to ASCII ('k'); every
// other one stays non-ASCII and so can never equal an ASCII name, and none
// becomes '~'.
std::string lower_for_names(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      // Skips two of the character's three bytes; the loop's own step takes the third.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

constexpr std::array<std::string_view, 7> package_entries{"",           ".",           "vst",
                                                          "plugin.json", "version.xml", "plugin skins",
                                                          "plugin-meta.xml"};

}  // namespace

bool is_user_data_path(std::string_view path) {
  if (!is_safe_relative_path(path) || path == ".") return false;
  // Stricter than the component test above: "a..b" is refused too.
  if (path.size() > 1 && path.find("..") != std::string_view::npos) return false;
  std::string first = lower_for_names(path.substr(0, path.find('/')));
  // On FAT and Windows a short name such as "PLUGIN~1" can stand for "plugin skins", which the
  // comparison below would not recognise.
  if (first.find('~') != std::string::npos) return false;
  while (!first.empty() && (first.back() == '.' || first.back() == ' ')) first.pop_back();
  // "VST. /x" has become "vst" by now and is refused; "./x" has become "" and matches the empty
  // entry.
  for (std::string_view entry : package_entries)
    if (first == entry) return false;
  return true;
}

std::optional<std::string> user_data_entry(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!is_user_data_path(path)) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> next_user_data_path(UserDataCursor& cursor) {
  while (cursor.list < cursor.lists.size()) {
    const auto list = cursor.lists[cursor.list];
    while (cursor.item < list.size()) {
      // The index moves on before the test, so neither a refused nor a returned entry is seen
      // again.
      if (auto entry = user_data_entry(list[cursor.item++])) return entry;
    }
    ++cursor.list;
    cursor.item = 0;
  }
  return std::nullopt;
}

}  // namespace velmora::package::manifest
