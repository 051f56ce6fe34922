#include "device/packages/install_from_catalog.h"

#include <limits>
#include <utility>

namespace vorn {

std::int32_t downloadPercent(std::uint64_t done, std::uint64_t expected) {
    if (expected == 0) return -1;
    const std::uint64_t percent = done * 100 / expected;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(percent < kMax ? percent : kMax);
}

std::uint64_t downloadByteLimit(std::uint64_t size) {
    if (size == 0) return kMaxPackageBytes;
    return size > std::numeric_limits<std::uint64_t>::max() - 1024 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : size + 1024;
}

DownloadProgress downloadProgressCallback(StatusPublisher publish, std::string label) {
    return [publish = std::move(publish), text = "Downloading " + label](std::uint64_t done, std::uint64_t expected) {
        publish(text, downloadPercent(done, expected));
    };
}

std::function<void(const std::string&)> installStatusCallback(StatusPublisher publish) {
    return [publish = std::move(publish)](const std::string& text) { publish(text, -1); };
}

std::function<void(const std::string&)> uploadStatusCallback(StatusPublisher publish) {
    return installStatusCallback(std::move(publish));
}

bool installFromCatalog(const CatalogPackage& package, const CatalogVersion& version, const Drive&,
                        const CatalogInstallContext& context) {
    context.record(false, package.name + " " + version.version + ": not built yet");
    return false;
}

}  // namespace vorn
