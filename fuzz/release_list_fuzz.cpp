// Feeds any bytes to the signed release list three ways: as a list checked
// with fixed test keys, as a manifest that this target signs itself (so the
// checks behind the signature see arbitrary manifests too), and to the
// base64url decoder. The list arrives from the network or a cache file on a
// drive. A refused list must leave the list untouched; an accepted package
// must keep every rule of the maker's list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "device/core/json.h"
#include "device/core/name_rules.h"
#include "device/core/system_paths.h"
#include "device/core/text.h"
#include "device/core/version.h"
#include "device/packages/base64url.h"
#include "device/packages/catalog_model.h"
#include "device/packages/release_list.h"
#include "device/packages/tests/release_signer.h"
#include "fuzz/check.h"

namespace {

using fuzz::check;

const std::string kFolderUrl = "https://127.0.0.1/velmora/vydani";

void checkPackage(const vorn::CatalogPackage& p) {
    check(!p.id.empty() && !p.name.empty() && p.source == "Olvo Plugins" && p.author == p.manufacturer);
    check(vorn::makerPackageId(p.folder, "") && vorn::stripNameChars(p.folder) == p.folder);
    check(p.homepage.empty() && p.screenshot.empty() && p.tags.size() <= 12);
    check(!p.versions.empty());
    for (std::size_t i = 0; i < p.versions.size(); ++i) {
        const vorn::CatalogVersion& v = p.versions[i];
        if (i > 0) {
            check(vorn::compareVersions(p.versions[i - 1].version, v.version) >= 0);
            check(p.versions[i - 1].version != v.version);
        }
        check(vorn::split(v.version, '.').size() == 3);
        check(vorn::isSha256Hex(v.sha256) && v.size >= 1 && v.size <= 734003200u && v.localFile.empty());
        check(v.date.size() <= 10);
        const std::string name = "velmora-" + v.version + "-";
        check(vorn::startsWith(v.url, kFolderUrl + "/" + name) &&
              vorn::endsWith(v.url, v.beta ? "-beta.zip" : "-stable.zip"));
    }
}

void readList(std::string_view text) {
    std::vector<vorn::CatalogPackage> packages(1);
    packages[0].id = "earlier";
    std::string error = "older";
    const bool ok = vorn::parseReleases(text, releasetest::testKeys(), 0, kFolderUrl, packages, error);
    check(!packages.empty() && packages[0].id == "earlier");
    if (!ok) {
        check(packages.size() == 1 && error == "not a list of releases");
        return;
    }
    check(error == "older");
    for (std::size_t i = 1; i < packages.size(); ++i) checkPackage(packages[i]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refused entry logs a line; keep them out of /tmp.
    vorn::SystemPaths::setLogFolder("/dev/null/velmora");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Strict decoding leaves every byte string exactly one text.
    std::string bytes;
    if (vorn::decodeBase64Url(text, bytes)) check(releasetest::encodeBase64Url(bytes) == text);

    readList(text);

    // The same bytes as a signed manifest, under the platform it names.
    vorn::Json manifest;
    std::string platform = "mpc-arm64";
    if (vorn::Json::parse(text, manifest) && manifest.get("platform").isString())
        platform = manifest.get("platform").text();
    readList(releasetest::list({releasetest::entry(text, {.platform = platform})}));
    return 0;
}
