// The link's probe sockets over BSD sockets and poll.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "desktop/link/sockets.h"

namespace velmora::sockets {
namespace {

sockaddr_in socket_address(const vornapi::Ipv4& address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr, address.data(), 4);
  return to;
}

// Sorts an errno value from connect, or one read from SO_ERROR, into an ended state; 0 means
// connected. It has no Pending answer, so start_connect singles out EINPROGRESS before asking
// here.
Outcome outcome_of(int error) {
  if (error == 0) return Outcome::Connected;
  if (error == ECONNREFUSED) return Outcome::Refused;
  if (error == ETIMEDOUT || error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS) return Outcome::TimedOut;
  return Outcome::Failed;
}

}  // namespace

Socket::~Socket() {
  if (ok()) ::close(native_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, moving a socket onto itself would close the descriptor it is meant to keep.
  if (this != &other) {
    if (ok()) ::close(native_);
    native_ = other.release();
  }
  return *this;
}

Started start_connect(const vornapi::Ipv4& address, std::uint16_t port) {
  Started out{Socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)), Outcome::Failed};
  if (!out.socket.ok()) return out;
  const sockaddr_in to = socket_address(address, port);
  if (::connect(out.socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    out.outcome = Outcome::Connected;
  } else {
    // errno is read straight after connect, before another call can overwrite it.
    out.outcome = errno == EINPROGRESS ? Outcome::Pending : outcome_of(errno);
  }
  return out;
}

bool wait_connects(std::span<const Native> pending, std::chrono::milliseconds timeout, std::vector<bool>& ended) {
  std::vector<pollfd> fds;
  for (const Native s : pending) fds.push_back({s, POLLOUT, 0});
  // poll takes a negative time as "wait for ever", so the range is held to 0 to 60000 ms: -5
  // becomes 0 and 90000 becomes 60000.
  const int wait_ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, 60000));
  int ready = 0;
  do {
    ready = ::poll(fds.data(), fds.size(), wait_ms);
  } while (ready < 0 && errno == EINTR);
  ended.assign(pending.size(), false);
  if (ready < 0) return false;
  // poll reports POLLERR and POLLHUP even though only POLLOUT was asked for, so a refused connect
  // counts as ended too.
  for (std::size_t i = 0; i < fds.size(); ++i) ended[i] = fds[i].revents != 0;
  return true;
}

// Call this only after wait_connects has reported the socket: a connect still under way also reads
// as error 0, which would pass for Connected. Reading SO_ERROR clears it, so the result should be
// kept rather than asked for twice.
Outcome connect_outcome(Native socket) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return Outcome::Failed;
  return outcome_of(error);
}

std::optional<vornapi::Ipv4> route_source(const vornapi::Ipv4& toward, std::uint16_t port) {
  const Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.ok()) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  const sockaddr_in to = socket_address(toward, port);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
      local.sin_addr.s_addr == 0) {
    return std::nullopt;
  }
  vornapi::Ipv4 out;
  std::memcpy(out.data(), &local.sin_addr, 4);
  return out;
}

}  // namespace velmora::sockets
