// Feeds any bytes to a catalog reader (CATALOG_FORMAT 1: the maker's format,
// with and without a local base folder; 2: Open MPC) for both CPU kinds.
// Catalogs come from any address a user configures. A refused read must
// leave the list and give one of the reader's texts; a good one must append
// only packages that keep every rule of a loaded list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "device/core/device_info.h"
#include "device/packages/catalog_model.h"
#include "device/packages/catalog_openmpc.h"
#include "device/packages/catalog_vorn.h"
#include "device/packages/tests/catalog_invariants.h"
#include "fuzz/check.h"

namespace {

using fuzz::check;

const std::string kSource = "fuzz";
const std::string kEarlier = "earlier";

template <typename Read>
void readOnce(std::string_view baseFolder, std::string_view notCatalog, Read read) {
    std::vector<vorn::CatalogPackage> list(1);
    list[0].id = kEarlier;
    std::string error = "older";
    const bool ok = read(list, error);
    check(!list.empty() && list[0].id == kEarlier);
    if (!ok) {
        check(list.size() == 1);
        check(error == notCatalog || error.rfind("catalog is not valid JSON: ", 0) == 0);
        return;
    }
    check(error == "older");
    for (std::size_t i = 1; i < list.size(); ++i)
        check(vorn::testing::brokenRule(list[i], kSource, baseFolder).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const vorn::CpuKind cpu : {vorn::kCpuArm32, vorn::kCpuArm64}) {
#if CATALOG_FORMAT == 1
        for (const std::string_view base : {std::string_view(), std::string_view("/media/X/.velmora/catalog")}) {
            readOnce(base, "not a Velmora catalog (schema 1)", [&](auto& list, std::string& error) {
                return vorn::parseVornCatalog(text, kSource, cpu, list, error, base);
            });
        }
#elif CATALOG_FORMAT == 2
        readOnce("", "not an Open MPC catalog", [&](auto& list, std::string& error) {
            const std::size_t before = list.size();
            const bool ok = vorn::parseOpenMpcCatalog(text, kSource, cpu, list, error);
            for (std::size_t i = before; ok && i < list.size(); ++i) {
                check(list[i].kind == "effect" || list[i].kind == "instrument");
                for (const vorn::CatalogVersion& v : list[i].versions) check(v.localFile.empty());
            }
            return ok;
        });
#else
#error "CATALOG_FORMAT must be 1 or 2"
#endif
    }
    return 0;
}
