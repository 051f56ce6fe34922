// Where the program keeps its files: the per-user XDG folders of the app
// (see shell::folders_for in app.h) and the resources shipped beside the
// executable.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velmora::shell {

// resources/ in the folder of the running executable, or why that folder is
// not known.
std::expected<std::filesystem::path, std::string> resource_folder();

}  // namespace velmora::shell
