// Reads one call from the page: {"client"?, "id", "cmd", "args"? | "bytes"?}.
// The body comes from any local process in --serve, so every field is
// checked and anything else is refused with a text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/commands/invocation.h"

namespace velmora::shell {

struct CallEnvelope {
  std::string client;  // the event stream that takes the answer ("" in the window)
  std::uint64_t id = 0;
  std::string cmd;
  commands::Payload payload;
  // The call's failure when its arguments cannot be taken; the command then
  // never runs.
  std::optional<Error> refusal;
};

// No command's arguments come near these: the largest are a settings record
// or a body for the device, a few KiB and a few levels deep.
inline constexpr std::size_t kMaxCallBytes = 1024 * 1024;
inline constexpr std::string_view kCallTooLarge = "the call is larger than 1 MiB";
inline constexpr std::size_t kMaxCallDepth = 64;  // the call's own object counts as one
inline constexpr std::size_t kMaxCommandName = 256;

std::expected<CallEnvelope, std::string> read_invoke(std::string_view body);

}  // namespace velmora::shell
