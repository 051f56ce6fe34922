// The rules of config.json and the catalog sources, on values only: what a
// file's text means, what the file is written as, and whether a settings
// request may be applied.
#include "device/plugin/settings.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "device/core/random.h"
#include "device/core/system_paths.h"
#include "device/core/text.h"

namespace vorn {

namespace {

constexpr std::size_t kMaxNameBytes = 60;
constexpr std::size_t kMaxUrlBytes = 500;

bool acceptableSource(const CatalogSource& source) {
    if (source.name.empty() || source.name.size() > kMaxNameBytes) return false;
    // The maker's release list is reported under this name.
    if (toLower(source.name) == toLower("Olvo Plugins")) return false;
    if (source.name == "OLVOMPC community") return false;
    if (source.type != "vorn" && source.type != "openmpc") return false;
    if (!startsWith(source.url, "https://") || source.url.size() > kMaxUrlBytes) return false;
    return true;
}

}  // namespace

std::vector<CatalogSource> parseSources(const Json& value) {
    std::vector<CatalogSource> out;
    for (const Json& item : value.items()) {
        if (out.size() >= kMaxSources) break;
        CatalogSource source;
        source.name = trim(item.getString("name", ""));
        const Json& type = item.get("type");
        source.type = type.isString() ? type.text() : "";
        source.url = trim(item.getString("url", ""));
        source.enabled = item.getBool("enabled", true);
        if (!acceptableSource(source)) continue;
        bool repeated = false;
        for (const CatalogSource& accepted : out) repeated = repeated || accepted.name == source.name;
        if (!repeated) out.push_back(std::move(source));
    }
    return out;
}

Json sourcesToJson(const std::vector<CatalogSource>& sources) {
    Json array(Json::Kind::Array);
    for (const CatalogSource& source : sources) {
        Json object(Json::Kind::Object);
        object.set("name", source.name);
        object.set("type", source.type);
        object.set("url", source.url);
        object.set("enabled", source.enabled);
        array.push(std::move(object));
    }
    return array;
}

bool isOldDefaultSources(const std::vector<CatalogSource>& sources) {
    return sources.size() == 1 && sources[0].name == "Open MPC community" && sources[0].type == "openmpc" &&
           sources[0].url == kOpenMpcCatalogUrl && sources[0].enabled;
}

std::vector<CatalogSource> defaultSources() {
    const std::string text = "[{\"name\": \"Open MPC\", \"type\": \"openmpc\", \"url\": \"" +
                             jsonEscape(kOpenMpcCatalogUrl) + "\", \"enabled\": false}]";
    Json parsed;
    Json::parse(text, parsed);
    return parseSources(parsed);
}

std::int32_t drawSlot() {
    const std::string hex = randomHex(4);
    return static_cast<std::int32_t>(std::strtoul(hex.c_str(), nullptr, 16) % 100u);
}

ConfigLoad readConfigText(std::string_view text, const std::vector<Drive>& drives) {
    ConfigLoad load;
    ConfigValues& values = load.values;
    Json config;
    if (!Json::parse(text, config)) config = Json();  // a broken file counts as empty

    bool useDefault = true;
    const Json* stored = config.isObject() ? config.find("sources") : nullptr;
    if (stored != nullptr && stored->isArray()) {
        values.sources = parseSources(*stored);
        if (isOldDefaultSources(values.sources)) {
            load.oldDefaultReplaced = true;
        } else {
            useDefault = false;
        }
    }
    if (useDefault) values.sources = defaultSources();

    values.target = config.getString("target", "");
    values.beta = config.getBool("beta", false);
    values.web = config.getBool("web", true);

    const Json& slot = config.get("slot");
    const double x = slot.number();
    if (slot.isNumber() && x >= 0.0 && x < 100.0 && std::floor(x) == x) {
        values.slot = static_cast<std::int32_t>(x);
    } else {
        values.slot = drawSlot();
        load.slotDrawn = true;
    }

    // Nothing is ever installed onto the MPC's system storage.
    const Drive* targetDrive = findDrive(drives, values.target);
    if (targetDrive != nullptr && targetDrive->system) {
        values.target.clear();
        load.targetWasSystem = true;
    }
    return load;
}

std::string configText(const ConfigValues& values) {
    Json object(Json::Kind::Object);
    object.set("sources", sourcesToJson(values.sources));
    object.set("target", values.target);
    object.set("beta", values.beta);
    object.set("web", values.web);
    object.set("slot", values.slot);
    return object.dump(true);
}

std::string stateFolderFor(const std::vector<Drive>& drives) {
    const Drive* chosen = pickDefaultDrive(drives);
    return chosen != nullptr ? chosen->stateFolder() : SystemPaths::logFolder();
}

bool planSettings(const Json& body, const std::vector<Drive>& drives, bool currentWeb, SettingsChange& change,
                  std::string& error) {
    change = SettingsChange{};
    if (const Json* sources = body.find("sources")) {
        if (!sources->isArray()) {
            error = "sources must be a list";
            return false;
        }
        change.sources = parseSources(*sources);
        if (change.sources.size() < sources->items().size()) {
            error = "a source is invalid (name, type vorn/openmpc, https URL)";
            return false;
        }
        change.hasSources = true;
    }
    if (const Json* target = body.find("target")) {
        const std::string mount = target->isString() ? target->text() : "";
        const Drive* drive = findDrive(drives, mount);
        if (drive == nullptr || !drive->problem.empty()) {
            error = "that drive cannot take plugins";
            return false;
        }
        change.hasTarget = true;
        change.target = drive->mount;
    }
    if (const Json* beta = body.find("beta")) {
        change.hasBeta = true;
        change.betaIsBool = beta->isBool();
        change.beta = beta->flag();
    }
    if (const Json* web = body.find("web")) {
        change.hasWeb = true;
        change.web = web->isBool() ? web->flag() : currentWeb;
    }
    return true;
}

}  // namespace vorn
