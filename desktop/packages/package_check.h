// Whether a package zip can be used, and what it holds: in cable mode the
// strict layout check of an install onto a drive, in upload mode the more
// lenient check of a package sent to the device over the network.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/base/error.h"
#include "desktop/packages/codes.h"
#include "desktop/packages/zip.h"

namespace velmora::package::check {

Result<PackageInspection> check_package(const std::filesystem::path& path, bool upload);
Result<PackageInspection> check_open_zip(OpenZip zip, bool upload);

// The attributes of the first <PLUGIN element of a plugin-meta.xml text,
// entities decoded; none when it is missing, malformed or has no (or more
// than 64) attributes.
std::optional<std::vector<std::pair<std::string, std::string>>> plugin_element_attributes(std::string_view text);

}  // namespace velmora::package::check
