// config.json: the catalog sources, the install target, the beta channel,
// Web Access and the rollout slot. The rules that read the file and check a
// settings request work on values only, so they run without a Manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/core/json.h"
#include "device/packages/drives.h"

namespace vorn {

struct CatalogSource {
    std::string name;
    std::string type;  // "vorn" or "openmpc"
    std::string url;
    bool enabled = true;
};

inline constexpr std::size_t kMaxSources = 10;
inline constexpr std::size_t kConfigLimit = 1048576;
// The community catalog: the built-in default source (switched off) and the
// old default list both name it.
inline constexpr std::string_view kOpenMpcCatalogUrl = "https://openmpc.github.io/catalog.json";

// The array's valid sources in order, at most 10; anything else gives none.
std::vector<CatalogSource> parseSources(const Json& value);
Json sourcesToJson(const std::vector<CatalogSource>& sources);
bool isOldDefaultSources(const std::vector<CatalogSource>& sources);
// "Open MPC", switched off.
std::vector<CatalogSource> defaultSources();

// The values config.json holds.
struct ConfigValues {
    std::vector<CatalogSource> sources;
    std::string target;
    bool beta = false;
    bool web = true;
    std::int32_t slot = 0;
};

// What reading config.json decided, besides the values.
struct ConfigLoad {
    ConfigValues values;
    bool oldDefaultReplaced = false;
    bool slotDrawn = false;
    bool targetWasSystem = false;  // the target named the MPC system storage and was cleared

    bool mustSave() const { return oldDefaultReplaced || slotDrawn || targetWasSystem; }
};

// The load rules over the file's text (empty when it could not be read) and
// the drives present now. A broken file gives the defaults.
ConfigLoad readConfigText(std::string_view text, const std::vector<Drive>& drives);
// A fresh rollout slot 0..99.
std::int32_t drawSlot();
// The pretty config.json text of the values.
std::string configText(const ConfigValues& values);

// The state folder: ".velmora" on the default drive, or the log folder
// (/tmp/velmora) when no drive qualifies.
std::string stateFolderFor(const std::vector<Drive>& drives);

// A checked settings request: every present key is valid, so applying it
// cannot fail half-way.
struct SettingsChange {
    bool hasSources = false;
    std::vector<CatalogSource> sources;
    bool hasTarget = false;
    std::string target;
    bool hasBeta = false;
    bool betaIsBool = false;
    bool beta = false;
    bool hasWeb = false;
    bool web = false;
};

// Checks the request body against the drives; false with the refusal text.
bool planSettings(const Json& body, const std::vector<Drive>& drives, bool currentWeb, SettingsChange& change,
                  std::string& error);

}  // namespace vorn
