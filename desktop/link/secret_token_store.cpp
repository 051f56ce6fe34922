// The token store over libsecret: one item per device address in the
// default collection, found by the application id and the address.
#include <libsecret/secret.h>

#include <memory>

#include "desktop/link/token_store.h"

namespace velmora::vornapi {
namespace {

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown failure"; }
};

class KeyringTokenStore : public TokenStore {
 public:
  explicit KeyringTokenStore(std::string app_id) : app_id_(std::move(app_id)) {
    // Items carry the application id as their schema name and the address
    // as their one attribute.
    schema_.name = app_id_.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0].name = "address";
    schema_.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  }

  Result<std::optional<std::string>> get(std::string_view key) override {
    const std::string address(key);
    ErrorHolder failed;
    gchar* secret = secret_password_lookup_sync(&schema_, nullptr, &failed.error, "address", address.c_str(), nullptr);
    if (failed.error) return std::unexpected(credential_error(failed.text()));
    if (!secret) return std::optional<std::string>();
    std::string text(secret);
    secret_password_free(secret);
    if (!is_token_text(text)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
  }

  Result<void> set(std::string_view key, std::string_view token) override {
    const std::string address(key);
    const std::string secret(token);
    const std::string label = "Velmora pairing token for " + address;
    ErrorHolder failed;
    // Storing under the same attributes replaces the old item.
    const gboolean stored = secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                       nullptr, &failed.error, "address", address.c_str(), nullptr);
    if (!stored || failed.error) return std::unexpected(credential_error(failed.text()));
    return {};
  }

  Result<void> remove(std::string_view key) override {
    const std::string address(key);
    ErrorHolder failed;
    // FALSE without an error: there was nothing to remove.
    secret_password_clear_sync(&schema_, nullptr, &failed.error, "address", address.c_str(), nullptr);
    if (failed.error) return std::unexpected(credential_error(failed.text()));
    return {};
  }

 private:
  std::string app_id_;
  SecretSchema schema_{};
};

}  // namespace

std::shared_ptr<TokenStore> keyring_token_store(std::string_view app_id) {
  return std::make_shared<KeyringTokenStore>(std::string(app_id));
}

}  // namespace velmora::vornapi
