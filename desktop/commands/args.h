// Taking a command's arguments out of its call, with the bridge's own
// failure texts for a missing key, a value of the wrong kind and a bytes
// payload.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/commands/invocation.h"

namespace velmora::commands {

// An argument, or the plain text that answers the call in its place.
template <class T>
using Taken = std::expected<T, std::string>;

class Args {
 public:
  Args(std::string_view command, const Payload& payload);

  Taken<std::string> text(std::string_view key) const;
  Taken<std::optional<std::string>> optional_text(std::string_view key) const;
  Taken<std::optional<bool>> optional_bool(std::string_view key) const;
  Taken<nlohmann::json> value(std::string_view key) const;
  Taken<std::optional<nlohmann::json>> optional_value(std::string_view key) const;
  // A whole number from 0 to 2^64-1; used by the test commands.
  Taken<std::uint64_t> number(std::string_view key) const;

 private:
  // The key's value, nullptr when absent; or the bytes-payload failure.
  Taken<const nlohmann::json*> find(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, const nlohmann::json& value, std::string_view expected) const;

  std::string command_;
  const Payload& payload_;
};

// How a JSON value is described in a type failure: integer `5`, string "x"...
std::string describe_json(const nlohmann::json& value);

}  // namespace velmora::commands
