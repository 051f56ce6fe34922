#include "desktop/github/package_zip.h"

namespace velmora::github::build {

std::string package_name(const PluginFacts&) { return {}; }

Result<std::uint64_t> write_package_zip(const std::filesystem::path&, std::string_view, const PluginFacts&,
                                        const std::filesystem::path&, const std::filesystem::path&) {
  return std::unexpected(Error(ErrorCode::Io, "not written yet"));
}

}  // namespace velmora::github::build
