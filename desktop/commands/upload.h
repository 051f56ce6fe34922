// The upload commands: vorn_upload sends a zip the user picked (or a fetch or
// build made), vorn_upload_bundled one of the packages that come with the
// app. Both hold the install lock for their whole run.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/commands/dispatch.h"
#include "desktop/packages/path_rules.h"

namespace velmora::commands {

// Where vorn_upload_bundled gets its file. The set-up step places one in the
// app's managed state; tests place stand-ins.
struct IncludedPackageFiles {
  // The newest device plugin package: the newest release, downloaded with
  // download-progress events, else the copy included with the app.
  std::function<Result<std::filesystem::path>(shell::App&)> newest_vorn_package;
  // The newest release of the included package `id`, else its included copy.
  std::function<Result<std::filesystem::path>(shell::App&, std::string_view id)> download_newest_or_included;
};

// Whether a file name may be uploaded: 1 to 200 bytes of UTF-8, not starting
// with ".", ending in ".zip" in any case, without control characters.
bool uploadable_name(std::string_view name);

// Checks the host, the name and the package, looks up the pairing and sends
// the file with "upload-progress" events; gives the device's answer.
Answer upload_to_vorn(shell::App& app, std::string_view host, const std::filesystem::path& path,
                      std::optional<std::string> drive);

// vorn_upload, vorn_upload_bundled.
std::span<const Command> upload_commands();

}  // namespace velmora::commands
