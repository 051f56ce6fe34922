/*
 * Answers with an empty ProjectCopy: no lines, no warnings, zero files, has_tui false.
 */
#include "desktop/github/assemble.h"

namespace velmora::github::build {

Result<ProjectCopy> copy_project_files(const std::filesystem::path&, std::string_view, const std::filesystem::path&) {
  return ProjectCopy{};
}

}  // namespace velmora::github::build
