// Where the program keeps its files: the per-user folders of the app (see
// shell::folders_for in app.h) and the resources shipped beside the
// executable.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/base/app.h"

namespace velmora::shell {

// resources/ in the folder of the running executable, or why that folder is
// not known.
std::expected<std::filesystem::path, std::string> resource_folder();

#ifdef _WIN32
// The two per-user folders the app uses on Windows.
enum class KnownFolder { RoamingAppData, LocalAppData };
// A folder's path as the system gives it (UTF-16), or why it gave none.
using KnownFolderLookup = std::function<std::expected<std::wstring, std::string>(KnownFolder)>;

// SHGetKnownFolderPath for the folder.
std::expected<std::wstring, std::string> system_known_folder(KnownFolder folder);

// The app's folders from a lookup: data (local app data\<app id>), config
// (roaming app data\<app id>) and log (data\logs). A folder the lookup
// cannot give stays empty, which the set-up step refuses. Test runs may
// name either one through VELMORA_TEST_LOCAL_APPDATA and
// VELMORA_TEST_ROAMING_APPDATA.
Folders folders_from(std::string_view app_id, const KnownFolderLookup& lookup);
#endif

}  // namespace velmora::shell
