/*
 * Judges the path text of one include and turns it into component lists below the repository root.
 * include_path_check runs its refusals first, from plain byte searches to device_component, and
 * then applies the path to each base folder, popping a component for "..". Both steps split at "/"
 * through for_each_component. Each path or device name put in a refusal goes through display_text,
 * so a message stays short and free of control characters.
 */
#include "desktop/github/guard/include_rules.h"

#include <array>

#include "desktop/base/utf16.h"
#include "desktop/github/guard/utf8.h"

namespace velmora::guard {
namespace {

constexpr std::size_t kMaxIncludeBytes = 400;
// Counted in decoded characters, whereas the limit above counts bytes.
constexpr std::size_t kMaxShownCharacters = 120;

std::string quoted_message(std::string_view path, std::string_view rest) {
  std::string message = "the include \"";
  message += display_text(path);
  message += "\" ";
  message += rest;
  return message;
}

bool has_control(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (utf8::is_control(utf8::next(text, at))) return true;
  }
  return false;
}

// CON, PRN, AUX, NUL, CONIN$, CLOCK$, CONOUT$, and COM or LPT with one digit
// 0-9 or one superscript ¹ ² ³. `name` is already in capitals.
bool is_device_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CLOCK$", "CONOUT$"};
  for (std::string_view device : plain) {
    if (name == device) return true;
  }
  if (!name.starts_with("COM") && !name.starts_with("LPT")) return false;
  // The superscripts take two bytes each in UTF-8, so they miss the one-byte test and are compared
  // whole. "COM1" leaves "1" and is a device; "COM" leaves nothing and "COM10" leaves two digits,
  // so neither is.
  const std::string_view tail = name.substr(3);
  if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
  return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

// Hands over empty components too: "a//b" gives "a", "" and "b", and "a/" gives "a" and "". The
// callback answers false to stop early.
template <class Each>
void for_each_component(std::string_view path, Each each) {
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = path.find('/', from);
    if (!each(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from))) return;
    if (slash == std::string_view::npos) return;
    from = slash + 1;
  }
}

}  // namespace

std::variant<std::vector<Components>, IncludeRefusal> include_path_check(std::string_view path, bool angle,
                                                                         const Components& file_folder,
                                                                         const Components& project_folder) {
  if (path.empty()) return IncludeRefusal{"an empty include path"};
  if (path.size() > kMaxIncludeBytes) return IncludeRefusal{"an include path that is too long"};
  if (has_control(path)) return IncludeRefusal{quoted_message(path, "has control characters")};
  if (path.find('\\') != std::string_view::npos) {
    return IncludeRefusal{quoted_message(path, "uses a backslash (use / in include paths)")};
  }
  if (path.find(':') != std::string_view::npos) {
    return IncludeRefusal{quoted_message(path, "names a drive or a stream (\":\")")};
  }
  // Must be refused here: the loop below skips empty parts, so "/a.h" would otherwise resolve like
  // "a.h".
  if (path.starts_with('/')) return IncludeRefusal{quoted_message(path, "is an absolute path")};
  if (path.find("//") != std::string_view::npos) {
    return IncludeRefusal{quoted_message(path, "has an empty folder name (\"//\")")};
  }
  if (auto device = device_component(path)) {
    return IncludeRefusal{quoted_message(path, "names the device " + display_text(*device))};
  }

  std::vector<const Components*> bases;
  if (!angle) bases.push_back(&file_folder);
  bases.push_back(&project_folder);
  std::vector<Components> candidates;
  // One base that fails refuses the include, even if the other would hold it. With the file in
  // src/ui and the project in src, "../a.h" gives src/a.h and a.h; with the project at the root,
  // the second base has nothing to pop and the include is refused. Equal bases give equal
  // candidates, and both are kept.
  for (const Components* base : bases) {
    Components candidate = *base;
    bool left = false;
    for_each_component(path, [&](std::string_view part) {
      if (part.empty() || part == ".") return true;
      if (part == "..") {
        // Tested at each "..", so a path that climbs above the root and comes back down is refused
        // as well.
        if (candidate.empty()) {
          left = true;
          return false;
        }
        candidate.pop_back();
        return true;
      }
      candidate.emplace_back(part);
      return true;
    });
    if (left) return IncludeRefusal{quoted_message(path, "leaves the repository")};
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

std::optional<std::string> device_component(std::string_view path) {
  std::optional<std::string> found;
  for_each_component(path, [&](std::string_view component) {
    // An extension does not free a device name: "aux.h" is cut to "aux", and "nul .txt" to "nul "
    // and then "nul".
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
    std::string upper(stem);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (!is_device_name(upper)) return true;
    found = std::string(component);
    return false;
  });
  return found;
}

std::optional<Components> relative_components(const std::filesystem::path& path,
                                              const std::filesystem::path& root) {
  // Empty elements (from a trailing separator) carry no name.
  const auto named = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : p) {
      if (!part.empty()) parts.push_back(part);
    }
    return parts;
  };
  const auto path_parts = named(path);
  const auto root_parts = named(root);
  if (path_parts.size() < root_parts.size()) return std::nullopt;
  // Whole elements are compared, so /repo2/a is not taken to lie under /repo. Equal paths give the
  // empty list, which stands for the root.
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (path_parts[i] != root_parts[i]) return std::nullopt;
  }
  Components out;
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    const std::filesystem::path& part = path_parts[i];
    const std::string name = shell::path_utf8(part);
    if (part.has_root_name() || part.has_root_directory() || name == "." || name == ".." || !utf8::valid(name)) {
      return std::nullopt;
    }
    out.push_back(name);
  }
  return out;
}

std::string display_text(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  std::size_t shown = 0;
  while (at < text.size()) {
    // Tested before the next character is decoded, so a text of exactly 120 characters gets no
    // ellipsis and one of 121 does.
    if (shown == kMaxShownCharacters) {
      out += "\u2026";
      break;
    }
    const std::size_t start = at;
    const char32_t c = utf8::next(text, at);
    if (utf8::is_control(c)) {
      out += '?';
    } else if (c == utf8::replacement) {
      append_utf8(out, c);
    } else {
      out.append(text.substr(start, at - start));
    }
    ++shown;
  }
  return out;
}

}  // namespace velmora::guard
