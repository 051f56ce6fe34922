// The link's probe sockets over winsock. select, not WSAPoll: older Windows
// 10 builds never report a refused connect through WSAPoll.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>

#include "desktop/link/sockets.h"

namespace velmora::sockets {
namespace {

static_assert(sizeof(Native) == sizeof(SOCKET));

// Winsock is started once for the process and left running.
bool winsock_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    WSADATA data{};
    ready = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ready;
}

sockaddr_in socket_address(const vornapi::Ipv4& address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr, address.data(), 4);
  return to;
}

// A socket set larger than fd_set's 64 (the scan keeps up to 256 connects in
// flight), in fd_set's layout: a count, then the sockets.
constexpr std::size_t most_waited = 1024;
struct SocketSet {
  u_int count = 0;
  SOCKET sockets[most_waited];
  fd_set* get() { return reinterpret_cast<fd_set*>(this); }
};
static_assert(offsetof(SocketSet, sockets) == offsetof(fd_set, fd_array));

Outcome outcome_of(int error) {
  if (error == 0) return Outcome::Connected;
  if (error == WSAECONNREFUSED) return Outcome::Refused;
  if (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK) return Outcome::TimedOut;
  return Outcome::Failed;
}

SOCKET new_socket(int type, int protocol) {
  if (!winsock_ready()) return INVALID_SOCKET;
  // Not inherited by the children the app starts (the compiler, the installer).
  return ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

Socket::~Socket() {
  if (ok()) ::closesocket(native_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (ok()) ::closesocket(native_);
    native_ = other.release();
  }
  return *this;
}

Started start_connect(const vornapi::Ipv4& address, std::uint16_t port) {
  Started out{Socket(new_socket(SOCK_STREAM, IPPROTO_TCP)), Outcome::Failed};
  if (!out.socket.ok()) return out;
  u_long non_blocking = 1;
  if (::ioctlsocket(out.socket.get(), FIONBIO, &non_blocking) != 0) return out;
  const sockaddr_in to = socket_address(address, port);
  if (::connect(out.socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    out.outcome = Outcome::Connected;
  } else {
    const int error = ::WSAGetLastError();
    // A non-blocking connect under way says "would block" on winsock.
    out.outcome = error == WSAEWOULDBLOCK || error == WSAEINPROGRESS ? Outcome::Pending : outcome_of(error);
  }
  return out;
}

bool wait_connects(std::span<const Native> pending, std::chrono::milliseconds timeout, std::vector<bool>& ended) {
  ended.assign(pending.size(), false);
  if (pending.size() > most_waited) return false;
  const long long ms = std::clamp<long long>(timeout.count(), 0, 60000);
  if (pending.empty()) {
    ::Sleep(static_cast<DWORD>(ms));
    return true;
  }
  // A connect that ends well shows as writable, one that fails as an exception.
  auto writable = std::make_unique<SocketSet>();
  auto failed = std::make_unique<SocketSet>();
  for (const Native s : pending) {
    writable->sockets[writable->count++] = static_cast<SOCKET>(s);
    failed->sockets[failed->count++] = static_cast<SOCKET>(s);
  }
  timeval wait{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  if (::select(0, nullptr, writable->get(), failed->get(), &wait) == SOCKET_ERROR) return false;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const auto s = static_cast<SOCKET>(pending[i]);
    ended[i] = ::__WSAFDIsSet(s, writable->get()) || ::__WSAFDIsSet(s, failed->get());
  }
  return true;
}

Outcome connect_outcome(Native socket) {
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
    return Outcome::Failed;
  }
  return outcome_of(error);
}

std::optional<vornapi::Ipv4> route_source(const vornapi::Ipv4& toward, std::uint16_t port) {
  const Socket socket(new_socket(SOCK_DGRAM, IPPROTO_UDP));
  if (!socket.ok()) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  const sockaddr_in to = socket_address(toward, port);
  sockaddr_in local{};
  int length = sizeof local;
  const auto s = static_cast<SOCKET>(socket.get());
  if (::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
      local.sin_addr.s_addr == 0) {
    return std::nullopt;
  }
  vornapi::Ipv4 out;
  std::memcpy(out.data(), &local.sin_addr, 4);
  return out;
}

}  // namespace velmora::sockets
