/*
 * Answers the page's calls to a device on the local network. The commands that need an address
 * turn the host text into a checked IPv4 address, and get and post also hold the path against a
 * fixed list, all before a connection is opened. The commands share one link record from the app
 * state, which holds the token store, the sessions and the last known reachability of each
 * address. Pairing stores a token under the address text, and forgetting removes it under the same
 * text. Failures come back as Error values, most of them logged on the way.
 */
#include "desktop/commands/device_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "desktop/base/log.h"
#include "desktop/commands/app_state.h"
#include "desktop/link/api_calls.h"
#include "desktop/link/crypto.h"
#include "desktop/link/pairing.h"

namespace velmora::commands {
namespace {

using logging::text;
namespace targets = logging::targets;

// Paths are compared as whole strings, so "/api/log" passes while "/api/log/" or "/api/log?x=1" is
// refused. A new device path must be added to one of these lists before the page can reach it.
constexpr std::array<std::string_view, 3> readable_paths{"/api/state", "/api/catalog", "/api/log"};
constexpr std::array<std::string_view, 10> sendable_paths{
    "/api/refresh", "/api/install", "/api/update-all",  "/api/remove",   "/api/restore",
    "/api/backup/delete", "/api/restart", "/api/cancel", "/api/settings", "/api/forget-devices"};

bool listed(std::span<const std::string_view> paths, std::string_view path) {
  return std::ranges::find(paths, path) != paths.end();
}

Error invalid(std::string message) { return Error(ErrorCode::InvalidInput, std::move(message)); }

// Runs a command body and logs its failure at warn level with its fields.
Answer logging_failure(std::string_view what, std::vector<logging::Field> fields, const std::function<Answer()>& body) {
  // Only an Error is logged. An ArgFailure or a result passes through untouched, and the caller
  // gets the same answer either way.
  Answer answer = body();
  if (const auto* error = std::get_if<Error>(&answer)) {
    fields.push_back(text("error", error->message));
    logging::warn(targets::commands, fmt::format("{} failed", what), std::move(fields));
  }
  return answer;
}

Answer hello_command(shell::App& app, const Args& args) {
  // A missing or unfit argument ends the command here with an ArgFailure, before the link is
  // looked up.
  VELMORA_TAKE(host, args.text("host"));
  auto link = link_of(app);
  if (!link) return link.error();
  // The host goes on as the page gave it, since no address is needed here for a log line or a
  // store key. A failure is returned without a log line from this command.
  auto hello = vornapi::hello_blocking(**link, host);
  if (!hello) return hello.error();
  nlohmann::ordered_json out;
  out["name"] = hello->name;
  out["version"] = hello->version;
  out["paired"] = hello->paired;
  out["old"] = hello->old;
  return ordered_json_text(out);
}

Answer get_command(shell::App& app, const Args& args) {
  VELMORA_TAKE(host, args.text("host"));
  VELMORA_TAKE(path, args.text("path"));
  auto link_taken = link_of(app);
  if (!link_taken) return link_taken.error();
  // The reference stays valid because link_taken holds its shared_ptr until the command returns.
  vornapi::VornClient& link = **link_taken;
  auto address = vornapi::check_address(host, link.allow_loopback);
  if (!address) return address.error();
  // The path is checked before connecting, so a refused path costs no network traffic and does not
  // touch the reachability record.
  if (!listed(readable_paths, path)) return invalid(fmt::format("{} cannot be read from the app", path));
  auto connection = vornapi::connect(link);
  if (!connection) return connection.error();

  auto got = vornapi::signed_get(link, *connection, *address, path);
  // Reachability changes are logged once each; not_paired and the like
  // still mean the device answered.
  const bool reached = got || got.error().code != ErrorCode::Offline;
  // The exchange stores the new state and hands back the previous one, which is empty on first
  // contact. With the results fail, fail, success, success, the first fail warns because empty
  // counts as online, the second is silent, the first success logs "back online" and the second is
  // silent. A first contact that succeeds logs nothing, since an empty value does not equal false.
  const auto before = link.reachability.exchange(*address, reached);
  const std::string host_text = vornapi::ipv4_text(*address);
  if (!reached && before.value_or(true)) {
    logging::warn(targets::commands, "Velmora went offline",
                  {text("host", host_text), text("path", path), text("error", got.error().message)});
  } else if (reached && before == false) {
    logging::info(targets::commands, "Velmora is back online", {text("host", host_text), text("path", path)});
  }
  if (!got) {
    // Repeated failures that the transition lines above leave out still show up here, at debug
    // level.
    logging::debug(targets::commands, "get failed",
                   {text("host", host_text), text("path", path), text("code", error_code_name(got.error().code)),
                    text("error", got.error().message)});
    return got.error();
  }
  return ordered_json_text(*got);
}

Answer post_command(shell::App& app, const Args& args) {
  VELMORA_TAKE(host, args.text("host"));
  VELMORA_TAKE(path, args.text("path"));
  VELMORA_TAKE(body, args.optional_value("body"));
  // The lambda captures the arguments by reference. That holds because logging_failure runs it at
  // once, before this function returns.
  return logging_failure("post", {text("host", host), text("path", path)}, [&]() -> Answer {
    auto link_taken = link_of(app);
    if (!link_taken) return link_taken.error();
    vornapi::VornClient& link = **link_taken;
    auto address = vornapi::check_address(host, link.allow_loopback);
    if (!address) return address.error();
    if (!listed(sendable_paths, path)) return invalid(fmt::format("{} cannot be sent from the app", path));
    // An absent body and a JSON null both become {}. A body of another kind, such as an array or a
    // string, is refused on the next line.
    nlohmann::json object = body && !body->is_null() ? *body : nlohmann::json::object();
    if (!object.is_object()) return invalid("the request body must be a JSON object");
    auto connection = vornapi::connect(link);
    if (!connection) return connection.error();
    // The text is made once, so the bytes sent and the bytes hashed are the same. Writing the
    // object out separately for each would tie the hash to the body only by luck.
    const std::string body_text = json_text(object);
    auto posted = vornapi::signed_post(link, *connection, *address, path, body_text, vornapi::sha256_hex(body_text));
    if (!posted) return posted.error();
    const auto summary = vornapi::request_summary(object);
    logging::info(targets::commands, "Velmora accepted the action",
                  {text("host", vornapi::ipv4_text(*address)), text("path", path), text("id", summary.id),
                   text("version", summary.version), text("folder", summary.folder), text("drive", summary.drive)});
    return ok_json();
  });
}

Answer pair_command(shell::App& app, const Args& args) {
  VELMORA_TAKE(host, args.text("host"));
  VELMORA_TAKE(pin, args.text("pin"));
  return logging_failure("pair", {text("host", host)}, [&]() -> Answer {
    auto link_taken = link_of(app);
    if (!link_taken) return link_taken.error();
    vornapi::VornClient& link = **link_taken;
    auto address = vornapi::check_address(host, link.allow_loopback);
    if (!address) return address.error();
    // The store key is the address text, not the host as typed. The forget command builds its key
    // the same way, which is how it finds this entry.
    const std::string key = vornapi::ipv4_text(*address);
    // A malformed PIN is turned down before connecting, so it never reaches the device.
    const auto digits = vornapi::pin_digits(pin);
    if (!digits) return Error(ErrorCode::WrongPin, "the PIN has 6 digits").with_param("host", key);
    auto connection = vornapi::connect(link);
    if (!connection) return connection.error();
    auto token = vornapi::pair(link, *connection, *address, *digits);
    if (!token) return token.error();
    // The store answered the check before the PIN went out; failing now
    // still gets the wording of a missing store.
    if (auto stored = link.token_store->set(key, *token); !stored) return vornapi::no_secret_store_error(stored.error());
    logging::info(targets::commands, "paired", {text("host", key)});
    return ok_json();
  });
}

Answer forget_command(shell::App& app, const Args& args) {
  VELMORA_TAKE(host, args.text("host"));
  return logging_failure("forget", {text("host", host)}, [&]() -> Answer {
    auto link_taken = link_of(app);
    if (!link_taken) return link_taken.error();
    vornapi::VornClient& link = **link_taken;
    auto address = vornapi::check_address(host, link.allow_loopback);
    if (!address) return address.error();
    const std::string key = vornapi::ipv4_text(*address);
    // The device is told when it can be; the local forgetting happens anyway.
    if (auto token = vornapi::stored_token(link, *address); token && *token) {
      // This runs only when the lookup succeeded and found a token; otherwise the device is not
      // contacted. The hash is that of an empty JSON object. A device that is off or refuses
      // leaves an info line and does not stop the steps below.
      auto told = vornapi::forget_blocking(link, *address, vornapi::sha256_hex("{}"));
      if (!told) {
        logging::info(targets::commands, "Velmora did not forget this computer",
                      {text("host", key), text("code", error_code_name(told.error().code))});
      }
    }
    // The token goes first. If the store cannot remove it, the command ends with that error and
    // the session entry is left as it was.
    if (auto removed = link.token_store->remove(key); !removed) return removed.error();
    link.sessions.remove(*address);
    logging::info(targets::commands, "forgot the pairing token", {text("host", key)});
    return ok_json();
  });
}

// None of these is marked sync, because they wait on the network and would hold up the main
// thread. They run on the blocking pool.
const Command table[] = {
    {"vorn_hello", false, hello_command}, {"vorn_pair", false, pair_command},     {"vorn_get", false, get_command},
    {"vorn_post", false, post_command},   {"vorn_forget", false, forget_command},
};

}  // namespace

// Returns a shared_ptr, so a running command keeps the link alive by itself. Callers unwrap twice:
// once for the Result and once for the pointer.
Result<std::shared_ptr<vornapi::VornClient>> link_of(const shell::App& app) {
  auto state = app.state<AppState>();
  if (!state || !state->vorn_client) return std::unexpected(Error(ErrorCode::Io, "the device link is not set up"));
  return state->vorn_client;
}

std::span<const Command> device_link_commands() { return table; }

}  // namespace velmora::commands
