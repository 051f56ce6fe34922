// Handmade catalogs in the maker's format for the plugin's tests: one version
// per package with one file for arm64. Each test fills in its own offers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "device/core/json.h"

namespace plugintest {

struct CatalogOffer {
    // Members without a value of their own start empty ({} keeps designated
    // initializers free of missing-initializer warnings).
    std::string id{};
    std::string name{};
    std::string manufacturer = "Test Maker";
    std::string kind{};  // left out of the package when empty
    std::string folder{};
    std::string version = "1.0.0";
    std::string channel = "stable";
    std::string url{};
    std::string sha256 = std::string(64, 'a');
    std::uint64_t size = 0;
};

inline vorn::Json offerJson(const CatalogOffer& offer) {
    using vorn::Json;
    Json asset(Json::Kind::Object);
    asset.set("url", offer.url);
    asset.set("sha256", offer.sha256);
    asset.set("size", static_cast<std::int64_t>(offer.size));
    Json assets(Json::Kind::Object);
    assets.set("arm64", std::move(asset));
    Json version(Json::Kind::Object);
    version.set("version", offer.version);
    version.set("channel", offer.channel);
    version.set("assets", std::move(assets));
    Json versions(Json::Kind::Array);
    versions.push(std::move(version));
    Json package(Json::Kind::Object);
    package.set("id", offer.id);
    package.set("name", offer.name);
    package.set("manufacturer", offer.manufacturer);
    if (!offer.kind.empty()) package.set("kind", offer.kind);
    package.set("folder", offer.folder);
    package.set("versions", std::move(versions));
    return package;
}

inline std::string catalogText(const std::vector<CatalogOffer>& offers) {
    vorn::Json list(vorn::Json::Kind::Array);
    for (const CatalogOffer& offer : offers) list.push(offerJson(offer));
    vorn::Json root(vorn::Json::Kind::Object);
    root.set("schema", 1);
    root.set("packages", std::move(list));
    return root.dump(true);
}

}  // namespace plugintest
