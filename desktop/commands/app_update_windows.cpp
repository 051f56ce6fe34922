#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

#include "desktop/base/system_error.h"
#include "desktop/base/windows_process.h"
#include "desktop/commands/update.h"
#include "desktop/packages/files.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

Error cannot_start(const fs::path& path, std::string_view system_text) {
  return io_error("cannot start", path, system_text);
}

}  // namespace

// The installer is held open for reading with no sharing for writing,
// renaming or deleting from its digest check until it has been started, so
// the file that runs is the file that was checked.
Result<void> run_app_installer(const fs::path& installer, std::string_view expected_sha256) {
  HANDLE held = CreateFileW(installer.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return std::unexpected(cannot_start(installer, shell::last_error_text()));
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{held};
  auto digest = files::sha256_file(installer);
  if (!digest) return std::unexpected(io_error("cannot start", installer, digest.error()));
  if (hex_string(*digest) != expected_sha256) {
    return std::unexpected(Error(ErrorCode::Checksum, "the installer was changed after its download"));
  }
  // Through the shell, so an installer that asks for elevation gets the
  // system's prompt; the arguments are fixed words, quoted all the same.
  const std::wstring parameters = shell::quote_argument(L"/P") + L" " + shell::quote_argument(L"/R");
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpFile = installer.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected(cannot_start(installer, shell::last_error_text()));
  return {};
}

}  // namespace velmora::commands
