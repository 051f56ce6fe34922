// What a project may include from its own repository: plain relative paths
// that name no drive, stream, device or anything above the repository root,
// resolved into candidate files inside it. Texts only; no disk access.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::guard {

// Path components below the repository root, outermost first; the root is
// the empty list.
using Components = std::vector<std::string>;

struct IncludeRefusal {
  std::string message;
  bool operator==(const IncludeRefusal&) const = default;
};

// The candidates of an include, one per base (for "file": the including
// file's folder, then the project folder; for <file>: the project folder),
// or the first rule that refuses it.
std::variant<std::vector<Components>, IncludeRefusal> include_path_check(std::string_view path, bool angle,
                                                                         const Components& file_folder,
                                                                         const Components& project_folder);

// The first component of a "/"-separated path that Windows reserves for a
// device (CON, NUL, COM1, LPT³ and the like), as written.
std::optional<std::string> device_component(std::string_view path);

// The components of `path` below `root`, or nothing when it does not lie
// under it or a component is not a plain name in valid UTF-8.
std::optional<Components> relative_components(const std::filesystem::path& path,
                                              const std::filesystem::path& root);

// How the guard's messages show a path or a name: at most 120 characters,
// controls as "?", and "…" when it was longer.
std::string display_text(std::string_view text);

}  // namespace velmora::guard
