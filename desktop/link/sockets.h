// The few socket operations of the link's own probes (the scan's knocks, the
// diagnosis's connect and route probes), over BSD sockets or winsock: one
// non-blocking TCP connect, a wait for many of them, and how each ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "desktop/link/address.h"

namespace velmora::sockets {

#ifdef _WIN32
using Native = std::uintptr_t;  // SOCKET
inline constexpr Native invalid_socket = ~Native{0};
#else
using Native = int;
inline constexpr Native invalid_socket = -1;
#endif

// A socket that is closed when it goes.
class Socket {
 public:
  explicit Socket(Native native = invalid_socket) : native_(native) {}
  ~Socket();
  Socket(Socket&& other) noexcept : native_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Native get() const { return native_; }
  bool ok() const { return native_ != invalid_socket; }
  Native release() {
    const Native out = native_;
    native_ = invalid_socket;
    return out;
  }

 private:
  Native native_;
};

// Where a connect stands.
enum class Outcome : std::uint8_t {
  Connected,
  Pending,   // under way: wait for it
  Refused,   // the host refused
  TimedOut,  // the system gave up, or would have blocked
  Failed,    // anything else, a socket that cannot be made included
};

struct Started {
  Socket socket;
  Outcome outcome = Outcome::Failed;
};

// A non-blocking TCP socket with its connect to address:port started.
Started start_connect(const vornapi::Ipv4& address, std::uint16_t port);

// Waits at most `timeout` until at least one of the pending connects ended;
// `ended[i]` tells which. False when the wait itself failed.
bool wait_connects(std::span<const Native> pending, std::chrono::milliseconds timeout, std::vector<bool>& ended);

// The end of a connect that the wait reported: Connected, Refused, TimedOut or Failed.
Outcome connect_outcome(Native socket);

// The local address the system picks toward `toward`:port for a connected
// UDP socket (which sends nothing); none when it picks none or fails.
std::optional<vornapi::Ipv4> route_source(const vornapi::Ipv4& toward, std::uint16_t port);

}  // namespace velmora::sockets
