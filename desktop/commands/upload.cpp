/*
 * Handles two commands that send a zip package to a device. Both handlers read their arguments,
 * take the install lock and then hand over to upload_to_vorn, which also serves callers that
 * already have a file. The bundled one first obtains its file through the IncludedPackageFiles
 * functions in the app's managed state. upload_to_vorn runs its local checks first, then looks up
 * the pairing, connects and transfers, and the first step that fails ends the run.
 */
#include "desktop/commands/upload.h"

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/progress.h"
#include "desktop/base/utf16.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/device_link.h"
#include "desktop/link/upload.h"
#include "desktop/packages/package_check.h"
#include "desktop/packages/text.h"

namespace velmora::commands {
namespace {

using logging::text;
namespace targets = logging::targets;

constexpr std::size_t longest_name = 200;

Error not_zip() {
  return Error(ErrorCode::BadPackage, "only .zip packages can be uploaded").with_param("reason", "not_zip");
}

// Logs the error on its way out, so each refusal inside upload_to_vorn leaves a warning. Errors
// the handlers return before that call are not logged here.
Answer failure(Error error) {
  logging::warn(targets::commands, "upload failed", {text("error", error.message)});
  return error;
}

Answer upload_command(shell::App& app, const Args& args) {
  VELMORA_TAKE(host, args.text("host"));
  VELMORA_TAKE(path, args.text("path"));
  VELMORA_TAKE(drive, args.optional_text("drive"));
  auto state = app.state<AppState>();
  if (!state) return Error(ErrorCode::Io, "the app state is not set up");
  // The lock lives until the handler returns, so it covers the checks and the whole transfer.
  auto lock = state->try_install_lock();
  if (!lock) return lock.error();
  return upload_to_vorn(app, host, shell::utf8_path(path), std::move(drive));
}

Answer upload_bundled_command(shell::App& app, const Args& args) {
  VELMORA_TAKE(host, args.text("host"));
  VELMORA_TAKE(id, args.text("id"));
  VELMORA_TAKE(drive, args.optional_text("drive"));
  auto state = app.state<AppState>();
  if (!state) return Error(ErrorCode::Io, "the app state is not set up");
  auto lock = state->try_install_lock();
  if (!lock) return lock.error();
  auto included = app.state<IncludedPackageFiles>();
  if (!included || !included->newest_vorn_package || !included->download_newest_or_included) {
    return Error(ErrorCode::Io, "the included packages are not set up");
  }
  // Both functions give a path or an error, and may download first, which is why the lock is taken
  // before this point.
  auto file = id == vorn_package_id ? included->newest_vorn_package(app)
                                    : included->download_newest_or_included(app, id);
  if (!file) return file.error();
  logging::info(targets::commands, "sending an included package to Velmora", {text("id", id), text("host", host)});
  return upload_to_vorn(app, host, *file, std::move(drive));
}

const Command table[] = {
    {"vorn_upload", false, upload_command},
    {"vorn_upload_bundled", false, upload_bundled_command},
};

}  // namespace

bool uploadable_name(std::string_view name) {
  // The UTF-8 test has to come before the loop below, which decodes the name into code points.
  if (name.empty() || name.size() > longest_name || name.front() == '.' || !is_valid_utf8(name)) return false;
  for (const char32_t c : utf8_code_points(name)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  // Lower-casing cannot turn a letter outside ASCII into "zip", so the
  // ASCII ending decides.
  if (name.size() < 4) return false;
  // The length test above keeps size() - 4 from wrapping around. "KIT.ZIP" gives ".ZIP", lowered
  // to ".zip", and passes.
  std::string ending(name.substr(name.size() - 4));
  for (char& c : ending) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ending == ".zip";
}

Answer upload_to_vorn(shell::App& app, std::string_view host, const std::filesystem::path& path,
                      std::optional<std::string> drive) {
  progress::ProgressEmitter emitter(app, "upload-progress");
  // No chosen drive becomes empty text, both in the log and in the request.
  const std::string drive_text = drive.value_or("");
  logging::Span span(logging::Level::Info, targets::commands, "upload",
                     {text("host", host), text("package", shell::path_utf8(path)), text("drive", drive_text)});
  auto link_taken = link_of(app);
  if (!link_taken) return failure(link_taken.error());
  vornapi::VornClient& link = **link_taken;
  auto address = vornapi::check_address(host, link.allow_loopback);
  if (!address) return failure(address.error());

  const std::string name = shell::path_utf8(path.filename());
  if (!uploadable_name(name)) return failure(not_zip());
  // The package is checked before the pairing lookup, so a bad file fails without a connection
  // being made.
  if (auto checked = package::check::check_package(path, true); !checked) return failure(checked.error());
  auto token = vornapi::require_pairing(link, *address);
  if (!token) return failure(token.error());
  auto connection = vornapi::connect(link);
  if (!connection) return failure(connection.error());

  auto answer = vornapi::upload_blocking(
      link, *connection, *address, *token, {.path = path, .name = name, .drive = drive_text},
      [&](std::uint64_t sent, std::uint64_t total) { progress::upload_progress(emitter, sent, total); });
  if (!answer) return failure(answer.error());
  return ordered_json_text(*answer);
}

// The span points at the static table, so it stays valid for the whole run.
std::span<const Command> upload_commands() { return table; }

}  // namespace velmora::commands
