// Feeds any bytes to the config.json load rules and to the settings request
// check, with the source list rules inside both: config.json lies on a drive
// that anyone can write with a computer. Whatever comes in, the settings that
// come out are valid, saving and reading them again changes nothing, and a
// request that passes the check holds only valid values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "device/core/json.h"
#include "device/core/text.h"
#include "device/plugin/settings.h"
#include "fuzz/check.h"

namespace {

using fuzz::check;

std::vector<vorn::Drive> drives() {
    std::vector<vorn::Drive> list(3);
    list[0].mount = "/media/az01-internal-sd";
    list[0].preferred = true;
    list[1].mount = "/media/az01-internal";
    list[1].system = true;
    list[1].problem = "MPC system storage";
    list[2].mount = "/media/stick";
    return list;
}

void checkSources(const std::vector<vorn::CatalogSource>& sources) {
    check(sources.size() <= vorn::kMaxSources);
    for (std::size_t k = 0; k < sources.size(); ++k) {
        const vorn::CatalogSource& s = sources[k];
        check(!s.name.empty() && s.name.size() <= 60 && vorn::trim(s.name) == s.name);
        check(vorn::toLower(s.name) != "olvo plugins" && s.name != "OLVOMPC community");
        check(s.type == "vorn" || s.type == "openmpc");
        check(vorn::startsWith(s.url, "https://") && s.url.size() <= 500);
        for (std::size_t j = 0; j < k; ++j) check(sources[j].name != s.name);
    }
    // What is written is read back the same.
    const std::vector<vorn::CatalogSource> again = vorn::parseSources(vorn::sourcesToJson(sources));
    check(again.size() == sources.size());
    for (std::size_t k = 0; k < again.size(); ++k) {
        check(again[k].name == sources[k].name && again[k].type == sources[k].type &&
              again[k].url == sources[k].url && again[k].enabled == sources[k].enabled);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<vorn::Drive> list = drives();

    const vorn::ConfigLoad load = vorn::readConfigText(text, list);
    checkSources(load.values.sources);
    check(load.values.slot >= 0 && load.values.slot < 100);
    check(load.values.target != "/media/az01-internal");
    const std::string saved = vorn::configText(load.values);
    const vorn::ConfigLoad reread = vorn::readConfigText(saved, list);
    check(!reread.mustSave());
    check(vorn::configText(reread.values) == saved);

    vorn::Json body;
    if (vorn::Json::parse(text, body)) {
        checkSources(vorn::parseSources(body));
        vorn::SettingsChange change;
        std::string error;
        if (vorn::planSettings(body, list, true, change, error)) {
            check(error.empty());
            if (change.hasSources) checkSources(change.sources);
            if (change.hasTarget) check(change.target == "/media/az01-internal-sd" || change.target == "/media/stick");
        } else {
            check(error == "sources must be a list" ||
                  error == "a source is invalid (name, type vorn/openmpc, https URL)" ||
                  error == "that drive cannot take plugins");
        }
    }
    return 0;
}
