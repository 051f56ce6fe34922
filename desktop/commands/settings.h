// The user's settings in settings.json: the record, its strict readers (from
// the file's text and from the page's JSON value), the file and the commands
// settings_get and settings_set.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/commands/dispatch.h"

namespace velmora::commands {

// A reader's refusal, worded as the bridge passes it on ("duplicate field
// `lastHost`", "invalid type: string \"x\", expected a boolean", ...).
template <class T>
using Read = std::expected<T, std::string>;

// Where the install guide stands.
struct GuideProgress {
  std::string step;
  bool via_cable = false;
  bool demo_installed = false;
  std::uint64_t at = 0;  // milliseconds since 1970, as the page writes it

  enum class Field : std::uint8_t { Step, ViaCable, DemoInstalled, At, Ignore };
  static Field field_from_name(std::string_view key);

  // null gives none. The text reader refuses a key named twice, a byte-order
  // mark and anything but blanks after the value; the value reader sees the
  // last of two equal keys, since the JSON value kept only that one.
  static Read<std::optional<GuideProgress>> read_json(std::string_view text);
  static Read<std::optional<GuideProgress>> from_value(const nlohmann::json& value);

  bool operator==(const GuideProgress&) const = default;
};

struct Settings {
  std::optional<std::string> last_host;
  std::optional<std::string> language;  // none: follow the system
  bool olvo_plugins_offered = false;
  std::optional<GuideProgress> guide;
  bool restart_pending = false;

  enum class Field : std::uint8_t { LastHost, Language, OlvoPluginsOffered, Guide, RestartPending, Ignore };
  static Field field_from_name(std::string_view key);

  // The record from an object or an array of its members in order; the
  // readers follow GuideProgress's.
  static Read<Settings> read_json(std::string_view text);
  static Read<Settings> from_value(const nlohmann::json& value);

  // The answer's compact JSON: "language" always, the others only when set.
  std::string to_json() const;
  // settings.json: the same members with a two-space indent, no final newline.
  std::string file_text() const;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::size_t kSettingsFileLimit = 65536;

// The app's settings folder ($XDG_CONFIG_HOME/<app id>), or io
// "no settings folder: <reason>". The files of settings, catalog sources and
// the release slot lie in it.
Result<std::filesystem::path> settings_folder(const shell::App& app);
Result<std::filesystem::path> settings_path(const shell::App& app);

// The settings in the file; any failure (no file, too long, not UTF-8, a
// refused record) gives the defaults. Never fails, logs nothing.
Settings load_settings(const std::filesystem::path& path);

// settings_get, settings_set.
std::span<const Command> settings_commands();

}  // namespace velmora::commands
