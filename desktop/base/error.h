// The one failure value of the desktop: a code, an English message and
// optional machine-readable params that the front end words itself.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace velmora {

enum class ErrorCode : std::uint8_t {
  NotPaired,
  WrongPin,
  VornOld,
  InvalidInput,
  Offline,
  RefusedDrive,
  BadPackage,
  NoSpace,
  Busy,
  Download,
  Checksum,
  Github,
  Build,
  Toolchain,
  Io,
};

inline constexpr std::array all_error_codes{
    ErrorCode::NotPaired, ErrorCode::WrongPin,  ErrorCode::VornOld,      ErrorCode::InvalidInput,
    ErrorCode::Offline,   ErrorCode::RefusedDrive, ErrorCode::BadPackage, ErrorCode::NoSpace,
    ErrorCode::Busy,      ErrorCode::Download,  ErrorCode::Checksum,     ErrorCode::Github,
    ErrorCode::Build,     ErrorCode::Toolchain, ErrorCode::Io};

// The code's name as the page receives it ("not_paired" ... "io").
std::string_view error_code_name(ErrorCode code);

struct Error {
  ErrorCode code;
  std::string message;
  // Absent until the first param is added; nlohmann's object keeps its keys
  // in ascending byte order, and adding a key again replaces its value.
  std::optional<nlohmann::json> params;

  Error(ErrorCode code, std::string message);

  Error& with_param(std::string_view key, std::string_view text) &;
  Error&& with_param(std::string_view key, std::string_view text) &&;
  template <class Number>
    requires std::is_arithmetic_v<Number> && (!std::is_same_v<Number, bool>)
  Error& with_number_param(std::string_view key, Number number) & {
    return set_param(key, nlohmann::json(number));
  }
  template <class Number>
    requires std::is_arithmetic_v<Number> && (!std::is_same_v<Number, bool>)
  Error&& with_number_param(std::string_view key, Number number) && {
    return std::move(set_param(key, nlohmann::json(number)));
  }
  Error& with_true_param(std::string_view key) &;
  Error&& with_true_param(std::string_view key) &&;

  bool operator==(const Error&) const = default;

 private:
  Error& set_param(std::string_view key, nlohmann::json value);
};

template <class T>
using Result = std::expected<T, Error>;

// io "<what> <path>: <system error>", for a file or folder that failed.
Error io_error(std::string_view what, const std::filesystem::path& path, const std::error_code& error);
Error io_error(std::string_view what, const std::filesystem::path& path, std::string_view system_error);

// Work that was told to stop: io "cancelled" with cancelled true.
Error cancelled_error();

// not_paired with {"host": the dotted address}.
Error not_paired_error(std::array<std::uint8_t, 4> host, std::string message);

// A failed download from a host: download with {"host"} and, when known, the
// HTTP status as a number.
Error error_with_host(std::string message, std::string_view host, std::optional<std::uint16_t> status = std::nullopt);

// Compact JSON text of any value. A byte that is not UTF-8 (say in a path)
// becomes U+FFFD instead of failing the whole answer.
std::string json_text(const nlohmann::json& value);
// The same for a value that keeps its members in their order.
std::string ordered_json_text(const nlohmann::ordered_json& value);

namespace commands {

// The record as the page receives it: code, message, then params when set.
nlohmann::json error_to_json(const Error& error);

}  // namespace commands
}  // namespace velmora
