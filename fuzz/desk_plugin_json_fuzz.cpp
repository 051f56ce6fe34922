// plugin.json and mpc-plugin.json as the desktop reads them: the input is a
// plugin.json text, optionally followed by a NUL byte and an mpc-plugin.json
// text. Parsing never fails in another way than its four messages, and a
// parsed manifest keeps its promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/packages/manifest.h"
#include "desktop/packages/path_rules.h"
#include "desktop/packages/text.h"

using namespace velmora;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool has_prefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view plugin = input.substr(0, split);
  const std::string_view mpc = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  auto manifest = package::manifest::parse_plugin_json(plugin);
  if (!manifest) {
    const Error& error = manifest.error();
    require(error.code == ErrorCode::BadPackage);
    require(error.params && *error.params == nlohmann::json({{"reason", "bad_manifest"}}));
    const std::string& message = error.message;
    require(has_prefix(message, "plugin.json is not valid JSON: ") || message == "plugin.json is not a JSON object" ||
            message == "plugin.json has no name" || message == "plugin.json has no manufacturer");
    require(is_valid_utf8(message) && message.size() < 1024);
    return 0;
  }
  require(!manifest->name.empty() && !manifest->manufacturer.empty());
  require(trim_unicode_blanks(manifest->name) == manifest->name);
  require(trim_unicode_blanks(manifest->manufacturer) == manifest->manufacturer);
  const std::size_t from_plugin = manifest->user_data.size();
  const std::string id_before = manifest->id;
  package::manifest::merge_mpc_plugin_json(*manifest, mpc);
  require(manifest->user_data.size() >= from_plugin);
  require(id_before.empty() || manifest->id == id_before);
  for (const auto& path : manifest->user_data) require(is_safe_relative_path(path));
  return 0;
}
