// The one package list the app shows and installs from: every enabled
// catalog source (fetched, or its last good copy), the selected drive's local
// catalog, the maker's own list, with installed versions marked. The cache
// state file catalog/state.json records the last fetch and what failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"
#include "desktop/catalog/catalog_context.h"
#include "desktop/catalog/catalog_model.h"
#include "desktop/catalog/sources.h"

namespace velmora::catalog::client {

struct SourceError {
  std::string source;
  std::string message;
  std::string code;  // download, failed, not_loaded, invalid, unreadable
  nlohmann::json params = nlohmann::json::object();
  bool operator==(const SourceError&) const = default;
};

struct CacheState {
  std::uint64_t gen = 0;
  std::string time;  // RFC 3339, UTC
  std::uint64_t fetchedAt = 0;
  std::vector<std::string> urls;
  std::vector<SourceError> errors;
  bool operator==(const CacheState&) const = default;
};

enum class RefreshMode : std::uint8_t { CacheOnly = 0, CacheIfFresh = 1, Fetch = 2 };

struct CatalogView {
  std::string time;
  std::vector<SourceError> errors;
  std::vector<CatalogPackage> packages;
  std::uint64_t gen = 0;
};

// The selected drive: its root and the name it is listed with.
struct DriveRef {
  std::filesystem::path root;
  std::string name;
};

// catalog/<16 hex digits of the address's SHA-256>.json.
std::filesystem::path catalog_cache_path(const CatalogContext& context, std::string_view address);

// The state as stored; a defect anywhere gives the empty state.
CacheState parse_cache_state(std::string_view text);
CacheState load_cache_state(const CatalogContext& context);
// Two-blank indent; keys gen, time, fetchedAt, urls, errors.
std::string cache_state_text(const CacheState& state);

Result<CatalogView> refresh_catalogs(CatalogContext& context, std::span<const CatalogSource> sources,
                                     RefreshMode mode, const std::optional<DriveRef>& drive);

// {source, message, code[, params]}.
nlohmann::ordered_json source_error_json(const SourceError& error);

namespace testing {
// Seconds since 1970 for the refresh in place of the system clock; an
// empty function puts the system clock back.
void set_clock(std::function<std::int64_t()> clock);
}  // namespace testing

}  // namespace velmora::catalog::client
