#include "desktop/github/elf_check.h"

namespace velmora::github::elf {

CheckReport check_built_plugin(const std::filesystem::path&, const nlohmann::json&) { return {}; }

}  // namespace velmora::github::elf
