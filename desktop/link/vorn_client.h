// The link record: what every device-link operation shares for the life of
// the program, made once at start-up. Its settings never change afterwards;
// its two maps have locks of their own, held for one lookup or update only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/base/error.h"
#include "desktop/link/address.h"
#include "desktop/link/token_store.h"

namespace velmora::vornapi {

// One signed-request session with a device.
struct Session {
  std::string token;  // the pairing token it was opened with
  std::string id;     // 32 hex digits, the device's
  std::string key;    // 64 hex digits
  std::uint64_t seq = 0;
};

class SessionCache {
 public:
  // A copy of the device's session with its number already counted up;
  // none when there is none or it was opened with another token.
  std::optional<Session> next_request(const Ipv4& address, std::string_view token);
  std::optional<Session> remove(const Ipv4& address);
  void insert(const Ipv4& address, Session session);

 private:
  std::mutex mutex_;
  std::map<Ipv4, Session> sessions_;
};

// Whether the last vorn_get of each device reached it.
class Reachability {
 public:
  // Stores `reached` and gives the value it replaces.
  std::optional<bool> exchange(const Ipv4& address, bool reached);

 private:
  std::mutex mutex_;
  std::map<Ipv4, bool> reached_;
};

struct VornClient {
  explicit VornClient(std::shared_ptr<TokenStore> store) : token_store(std::move(store)) {}

  const std::shared_ptr<TokenStore> token_store;
  Reachability reachability;
  SessionCache sessions;
  std::chrono::milliseconds connect_timeout{1500};
  // One whole request, from sending to the end of the answer.
  std::chrono::milliseconds request_timeout{15000};
  // An upload that makes no progress for longer than this ends.
  std::chrono::milliseconds stall_timeout{30000};
  std::uint16_t port = 8770;
  // Admits 127.0.0.0/8 as a device address; off in the app, on for tests.
  bool allow_loopback = false;
  // Set once a hello has logged that the token store cannot be read, so a
  // session without a secret store gets that warning once, not per hello.
  std::atomic<bool> store_failure_logged{false};
};

// The record as start-up makes it: these values, empty maps.
std::shared_ptr<VornClient> make_vorn_client(std::shared_ptr<TokenStore> store, bool allow_loopback = false);

// "http://<address>:<port><target>".
std::string device_url(const VornClient& link, const Ipv4& address, std::string_view target);

}  // namespace velmora::vornapi
