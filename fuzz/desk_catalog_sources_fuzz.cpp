// The stored catalog source list: any text read as catalog-sources.json
// gives a list that keeps every rule, and each kept entry reads back as
// itself.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/catalog/sources.h"

using namespace velmora::catalog;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // With exceptions turned off, broken JSON comes back as a discarded value, which ends the run
  // early. Valid JSON of any type goes on, not just arrays.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  const auto sources = formats::parse_sources(value);
  require(sources.size() <= max_sources);
  std::set<std::string> names;
  for (const auto& source : sources) {
    require(!source.name.empty() && source.name.size() <= 60);
    require(source.name != "OLVOMPC Community");
    require(source.url.starts_with("https://") && source.url.size() <= 500);
    // Names are compared exactly, so "A" and "a" count as two sources while a second "A" aborts.
    require(names.insert(source.name).second);
    const nlohmann::json again{{"name", source.name},
                               {"type", source_kind_name(source.kind)},
                               {"url", source.url},
                               {"enabled", source.enabled}};
    // The entry is rebuilt from its four fields and read alone, so a field changed by reading,
    // such as a trimmed name, must already be in its final form.
    const auto reread = formats::parse_source(again);
    require(reread && *reread == source);
  }
  // Runs the single-entry reader on the raw elements as well, including those the list left out.
  // The results are ignored, and a value that is not an array gives no turns.
  for (const auto& element : value.is_array() ? value : nlohmann::json::array()) (void)formats::parse_source(element);
  return 0;
}
