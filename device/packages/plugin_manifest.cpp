/*
 * Turns what a plugin says about itself into a PluginManifest, and rewrites plugin-meta.xml as
 * plugin.json text. For a folder on a drive, findPluginJson loads the file, readPluginJson fills
 * the manifest, and mergeMpcPluginJson then adds what a companion file knows; that order matters,
 * because readPluginJson starts by resetting the manifest. The XML side scans the element into a
 * list of attributes, checks them and writes JSON, using a hand-written scan in place of an XML
 * parser. Nothing is kept between calls: results come back through the out parameters, and a
 * refused file gives false, in most cases with a text for the user.
 */
#include "device/packages/plugin_manifest.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "device/core/files.h"
#include "device/core/name_rules.h"
#include "device/core/paths.h"
#include "device/core/text.h"

namespace vorn {

namespace {

// A manifest number with its fraction dropped, held inside the 32-bit range:
// numbers from a file can be huge or infinite, and a bare cast of those is
// undefined.
std::int32_t wholeInt32(double value) {
    // NaN has to go first: both range comparisons below are false for it, so it would reach the
    // cast.
    if (std::isnan(value)) return 0;
    const double whole = std::trunc(value);
    if (whole <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (whole >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(whole);
}

// A missing key and a value of another type both give the fallback, so "numOutputs": "4" counts as
// absent. A fraction is cut, not rounded: 2.9 becomes 2.
std::int32_t numberOr(const Json& object, std::string_view key, std::int32_t fallback) {
    const Json* value = object.find(key);
    if (!value || !value->isNumber()) return fallback;
    return wholeInt32(value->number());
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The five named entities; anything else after "&" stays as written.
std::string decodeEntities(std::string_view value) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
    std::string out;
    out.reserve(value.size());
    // One pass, and decoded text is not looked at again: "&amp;lt;" becomes "&lt;" and not "<".
    for (std::size_t i = 0; i < value.size();) {
        bool decoded = false;
        if (value[i] == '&') {
            for (const auto& [entity, c] : kEntities) {
                if (value.substr(i, entity.size()) == entity) {
                    out.push_back(c);
                    i += entity.size();
                    decoded = true;
                    break;
                }
            }
        }
        if (!decoded) out.push_back(value[i++]);
    }
    return out;
}

// plugin-meta.xml's channel counts: 1 to 3 decimal digits, else missing.
bool readSmallCount(const std::string* text, int& out) {
    // On any failure `out` keeps its value, which lets the caller preset its default. Three digits
    // hold the result to 999, so the sum cannot overflow.
    if (!text || text->empty() || text->size() > 3) return false;
    int value = 0;
    for (const char c : *text) {
        if (!isDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// The folder is named from the manufacturer and the name. A control byte
// there would end up in a path, where a NUL cuts it short of the checked
// name and a line feed splits what is shown and logged of it.
bool namesFitAFolder(std::string_view manufacturer, std::string_view name, std::string& error) {
    if (!hasAsciiControls(manufacturer) && !hasAsciiControls(name)) return true;
    error = kFolderCharactersRefused;
    return false;
}

}  // namespace

std::string PluginManifest::folderName() const { return pluginFolderName(manufacturer, name); }

// `file` counts only when neither CPU-specific field is given. With just file32 set, an arm64
// device gets an empty path and not the 32-bit library.
std::string PluginManifest::libraryPath(CpuKind kind) const {
    if (file32.empty() && file64.empty()) return file;
    return kind == kCpuArm64 ? file64 : file32;
}

// Accepts a whole JSON number, a four-character code, or decimal or 0x text, all within 32 bits.
// `uid` is written only on success.
bool parseUid(const Json& value, std::uint32_t& uid) {
    if (value.isNumber()) {
        const double n = value.number();
        // Written as a negated range so that NaN, which fails every comparison, is refused too.
        // The trunc test turns away fractions such as 1.5.
        if (!(n >= 0.0 && n <= 4294967295.0) || std::trunc(n) != n) return false;
        uid = static_cast<std::uint32_t>(n);
        return true;
    }
    if (!value.isString()) return false;
    const std::string& text = value.text();
    // At least one character must follow the prefix. The test comes before the four-character rule
    // so that "0x1f" is read as hexadecimal 31 and not as a code.
    const bool hexPrefix = text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (text.size() == 4 && !hexPrefix) {
        bool allDigits = true;
        for (const char c : text) allDigits = allDigits && isDigit(c);
        // Four digits are a decimal number: "1234" is 1234, while "abcd" is the code 0x61626364.
        if (!allDigits) {
            // A four-character code, first character in the highest byte.
            std::uint32_t code = 0;
            // The cast to unsigned char keeps a byte above 0x7F from being sign-extended over the
            // characters already shifted in.
            for (const char c : text) code = (code << 8) | static_cast<unsigned char>(c);
            uid = code;
            return true;
        }
    }
    // Ten characters fit the largest value in both forms, "4294967295" and "0xFFFFFFFF".
    if (text.empty() || text.size() > 10) return false;
    // strtoull needs a terminated text; an embedded NUL then stops it short
    // of the end, which makes the text invalid.
    const std::string digits = hexPrefix ? text.substr(2) : text;
    // strtoull sets errno on overflow but never clears it, so a value left by an earlier call
    // would look like a failure.
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(digits.c_str(), &end, hexPrefix ? 16 : 10);
    if (errno != 0 || end != digits.c_str() + digits.size() || end == digits.c_str()) return false;
    // This also refuses negative text: strtoull takes "-1" and returns it wrapped to the top of
    // the unsigned range.
    if (parsed > 0xFFFFFFFFull) return false;
    uid = static_cast<std::uint32_t>(parsed);
    return true;
}

// Appends to `out` without clearing it, so the lists of plugin.json and its companion add up.
// Entries that are not strings or not safe relative paths are dropped without failing the
// manifest.
void readUserDataList(const Json& value, std::vector<std::string>& out) {
    if (!value.isArray()) return;
    for (const Json& item : value.items()) {
        if (item.isString() && isSafeRelativePath(item.text())) out.push_back(item.text());
    }
}

// The manifest is reset first and filled step by step, so after a failure it may be partly filled.
// Only bad JSON, a missing name or manufacturer, or control characters in them refuse the file;
// other fields fall back or stay empty.
bool readPluginJson(std::string_view text, PluginManifest& manifest, std::string& error) {
    manifest = PluginManifest();
    Json root;
    std::string parseError;
    if (!Json::parse(text, root, &parseError)) {
        error = "plugin.json is not valid JSON: " + parseError;
        return false;
    }
    if (!root.isObject()) {
        error = "plugin.json is not a JSON object";
        return false;
    }
    manifest.name = trim(root.getString("name", ""));
    manifest.manufacturer = trim(root.getString("manufacturer", ""));
    // Checked after trimming, so a name of nothing but blanks counts as missing.
    if (manifest.name.empty()) {
        error = "plugin.json has no name";
        return false;
    }
    if (manifest.manufacturer.empty()) {
        error = "plugin.json has no manufacturer";
        return false;
    }
    if (!namesFitAFolder(manifest.manufacturer, manifest.name, error)) return false;
    manifest.version = root.get("version").toText();
    manifest.category = root.getString("category", "");
    manifest.description = root.getString("description", "");
    const Json& kind = root.get("kind");
    manifest.kind = kind.isString() ? toLower(kind.text()) : "instrument";
    const Json& isInstrument = root.get("isInstrument");
    // A boolean isInstrument wins over "kind": with "kind": "effect" and "isInstrument": true the
    // result is "instrument".
    if (isInstrument.isBool()) manifest.kind = isInstrument.flag() ? "instrument" : "effect";
    if (const Json* uid = root.find("uid")) {
        manifest.uidText = uid->toText();
        manifest.uidValid = parseUid(*uid, manifest.uid);
        // An invalid uid does not refuse the plugin. Its text stays in uidText, and uidValid tells
        // a real uid of 0 from none.
        if (!manifest.uidValid) manifest.uid = 0;
    }
    manifest.file = root.getString("file", "");
    manifest.file32 = root.getString("file32", "");
    manifest.file64 = root.getString("file64", "");
    manifest.numInputs = numberOr(root, "numInputs", 0);
    manifest.numOutputs = numberOr(root, "numOutputs", 2);
    manifest.id = root.getString("id", "");
    readUserDataList(root.get("userData"), manifest.userData);
    return true;
}

// The companion can only add: its id is taken when plugin.json gave none, and its "user_data"
// entries go after those already listed. If it does not parse, the manifest stays as it was.
void mergeMpcPluginJson(std::string_view text, PluginManifest& manifest) {
    Json root;
    if (!Json::parse(text, root) || !root.isObject()) return;
    if (manifest.id.empty()) manifest.id = root.getString("id", "");
    readUserDataList(root.get("user_data"), manifest.userData);
}

bool findPluginJson(const std::string& folder, PluginManifest& manifest, std::string& error) {
    manifest = PluginManifest();
    std::string text;
    if (!readFile(joinPath(folder, "plugin.json"), text, kPluginJsonLimit)) {
        error = "no plugin.json";
        return false;
    }
    if (!readPluginJson(text, manifest, error)) return false;
    std::string companion;
    if (readFile(joinPath(folder, "mpc-plugin.json"), companion, kPluginJsonLimit)) {
        mergeMpcPluginJson(companion, manifest);
    }
    return true;
}

// Collects the attributes of the first matching element in file order. False also when it has no
// attributes, is malformed or has more than 64; the list may then be partly filled.
bool readPluginElement(std::string_view xml, XmlAttributes& attributes) {
    attributes.clear();
    static constexpr std::string_view kTag = "<PLUGIN";
    const std::size_t tag = xml.find(kTag);
    if (tag == std::string_view::npos) return false;
    std::size_t pos = tag + kTag.size();
    for (;;) {
        while (pos < xml.size() && isXmlBlank(xml[pos])) ++pos;
        if (pos >= xml.size() || xml[pos] == '/' || xml[pos] == '>') return !attributes.empty();
        const std::size_t equals = xml.find('=', pos);
        if (equals == std::string_view::npos) return false;
        std::string name = trim(xml.substr(pos, equals - pos));
        if (name.empty()) return false;
        // The quote must follow "=" directly, while blanks before "=" are trimmed off the name.
        // The value runs to the next quote of the same kind, so a ">" or the other quote inside it
        // does no harm.
        const std::size_t open = equals + 1;
        if (open >= xml.size() || (xml[open] != '"' && xml[open] != '\'')) return false;
        const std::size_t close = xml.find(xml[open], open + 1);
        if (close == std::string_view::npos) return false;
        attributes.emplace_back(std::move(name), decodeEntities(xml.substr(open + 1, close - open - 1)));
        if (attributes.size() > 64) return false;
        pos = close + 1;
    }
}

// With a repeated attribute the first one wins. The pointer is into `attributes` and lasts only
// while that list is unchanged.
const std::string* findAttribute(const XmlAttributes& attributes, std::string_view name) {
    for (const auto& [key, value] : attributes) {
        if (key == name) return &value;
    }
    return nullptr;
}

// `pluginJson` is written only after every check has passed; a failure leaves it alone and sets
// `error`.
bool convertPluginMeta(std::string_view xml, std::string_view folder, CpuKind kind, std::string_view version,
                       std::string& pluginJson, std::string& error) {
    XmlAttributes attributes;
    if (!readPluginElement(xml, attributes)) {
        error = "plugin-meta.xml has no <PLUGIN/> element";
        return false;
    }
    const auto attribute = [&](std::string_view key) {
        const std::string* value = findAttribute(attributes, key);
        return value ? *value : std::string();
    };
    const std::string name = trim(attribute("name"));
    const std::string manufacturer = trim(attribute("manufacturer"));
    const std::string uid = trim(attribute("uid"));
    const std::string file = attribute("file");
    if (name.empty() || manufacturer.empty()) {
        error = "plugin-meta.xml has no name or manufacturer";
        return false;
    }
    if (!namesFitAFolder(manufacturer, name, error)) return false;
    // Eight hexadecimal digits are exactly 32 bits, so a uid that passes here fits the range
    // parseUid accepts.
    if (uid.empty() || uid.size() > 8) {
        error = "plugin-meta.xml has no valid uid";
        return false;
    }
    for (const char c : uid) {
        if (!isHexDigit(c)) {
            error = "plugin-meta.xml uid is not hexadecimal";
            return false;
        }
    }
    // The library must lie under the plugin's own folder. For folder "A - VST - Pad",
    // "%payload-path%/A - VST - Pad/pad.so" gives "pad.so"; any other start is refused.
    const std::string prefix = "%payload-path%/" + std::string(folder) + "/";
    if (!startsWith(file, prefix)) {
        error = "plugin-meta.xml points outside its folder";
        return false;
    }
    const std::string library = file.substr(prefix.size());
    if (!isSafeRelativePath(library)) {
        error = "plugin-meta.xml library path is unsafe";
        return false;
    }
    Json out(Json::Kind::Object);
    out.set("name", name);
    out.set("manufacturer", manufacturer);
    // The prefix makes parseUid read the digits as hexadecimal. Without it "1234" would be taken
    // as decimal and "abcd" as a four-character code.
    out.set("uid", "0x" + toLower(uid));
    out.set("format", "vst2");
    const std::string* isInstrument = findAttribute(attributes, "isInstrument");
    // Only the exact value "0" makes an effect; a missing attribute means an instrument, the same
    // default readPluginJson uses.
    out.set("kind", isInstrument && *isInstrument == "0" ? "effect" : "instrument");
    if (!version.empty()) out.set("version", version);
    const std::string category = attribute("category");
    if (!category.empty()) out.set("category", category);
    // These defaults match those of readPluginJson and survive when readSmallCount finds no usable
    // count.
    int inputs = 0;
    int outputs = 2;
    readSmallCount(findAttribute(attributes, "numInputs"), inputs);
    readSmallCount(findAttribute(attributes, "numOutputs"), outputs);
    out.set("numInputs", inputs);
    out.set("numOutputs", outputs);
    out.set(buildFolderName(kind), library);
    out.set("generatedBy", "Velmora from plugin-meta.xml");
    pluginJson = out.dump(true);
    pluginJson.push_back('\n');
    return true;
}

bool readUiVersion(std::string_view xml, std::string& version) {
    static constexpr std::string_view kOpen = "<uiversion>";
    static constexpr std::string_view kClose = "</uiversion>";
    const std::size_t open = xml.find(kOpen);
    const std::size_t close = xml.find(kClose);
    // The closing tag must come after the whole opening tag; otherwise the unsigned length below
    // would wrap.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + kOpen.size()) {
        return false;
    }
    version = trim(xml.substr(open + kOpen.size(), close - open - kOpen.size()));
    return !version.empty();
}

}  // namespace vorn
