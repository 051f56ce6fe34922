/*
 * Turns the JSON of plugin packages into a PluginManifest, and JSON scalars and reader faults into
 * short text. Package text goes through parse_json, where exceptions of the JSON library become a
 * missing value and a message; members of an unexpected type then leave the manifest's defaults in
 * place. plugin.json comes first and must supply a name and a manufacturer, while mpc-plugin.json
 * is merged afterwards and may be absent or broken.
 */
#include "desktop/packages/manifest.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "desktop/packages/codes.h"
#include "desktop/packages/files.h"
#include "desktop/packages/path_rules.h"
#include "desktop/packages/text.h"

namespace velmora {
namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// At most `limit` bytes, cut at a character boundary; bytes that are not
// UTF-8 become '?'.
std::string clean_excerpt(std::string_view text, std::size_t limit) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    // Tries one to four bytes until they form valid UTF-8. A failed try costs one '?' and moves on
    // by a single byte, so a good character right after a bad byte is still found: FF 41 gives
    // "?A".
    std::size_t length = 1;
    while (length <= 4 && at + length <= text.size() && !is_valid_utf8(text.substr(at, length))) ++length;
    if (length > 4 || at + length > text.size()) {
      if (out.size() + 1 > limit) break;
      out.push_back('?');
      ++at;
      continue;
    }
    // A character that does not fit whole ends the excerpt: with a limit of 40 and 39 bytes
    // written, a three-byte character is left out.
    if (out.size() + length > limit) break;
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

}  // namespace

std::string json_value_text(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_number()) return "";
  const double x = value.get<double>();
  // The finite test guards the cast, which is undefined for infinity and NaN. Below this bound,
  // just under 2^53, a double holds whole numbers exactly. So 2.0 gives "2", while 1.1 goes on to
  // the 17-digit form and gives "1.1000000000000001".
  if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < 9007000000000000.0)
    return fmt::format("{}", static_cast<std::int64_t>(x));
  // Like printf's %.17g: fixed notation for exponents -4 to 16, else
  // scientific, trailing zeros dropped either way.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::general, 17);
  return std::string(buffer, written.ptr);
}

std::string json_string_or(const nlohmann::json& value, std::string_view key, std::string_view fallback) {
  if (value.is_object()) {
    const auto member = value.find(key);
    if (member != value.end() && member->is_string()) return member->get<std::string>();
  }
  return std::string(fallback);
}

std::string json_string_field(const nlohmann::json& value, std::string_view key) {
  return json_string_or(value, key, "");
}

std::string json_fault_text(const nlohmann::json::exception& fault) {
  std::string_view text = fault.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 4: ..."
  if (text.starts_with('[')) {
    const std::size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  // The excerpt of the input after "last read:" can be as long as the input.
  constexpr std::string_view last_read = "; last read: '";
  const std::size_t read_at = text.find(last_read);
  if (read_at == std::string_view::npos) return clean_excerpt(text, 400);
  const std::size_t token_at = read_at + last_read.size();
  // Searches from the back because the quoted token is raw input and may itself contain this
  // marker. Without an "expected" part the token runs up to the closing quote at the end of the
  // message.
  std::size_t token_end = text.rfind("'; expected ");
  if (token_end == std::string_view::npos || token_end < token_at) token_end = text.size() - 1;
  std::string_view token = text.substr(token_at, token_end - token_at);
  // The parts are cut separately so that a long token cannot push out the position before it or
  // the expectation after it. A 100-byte token keeps at most 40 bytes and gains "...".
  std::string out = clean_excerpt(text.substr(0, token_at), 200);
  out += clean_excerpt(token, 40);
  if (token.size() > 40) out += "...";
  out += clean_excerpt(text.substr(token_end), 200);
  return out;
}

}  // namespace velmora

namespace velmora::package::manifest {
namespace {

std::optional<nlohmann::json> parse_json(std::string_view text, std::string* fault) {
  // The reader would skip a byte-order mark; on a drive it is not JSON.
  if (text.starts_with(byte_order_mark)) {
    if (fault) *fault = "parse error at line 1, column 1: a byte-order mark is not JSON";
    return std::nullopt;
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    if (fault) *fault = json_fault_text(e);
    return std::nullopt;
  }
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes a JSON number or one of three string forms, tested in the order hex, four-character code,
// decimal. Negative and fractional numbers are not unsigned to the JSON library, and not strings
// either, so they give no uid.
std::optional<std::uint32_t> read_uid(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(number);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with("0x") || text.starts_with("0X")) {
    const std::string_view digits = text.substr(2);
    std::uint32_t number = 0;
    // Eight hex digits fill 32 bits exactly. The end check below is needed because from_chars
    // stops at a stray letter without an error: "0x1G" gives no uid rather than 1.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, 16);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
  }
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Packs the characters with the first one in the highest byte: "Abcd" becomes 0x41626364. Four
  // digits are left to the decimal branch, so "1234" is the number 1234.
  if (text.size() == 4 && ascii && !all_digits(text)) {
    std::uint32_t code = 0;
    for (char c : text) code = (code << 8) | static_cast<unsigned char>(c);
    return code;
  }
  if (text.starts_with('+')) text.remove_prefix(1);
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit number, so the range test
  // below is left to catch values such as 4294967296.
  if (text.empty() || text.size() > 10 || !all_digits(text)) return std::nullopt;
  std::uint64_t number = 0;
  std::from_chars(text.data(), text.data() + text.size(), number);
  if (number > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// The string items of an array that stay inside the plugin folder.
void append_safe_paths(std::vector<std::string>& out, const nlohmann::json& object, std::string_view key) {
  // A missing key, a value that is not an array and an unsuitable item are passed over without a
  // message. Duplicates are kept.
  const auto member = object.find(key);
  if (member == object.end() || !member->is_array()) return;
  for (const auto& item : *member)
    if (item.is_string() && is_safe_relative_path(item.get_ref<const std::string&>()))
      out.push_back(item.get<std::string>());
}

Error manifest_error(std::string message) { return with_reason(PackageRefusal::BadManifest, std::move(message)); }

}  // namespace

Result<PluginManifest> parse_plugin_json(std::string_view text) {
  std::string fault;
  const auto parsed = parse_json(text, &fault);
  if (!parsed) return std::unexpected(manifest_error("plugin.json is not valid JSON: " + fault));
  const nlohmann::json& json = *parsed;
  if (!json.is_object()) return std::unexpected(manifest_error("plugin.json is not a JSON object"));

  // Points into `parsed`, which has to outlive the pointer; null stands for both a missing member
  // and one that is not a string.
  const auto string_member = [&](std::string_view key) -> const std::string* {
    const auto member = json.find(key);
    return member != json.end() && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
  };
  PluginManifest manifest;
  if (const auto* name = string_member("name")) manifest.name = trim_unicode_blanks(*name);
  if (const auto* maker = string_member("manufacturer")) manifest.manufacturer = trim_unicode_blanks(*maker);
  if (const auto version = json.find("version"); version != json.end()) manifest.version = json_value_text(*version);
  if (const auto* kind = string_member("kind")) manifest.kind = *kind;
  if (const auto* id = string_member("id")) manifest.id = *id;
  if (const auto* file = string_member("file")) manifest.file = *file;
  if (const auto* file = string_member("file32")) manifest.file32 = *file;
  if (const auto* file = string_member("file64")) manifest.file64 = *file;
  if (const auto outputs = json.find("numOutputs"); outputs != json.end() && outputs->is_number())
    manifest.num_outputs = outputs->get<double>();
  if (const auto uid = json.find("uid"); uid != json.end()) {
    if (const auto number = read_uid(*uid)) {
      manifest.uid = *number;
      manifest.uid_valid = true;
    }
  }
  // Read after "kind" so that a boolean isInstrument wins over it: kind "effect" with isInstrument
  // true ends as "instrument".
  if (const auto instrument = json.find("isInstrument"); instrument != json.end() && instrument->is_boolean())
    manifest.kind = instrument->get<bool>() ? "instrument" : "effect";
  append_safe_paths(manifest.user_data, json, "userData");

  if (manifest.name.empty()) return std::unexpected(manifest_error("plugin.json has no name"));
  if (manifest.manufacturer.empty()) return std::unexpected(manifest_error("plugin.json has no manufacturer"));
  return manifest;
}

void merge_mpc_plugin_json(PluginManifest& manifest, std::string_view text) {
  // parse_json refuses text that begins with the mark, so it has to go first.
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  const auto parsed = parse_json(text, nullptr);
  if (!parsed || !parsed->is_object()) return;
  if (manifest.id.empty()) manifest.id = json_string_field(*parsed, "id");
  append_safe_paths(manifest.user_data, *parsed, "user_data");
}

std::expected<PluginManifest, std::string> read_plugin_json(const std::filesystem::path& folder) {
  const auto text = read_text_file_capped(folder / "plugin.json", manifest_limit);
  if (!text) return std::unexpected("no plugin.json");
  auto manifest = parse_plugin_json(*text);
  if (!manifest) return std::unexpected(std::move(manifest.error().message));
  if (const auto extra = read_text_file_capped(folder / "mpc-plugin.json", manifest_limit))
    merge_mpc_plugin_json(*manifest, *extra);
  return std::move(*manifest);
}

std::string attribute_value(std::span<const std::pair<std::string, std::string>> attributes, std::string_view name) {
  // A repeated name yields its first value. A missing name and an empty value look the same to the
  // caller.
  for (const auto& [key, value] : attributes)
    if (key == name) return value;
  return "";
}

}  // namespace velmora::package::manifest
