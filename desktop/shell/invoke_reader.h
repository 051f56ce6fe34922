// Reads one call from the page: {"client"?, "id", "cmd", "args"? | "bytes"?}.
// The body comes from any local process in --serve, so every field is
// checked and anything else is refused with a text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "desktop/commands/invocation.h"

namespace velmora::shell {

struct CallEnvelope {
  std::string client;  // the event stream that takes the answer ("" in the window)
  std::uint64_t id = 0;
  std::string cmd;
  commands::Payload payload;
};

inline constexpr std::size_t kMaxCallBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxCommandName = 256;

std::expected<CallEnvelope, std::string> read_invoke(std::string_view body);

}  // namespace velmora::shell
