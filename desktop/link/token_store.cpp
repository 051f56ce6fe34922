/*
 * Judges token text, words credential store failures and keeps tokens in a map behind a mutex.
 * Stored text is accepted unchecked and judged only when read back. While a failure text is set,
 * get, set and remove return it before touching the map. The trial of a store works through the
 * TokenStore interface alone: it stores a token, removes it and rewraps a failure of either step.
 */
#include "desktop/link/token_store.h"

namespace velmora::vornapi {

bool is_token_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

Error credential_error(std::string_view text) { return Error(ErrorCode::Io, "credential store: " + std::string(text)); }

Error no_secret_store_error(const Error& failure) {
  return Error(ErrorCode::Io,
               "this computer cannot keep the pairing: the system's secret store is not available (a keyring such as "
               "GNOME Keyring or KWallet provides it); " + failure.message)
      .with_param("reason", "no_secret_store");
}

Result<void> check_keeps_tokens(TokenStore& store) {
  // Not an address, so it never stands for a device; the token is all zeros.
  constexpr std::string_view key = "velmora-store-check";
  if (auto stored = store.set(key, std::string(64, '0')); !stored) {
    return std::unexpected(no_secret_store_error(stored.error()));
  }
  // A failed removal fails the check too, as the trial entry may still be in the store.
  if (auto removed = store.remove(key); !removed) return std::unexpected(no_secret_store_error(removed.error()));
  return {};
}

Result<std::optional<std::string>> MemoryTokenStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(credential_error(*failure_));
  auto it = entries_.find(key);
  // Malformed text reads as no token, not as an error: an entry of 63 digits gives none and stays
  // in the map.
  if (it == entries_.end() || !is_token_text(it->second)) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> MemoryTokenStore::set(std::string_view key, std::string_view token) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(credential_error(*failure_));
  entries_.insert_or_assign(std::string(key), std::string(token));
  return {};
}

Result<void> MemoryTokenStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(credential_error(*failure_));
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
  return {};
}

// Unlike set, this works while a failure text is set.
void MemoryTokenStore::put_raw(std::string_view key, std::string_view text) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(key), std::string(text));
}

void MemoryTokenStore::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  // None clears the failure, and the entries from before can be read again.
  failure_ = std::move(text);
}

}  // namespace velmora::vornapi
