/*
 * Turns the raw text of one page call into a CallEnvelope, or into an error text when the call
 * cannot be answered by id. Size is checked first, then nesting, and only a body within both
 * limits is parsed into a full tree. A body nested too deeply goes through a streaming pass
 * instead, and both ways meet in the same checks of client, id and cmd. The too-deep call then
 * comes back as an envelope carrying a refusal, not as an error.
 */
#include "desktop/shell/invoke_reader.h"

#include <fmt/format.h>

#include "desktop/base/json_nesting.h"

namespace velmora::shell {
namespace {

// A call nested too deeply builds no tree: this pass keeps only its own
// fields, which it is still answered by.
struct Scan {
  using json = nlohmann::json;
  // Containers open at this point. In {"args":{"id":5},"id":7} the 5 arrives at depth 2 and is
  // passed over, while the 7 arrives at depth 1 and is kept.
  std::size_t depth = 0;
  std::string field;  // the last key of the call's own object
  json fields = json::object();

  bool value(json v) {
    if (depth == 1 && (field == "client" || field == "id" || field == "cmd")) fields[field] = std::move(v);
    return true;
  }
  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return value(v); }
  bool string(json::string_t& v) { return value(v); }
  bool binary(json::binary_t&) { return value(nullptr); }
  bool open() {
    if (depth == 1) field.clear();
    ++depth;
    return true;
  }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return --depth, true; }
  bool end_array() { return --depth, true; }
  bool key(json::string_t& k) {
    if (depth == 1) field = k;
    return true;
  }
  // False stops the parser and becomes the result of sax_parse, so malformed text is refused on
  // this path too.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

std::expected<CallEnvelope, std::string> read_invoke(std::string_view body) {
  if (body.size() > kMaxCallBytes) return std::unexpected(std::string(kCallTooLarge));
  // Nesting deeper than any command's arguments is refused before a tree is
  // built for it.
  const bool too_deep = !nesting_within(body, kMaxCallDepth);
  nlohmann::json json;
  if (too_deep) {
    Scan scan;
    if (!nlohmann::json::sax_parse(body, &scan)) return std::unexpected("the call is not a JSON object");
    json = std::move(scan.fields);
  } else {
    // With exceptions off, malformed text yields a discarded value, which the next check catches.
    json = nlohmann::json::parse(body, nullptr, false);
  }
  if (json.is_discarded() || !json.is_object()) return std::unexpected("the call is not a JSON object");
  CallEnvelope call;
  if (auto it = json.find("client"); it != json.end()) {
    if (!it->is_string()) return std::unexpected("the call's client is not a text");
    call.client = it->get<std::string>();
  }
  // A negative or fractional id is refused like a missing one; 9007199254740991 is the largest
  // accepted.
  auto id = json.find("id");
  // Page script counts with doubles: ids stay below 2^53.
  if (id == json.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() >= (1ull << 53)) {
    return std::unexpected("the call has no id");
  }
  call.id = id->get<std::uint64_t>();
  auto cmd = json.find("cmd");
  if (cmd == json.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty() ||
      cmd->get_ref<const std::string&>().size() > kMaxCommandName) {
    return std::unexpected("the call has no command name");
  }
  call.cmd = cmd->get<std::string>();
  if (too_deep) {
    // The text says 63 levels, because the limit of 64 also counts the call's own object.
    call.refusal = Error(ErrorCode::InvalidInput,
                         fmt::format("the arguments of {} nest deeper than {} levels", call.cmd, kMaxCallDepth - 1));
    return call;
  }
  auto args = json.find("args");
  auto bytes = json.find("bytes");
  if (bytes != json.end()) {
    // The marker must be the literal true and excludes args, so false or 1 is refused.
    if (args != json.end() || *bytes != true) return std::unexpected("the call's bytes marker is not valid");
    call.payload.bytes = true;
  } else if (args != json.end()) {
    call.payload.args = std::move(*args);
  }
  return call;
}

}  // namespace velmora::shell
