// Where the program keeps its files: the per-user XDG folders of the app
// (see shell::folders_for in app.h) and the resources shipped beside the
// executable.
#pragma once

#include <filesystem>

namespace velmora::shell {

// resources/ in the folder of the running executable.
std::filesystem::path resource_folder();

}  // namespace velmora::shell
