/*
 * Turns the catalog cache's saved state into JSON text and back. Reading is all or nothing: a
 * first pass looks for broken JSON and repeated members, a second builds the record, and one known
 * member of the wrong type gives back an empty state. Unknown members are skipped and absent ones
 * keep their defaults. Writing uses ordered JSON, so members come out in the order they are set.
 */
#include <set>

#include "desktop/catalog/refresh.h"

namespace velmora::catalog::client {
namespace {

// A repeated member anywhere makes the text unusable.
bool has_repeated_member(std::string_view text) {
  // One set of names per object still open, so a name may recur in sibling or nested objects: two
  // errors may each have a "code", but {"gen":1,"gen":2} is refused. The plain parse would
  // silently keep the last value.
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) open.emplace_back();
    if (event == E::object_end && !open.empty()) open.pop_back();
    if (event == E::key && !open.empty() && !open.back().insert(value.get<std::string>()).second) repeated = true;
    return true;
  };
  const auto parsed = nlohmann::json::parse(text, watch, false);
  return parsed.is_discarded() || repeated;
}

std::optional<SourceError> parse_source_error(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  SourceError error;
  for (const auto& [key, value] : item.items()) {
    if (key == "source" || key == "message" || key == "code") {
      if (!value.is_string()) return std::nullopt;
      (key == "source" ? error.source : key == "message" ? error.message : error.code) = value.get<std::string>();
    } else if (key == "params") {
      if (!value.is_object()) return std::nullopt;
      error.params = value;
    }
  }
  // An absent "code" is accepted and stays empty; these two are required.
  if (!item.contains("source") || !item.contains("message")) return std::nullopt;
  return error;
}

}  // namespace

CacheState parse_cache_state(std::string_view text) {
  if (has_repeated_member(text)) return {};
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return {};
  CacheState state;
  for (const auto& [key, member] : value.items()) {
    if (key == "gen" || key == "fetchedAt") {
      // Refuses -1 and 1.0 as well as texts; only a non-negative whole number passes.
      if (!member.is_number_unsigned()) return {};
      (key == "gen" ? state.gen : state.fetchedAt) = member.get<std::uint64_t>();
    } else if (key == "time") {
      if (!member.is_string()) return {};
      state.time = member.get<std::string>();
    } else if (key == "urls") {
      if (!member.is_array()) return {};
      for (const auto& url : member) {
        if (!url.is_string()) return {};
        state.urls.push_back(url.get<std::string>());
      }
    } else if (key == "errors") {
      if (!member.is_array()) return {};
      for (const auto& item : member) {
        auto error = parse_source_error(item);
        if (!error) return {};
        state.errors.push_back(std::move(*error));
      }
    }
  }
  return state;
}

nlohmann::ordered_json source_error_json(const SourceError& error) {
  nlohmann::ordered_json out;
  out["source"] = error.source;
  out["message"] = error.message;
  out["code"] = error.code;
  if (error.params.is_object() && !error.params.empty()) out["params"] = error.params;
  return out;
}

std::string cache_state_text(const CacheState& state) {
  nlohmann::ordered_json out;
  out["gen"] = state.gen;
  out["time"] = state.time;
  out["fetchedAt"] = state.fetchedAt;
  out["urls"] = state.urls;
  // Set before the loop, so a state without errors still writes an empty array.
  out["errors"] = nlohmann::ordered_json::array();
  for (const auto& e : state.errors) out["errors"].push_back(source_error_json(e));
  // Bytes that are not valid UTF-8 become replacement characters; the default handler would throw.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora::catalog::client
