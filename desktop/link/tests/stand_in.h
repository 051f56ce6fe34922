// Test helpers for the device link: the scripted stand-in device (a Python
// program on 127.0.0.1, driven line by line), a port where nothing listens
// and a listener that never answers.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/link/tests/line_child.h"
#include "desktop/link/tests/loopback_ports.h"
#include "desktop/link/token_store.h"
#include "desktop/link/vorn_client.h"

#ifndef STAND_IN_DEVICE_SCRIPT
#error "the build names the stand-in device's script"
#endif

namespace velmora::linktest {

// The token the stand-in opens sessions with.
inline constexpr std::string_view test_token = "5a1d0c9e7b3f4a6d8c2e1f0b9a7d6c5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c";

class StandIn {
 public:
  StandIn() : child_({python_program, STAND_IN_DEVICE_SCRIPT}) {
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

}  // namespace velmora::linktest
