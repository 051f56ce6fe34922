// export_diagnostics: a zip for support with app.json, drives.json,
// last-scan.json and the tails of the newest logs, secrets blanked.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/commands/app_state.h"
#include "desktop/commands/dispatch.h"

namespace velmora::commands {

inline constexpr std::size_t kLogTailBytes = 5242880;
inline constexpr std::size_t kExportedLogs = 7;

// The application record as app_info builds it, keys sorted.
nlohmann::json diagnostics_app_record(shell::App& app);

// PRETTY_NAME of the system's os-release, or the build's os name.
std::string os_long_name();

// Pretty-printed with two blanks, keys sorted at every depth, no final line break.
std::string diagnostics_json_text(const nlohmann::json& value);

// The whole export; answers {"ok":true,"path":...}.
Result<std::string> export_diagnostics_blocking(shell::App& app, const AppState& state, std::string_view path);

// export_diagnostics.
std::span<const Command> diagnostics_commands();

}  // namespace velmora::commands
