// Test helpers for the device link: the scripted stand-in device (a Python
// program on 127.0.0.1, driven line by line), a port where nothing listens
// and a listener that never answers.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/link/token_store.h"
#include "desktop/link/vorn_client.h"

#ifndef STAND_IN_DEVICE_SCRIPT
#error "the build names the stand-in device's script"
#endif

namespace velmora::linktest {

// The token the stand-in opens sessions with.
inline constexpr std::string_view test_token = "5a1d0c9e7b3f4a6d8c2e1f0b9a7d6c5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c";

// A child process spoken to by lines on its standard input and output.
class LineChild {
 public:
  explicit LineChild(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~LineChild() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  std::string read_line() {
    std::string line;
    if (!from_) return line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }
  void write_line(const std::string& line) {
    if (!to_) return;
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

class StandIn {
 public:
  StandIn() : child_({"/usr/bin/python3", STAND_IN_DEVICE_SCRIPT}) {
    auto first = nlohmann::json::parse(child_.read_line(), nullptr, false);
    if (first.is_object() && first.contains("port")) port_ = first["port"].get<std::uint16_t>();
  }
  std::uint16_t port() const { return port_; }

  // Replaces the named parts of the script.
  void script(nlohmann::json parts) {
    parts["op"] = "script";
    child_.write_line(parts.dump());
    EXPECT_EQ(child_.read_line(), R"({"ok": true})");
  }
  // The requests since the last call.
  nlohmann::json requests() {
    child_.write_line(R"({"op":"log"})");
    return nlohmann::json::parse(child_.read_line())["requests"];
  }
  // How many requests went to the target.
  static std::size_t count(const nlohmann::json& requests, std::string_view target) {
    std::size_t n = 0;
    for (const auto& r : requests) n += r["target"] == target;
    return n;
  }

 private:
  LineChild child_;
  std::uint16_t port_ = 0;
};

// A link to 127.0.0.1:<port> with the token stored in memory.
inline std::shared_ptr<vornapi::VornClient> loopback_link(std::uint16_t port,
                                                          std::shared_ptr<vornapi::MemoryTokenStore> store) {
  auto link = vornapi::make_vorn_client(std::move(store), true);
  link->port = port;
  return link;
}

// A loopback port on which nothing listens.
inline std::uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// A listener that takes connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velmora::linktest
