// One accepted entry of the maker's signed release list.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "desktop/catalog/catalog_model.h"

namespace velmora::releases {

struct ReleaseEntry {
  std::string platform;  // "windows-x86_64", "mpc-velmora", ...
  std::string version;
  catalog::PackageFile file;  // address composed from the release folder
  std::string released_at;    // at most its first 10 characters
  std::string notes;          // the English notes
  nlohmann::json about;       // a device build's package facts; null when absent
  bool beta = false;

  bool operator==(const ReleaseEntry&) const = default;
};

}  // namespace velmora::releases
