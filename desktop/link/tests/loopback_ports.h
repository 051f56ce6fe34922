// Loopback stand-ins for the link tests: a port where nothing listens and a
// listener that takes connections and never answers, on BSD sockets or
// winsock alike.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>

#include "desktop/link/sockets.h"

namespace velmora::linktest {

#ifdef _WIN32
using socket_length = int;
#else
using socket_length = socklen_t;
#endif

// A TCP socket bound to 127.0.0.1 on a port of the system's choice.
inline sockets::Socket loopback_socket(std::uint16_t& port) {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
  sockets::Socket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
  // No other socket may share the port, as a plain bind ensures on Linux.
  BOOL exclusive = TRUE;
  ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
#endif
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socket_length size = sizeof address;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return s;
}

// A loopback port on which nothing listens: bound, then closed again.
inline std::uint16_t closed_port() {
  std::uint16_t port = 0;
  loopback_socket(port);
  return port;
}

// A listener that takes connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() : socket_(loopback_socket(port_)) { ::listen(socket_.get(), 8); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  sockets::Socket socket_;
};

}  // namespace velmora::linktest
