/*
 * Builds the application's error values and turns them into JSON text for the page. An Error
 * carries a code, a message and optional params; the helpers for file, cancelled, pairing and
 * download failures pick the code and attach the details. error_to_json then writes the code by
 * its name and leaves out params when none were set.
 */
#include "desktop/base/error.h"

#include <fmt/format.h>

#ifdef _WIN32
#include "desktop/base/utf16.h"
#endif

namespace velmora {

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::NotPaired: return "not_paired";
    case ErrorCode::WrongPin: return "wrong_pin";
    case ErrorCode::VornOld: return "vorn_old";
    case ErrorCode::InvalidInput: return "invalid_input";
    case ErrorCode::Offline: return "offline";
    case ErrorCode::RefusedDrive: return "refused_drive";
    case ErrorCode::BadPackage: return "bad_package";
    case ErrorCode::NoSpace: return "no_space";
    case ErrorCode::Busy: return "busy";
    case ErrorCode::Download: return "download";
    case ErrorCode::Checksum: return "checksum";
    case ErrorCode::Github: return "github";
    case ErrorCode::Build: return "build";
    case ErrorCode::Toolchain: return "toolchain";
    case ErrorCode::Io: return "io";
  }
  // Reached only by a value without a case above. Leaving out a default lets compilers warn when a
  // new code has no name yet.
  return "io";
}

Error::Error(ErrorCode code, std::string message) : code(code), message(std::move(message)) {}

Error& Error::set_param(std::string_view key, nlohmann::json value) {
  // The object is made with the first param, so an error without any stays distinct from one with
  // an empty set. Setting a key again replaces its value.
  if (!params) params = nlohmann::json::object();
  (*params)[std::string(key)] = std::move(value);
  return *this;
}

Error& Error::with_param(std::string_view key, std::string_view text) & {
  return set_param(key, nlohmann::json(std::string(text)));
}
Error&& Error::with_param(std::string_view key, std::string_view text) && {
  // Inside this overload *this is an lvalue, so the call picks the & version and does not recurse;
  // the move then lets a temporary be chained and returned without a copy.
  return std::move(with_param(key, text));
}
Error& Error::with_true_param(std::string_view key) & { return set_param(key, nlohmann::json(true)); }
Error&& Error::with_true_param(std::string_view key) && { return std::move(with_true_param(key)); }

Error io_error(std::string_view what, const std::filesystem::path& path, const std::error_code& error) {
  return io_error(what, path, error.message());
}

Error io_error(std::string_view what, const std::filesystem::path& path, std::string_view system_error) {
#ifdef _WIN32
  // The path's UTF-16 as UTF-8, never through the ANSI code page.
  const std::string shown = shell::path_utf8(path);
#else
  const std::string& shown = path.native();
#endif
  return Error(ErrorCode::Io, fmt::format("{} {}: {}", what, shown, system_error));
}

// Shares the io code with real file failures; the param "cancelled": true is what tells them
// apart.
Error cancelled_error() { return Error(ErrorCode::Io, "cancelled").with_true_param("cancelled"); }

Error not_paired_error(std::array<std::uint8_t, 4> host, std::string message) {
  return Error(ErrorCode::NotPaired, std::move(message))
      .with_param("host", fmt::format("{}.{}.{}.{}", host[0], host[1], host[2], host[3]));
}

Error error_with_host(std::string message, std::string_view host, std::optional<std::uint16_t> status) {
  Error error = Error(ErrorCode::Download, std::move(message)).with_param("host", host);
  // Without a status the key is absent, not null or zero.
  if (status) error.with_number_param("status", *status);
  return error;
}


std::string json_text(const nlohmann::json& value) {
  // Compact, with non-ASCII left unescaped. Invalid UTF-8 becomes the replacement character; the
  // default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ordered_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace commands {

nlohmann::json error_to_json(const Error& error) {
  // nlohmann's object orders its keys, and code < message < params is the
  // order the page expects.
  nlohmann::json out = nlohmann::json::object();
  out["code"] = std::string(error_code_name(error.code));
  out["message"] = error.message;
  if (error.params) out["params"] = *error.params;
  return out;
}

}  // namespace commands
}  // namespace velmora
