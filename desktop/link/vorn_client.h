// The link record: what every device-link operation shares for the life of
// the program. Made once at start-up; its settings never change afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::vornapi {

struct VornClient {
  std::chrono::milliseconds connect_timeout{1500};
  // One whole request, from sending to the end of the answer.
  std::chrono::milliseconds request_timeout{15000};
  // An upload that makes no progress for longer than this ends.
  std::chrono::milliseconds stall_timeout{30000};
  std::uint16_t port = 8770;
  // Admits 127.0.0.0/8 as a device address; off in the app, on for tests.
  bool allow_loopback = false;
};

// "http://<address>:<port><target>".
inline std::string device_url(const VornClient& link, std::string_view address, std::string_view target) {
  return "http://" + std::string(address) + ":" + std::to_string(link.port) + std::string(target);
}

}  // namespace velmora::vornapi
