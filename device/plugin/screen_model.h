// The records the MPC screen is drawn from: the seven status texts, and the
// list rows built from the catalog and the installed plugins (the rows, the
// details page and the List pad gesture themselves are pure and live in
// device/core).
#pragma once

#include <string>
#include <vector>

#include "device/core/screen_rows.h"
#include "device/packages/catalog_model.h"
#include "device/packages/install_records.h"

namespace vorn {

struct ScreenStatus {
    std::string status;
    std::string progress;
    std::string web;
    std::string pin;
    std::string updates;
    std::string installed;
    std::string target;
};

// One row per package, with its installed copy, sorted for the list.
std::vector<ScreenRow> buildScreenRows(const std::vector<CatalogPackage>& packages,
                                       const std::vector<InstalledPlugin>& installed, bool includeBeta,
                                       const std::string& ownFolder);

}  // namespace vorn
