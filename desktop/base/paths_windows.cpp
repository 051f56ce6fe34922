/*
 * Works out the per-user folders and the resource folder on Windows. folders_for() passes
 * system_known_folder() to folders_from() as its lookup, and that function prefers a test run's
 * folder to the system's. The reason for a failed lookup is dropped there and shows only as an
 * empty path.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <fmt/format.h>

#include "desktop/base/paths.h"
#include "desktop/base/system_error.h"
#include "desktop/base/test_hooks.h"
#include "desktop/base/utf16.h"

namespace velmora::shell {
namespace {

std::string hresult_text(HRESULT result) { return windows_error_text(static_cast<unsigned long>(result)); }

// A test run's own folder in place of the system's.
std::optional<std::wstring> test_folder(KnownFolder folder) {
  auto value = test_hook(folder == KnownFolder::LocalAppData ? "VELMORA_TEST_LOCAL_APPDATA" : "VELMORA_TEST_ROAMING_APPDATA");
  // An empty value counts as not set, so the system's folder is used.
  if (!value || value->empty()) return std::nullopt;
  return wide(*value);
}

}  // namespace

std::expected<std::wstring, std::string> system_known_folder(KnownFolder folder) {
  if (auto given = test_folder(folder)) return *given;
  const KNOWNFOLDERID& id = folder == KnownFolder::LocalAppData ? FOLDERID_LocalAppData : FOLDERID_RoamingAppData;
  PWSTR path = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(result)) {
    // The shell call wants its buffer freed after a failure too; CoTaskMemFree accepts null.
    CoTaskMemFree(path);
    return std::unexpected(hresult_text(result));
  }
  std::wstring out(path);
  CoTaskMemFree(path);
  return out;
}

Folders folders_from(std::string_view app_id, const KnownFolderLookup& lookup) {
  Folders f;
  const std::filesystem::path id = utf8_path(app_id);
  // Data and log both hang on this lookup and stay empty together, while config depends on the
  // roaming one alone.
  if (auto local = lookup(KnownFolder::LocalAppData)) {
    f.data = std::filesystem::path(*local) / id;
    f.log = f.data / L"logs";
  }
  if (auto roaming = lookup(KnownFolder::RoamingAppData)) f.config = std::filesystem::path(*roaming) / id;
  return f;
}

Folders folders_for(std::string_view app_id) { return folders_from(app_id, system_known_folder); }

std::expected<std::filesystem::path, std::string> resource_folder() {
  // The path may be longer than MAX_PATH; the buffer grows until it fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(last_error_text());
    // A path that doesn't fit is cut and returns the full buffer size, so only a smaller n is a
    // whole path, counted without its terminator.
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    // Doubling from 260 goes 520, 1040 and so on to 33280, the last size tried before giving up.
    if (buffer.size() >= 32768) return std::unexpected("the program's path is too long");
    buffer.resize(buffer.size() * 2);
  }
  return std::filesystem::path(buffer).parent_path() / L"resources";
}

}  // namespace velmora::shell
