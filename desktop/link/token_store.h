// Where pairing tokens live: one entry per device address (dotted decimal).
// The link holds one shared store; implementations are used from several
// command threads at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/error.h"

namespace velmora::vornapi {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored token; none when there is no entry or it is not 64 hex
  // digits (either case). Failures are io "credential store: <text>".
  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  // Replaces any token stored under the key.
  virtual Result<void> set(std::string_view key, std::string_view token) = 0;
  // Removing a missing entry succeeds.
  virtual Result<void> remove(std::string_view key) = 0;
};

// A token as the store may hand it out: exactly 64 digits 0-9, a-f, A-F.
bool is_token_text(std::string_view text);
// io "credential store: <text>".
Error credential_error(std::string_view text);

// Whether the store can keep a token: one is stored under a key no device
// has and removed again. Pairing asks before it sends anything, so a
// device is never paired with a computer that cannot remember it. The
// Error (io, params {"reason": "no_secret_store"}) names what is missing
// and ends with the store's own text.
Result<void> check_keeps_tokens(TokenStore& store);
// The Error of check_keeps_tokens for the store's failure.
Error no_secret_store_error(const Error& failure);

// Tokens in memory, for tests and test runs; `fail_with` makes every call
// fail with that credential-store text until cleared.
class MemoryTokenStore : public TokenStore {
 public:
  Result<std::optional<std::string>> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view token) override;
  Result<void> remove(std::string_view key) override;

  // Stores any text under the key, as another program might have.
  void put_raw(std::string_view key, std::string_view text);
  void fail_with(std::optional<std::string> text);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<std::string> failure_;
};

// The system's secret store (libsecret on Linux, the credential manager on
// Windows): the token under the application id and the address, never in a
// file of ours.
std::shared_ptr<TokenStore> keyring_token_store(std::string_view app_id);

#ifdef _WIN32
// The credential manager holds at most this many secret bytes per entry; the
// store refuses more itself, as not every credential manager checks.
inline constexpr std::size_t largest_credential_secret = 5 * 512;
// An entry's target name: "<key>.<application id>".
std::wstring credential_target(std::string_view key, std::string_view app_id);
// The keys (user names) of the application's entries, in the credential
// manager's order.
Result<std::vector<std::string>> credential_keys(std::string_view app_id);
#endif

}  // namespace velmora::vornapi
