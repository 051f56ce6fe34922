/*
 * Hands out per-device session copies, remembers whether each device was reached, and builds the
 * link record and device URLs. The two maps are changed only under their own mutex, and callers
 * get copies or old values, not references into them.
 */
#include "desktop/link/vorn_client.h"

#include <fmt/format.h>

namespace velmora::vornapi {

std::optional<Session> SessionCache::next_request(const Ipv4& address, std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(address);
  if (it == sessions_.end() || it->second.token != token) return std::nullopt;
  // Counting and copying under one lock gives concurrent requests different numbers: from a stored
  // seq of 4, one gets 5 and the other 6.
  ++it->second.seq;
  return it->second;
}

std::optional<Session> SessionCache::remove(const Ipv4& address) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(address);
  if (it == sessions_.end()) return std::nullopt;
  Session removed = std::move(it->second);
  sessions_.erase(it);
  return removed;
}

void SessionCache::insert(const Ipv4& address, Session session) {
  std::lock_guard lock(mutex_);
  sessions_.insert_or_assign(address, std::move(session));
}

std::optional<bool> Reachability::exchange(const Ipv4& address, bool reached) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing value alone, so the first report for an address gives none.
  auto [it, added] = reached_.try_emplace(address, reached);
  if (added) return std::nullopt;
  return std::exchange(it->second, reached);
}

std::shared_ptr<VornClient> make_vorn_client(std::shared_ptr<TokenStore> store, bool allow_loopback) {
  auto link = std::make_shared<VornClient>(std::move(store));
  link->allow_loopback = allow_loopback;
  return link;
}

std::string device_url(const VornClient& link, const Ipv4& address, std::string_view target) {
  return fmt::format("http://{}:{}{}", ipv4_text(address), link.port, target);
}

}  // namespace velmora::vornapi
