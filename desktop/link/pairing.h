// PIN pairing, the client's side: hello, then the two steps of /api/pair.
#pragma once

#include <string>
#include <string_view>

#include "desktop/link/session.h"

namespace velmora::vornapi {

// The pairing token, or Error. `pin` is six ASCII digits, checked by the caller.
Result<std::string> pair(VornClient& link, Connection& connection, const Ipv4& address, std::string_view pin);

// Six ASCII digits once blanks are trimmed from both ends.
std::optional<std::string> pin_digits(std::string_view pin);

}  // namespace velmora::vornapi
