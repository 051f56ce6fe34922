/*
 * Answers a bridge call exactly once and reads typed arguments out of its payload. Copies of a
 * Reply share one State, whose flag lets the first answer through and whose destructor sends a
 * failure if none was given. The Args getters all go through find, which separates a failed call
 * from an absent key, and then apply their own rules for null and for the value's type.
 */
#include "desktop/commands/args.h"

#include <fmt/format.h>

namespace velmora::commands {

Reply::Reply(Deliver deliver) : state_(std::make_shared<State>()) { state_->deliver = std::move(deliver); }

// The exchange sets the flag and reads its old value in one step, so of two threads answering
// together one delivers and the other's answer is dropped.
void Reply::State::send(bool ok, std::string json) {
  if (answered.exchange(true)) return;
  if (deliver) deliver(ok, std::move(json));
}

// Runs when the last copy of the Reply is gone, so a handler that drops its Reply still gives the
// caller a rejection.
Reply::State::~State() {
  if (!answered) send(false, json_text("the call ended without an answer"));
}

void Reply::resolve(std::string json) const { state_->send(true, std::move(json)); }
void Reply::reject(const nlohmann::json& failure) const { state_->send(false, json_text(failure)); }
void Reply::fail(const Error& error) const { reject(error_to_json(error)); }
bool Reply::answered() const { return state_->answered; }

std::string describe_json(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: return "null";
    case T::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case T::number_integer:
    case T::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case T::number_float: return fmt::format("floating point `{}`", value.dump());
    case T::string: return fmt::format("string {}", json_text(value));
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "a value";
  }
}

// The command name is copied but the payload is kept by reference, so the payload must outlive
// this object.
Args::Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

Taken<const nlohmann::json*> Args::find(std::string_view key) const {
  if (payload_.bytes) {
    return std::unexpected(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                       command_, key));
  }
  // Arguments that are not an object carry no keys.
  if (!payload_.args.is_object()) return nullptr;
  // The pointer leads into the payload's own JSON; the getters copy the value out before
  // returning.
  auto it = payload_.args.find(key);
  return it == payload_.args.end() ? nullptr : &*it;
}

std::string Args::missing(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

// For drive_remove with 5 as its drive: invalid args `drive` for command `drive_remove`: invalid
// type: integer `5`, expected a string.
std::string Args::invalid(std::string_view key, const nlohmann::json& value, std::string_view expected) const {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command_,
                     describe_json(value), expected);
}

Taken<std::string> Args::text(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing(key));
  if (!(*v)->is_string()) return std::unexpected(invalid(key, **v, "a string"));
  return (*v)->get<std::string>();
}

Taken<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  // An absent key and an explicit null both come back as an empty optional; a value of another
  // type is still a failure.
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return std::unexpected(invalid(key, **v, "a string"));
  return (*v)->get<std::string>();
}

Taken<std::optional<bool>> Args::optional_bool(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<bool>();
  if (!(*v)->is_boolean()) return std::unexpected(invalid(key, **v, "a boolean"));
  return (*v)->get<bool>();
}

Taken<nlohmann::json> Args::value(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing(key));
  // A null that is present is returned as a JSON null; only an absent key fails here, unlike in
  // optional_value.
  return **v;
}

Taken<std::optional<nlohmann::json>> Args::optional_value(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(**v);
}

Taken<std::uint64_t> Args::number(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing(key));
  // Non-negative integers may be stored as signed or unsigned, so both forms are accepted. 7
  // passes, -1 fails the sign test, and 5.0 is refused because it is stored as floating point.
  bool whole = (*v)->is_number_unsigned() || ((*v)->is_number_integer() && (*v)->get<std::int64_t>() >= 0);
  if (!whole) return std::unexpected(invalid(key, **v, "a whole number"));
  return (*v)->get<std::uint64_t>();
}

}  // namespace velmora::commands
