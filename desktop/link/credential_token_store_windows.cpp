// The token store over the Windows credential manager: one generic
// credential per device address, its target "<address>.<application id>",
// the token as UTF-16 little-endian text without a terminating zero.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincred.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "desktop/base/system_error.h"
#include "desktop/base/utf16.h"
#include "desktop/link/token_store.h"

namespace velmora::vornapi {
namespace {

// CredFree releases a single credential as well as a whole enumerated list, so one deleter serves
// both.
struct CredentialFree {
  void operator()(void* p) const { ::CredFree(p); }
};

// Reads the thread's last error, so it must run before another system call can overwrite it.
Error system_failure() { return credential_error(shell::last_error_text()); }

// UTF-16 text that holds no unpaired surrogate.
bool well_formed(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a low one right after it: D83D DE00 is accepted and skipped as a
      // pair, while D83D alone fails.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Keeps no copy of a token: each call goes to the credential manager, and the application id is
// the only state.
class CredentialTokenStore : public TokenStore {
 public:
  explicit CredentialTokenStore(std::string app_id) : app_id_(std::move(app_id)) {}

  Result<std::optional<std::string>> get(std::string_view key) override {
    const std::wstring target = credential_target(key, app_id_);
    PCREDENTIALW found = nullptr;
    if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
      // A missing entry is a normal result, an empty optional; other failures are errors.
      if (::GetLastError() == ERROR_NOT_FOUND) return std::optional<std::string>();
      return std::unexpected(system_failure());
    }
    const std::unique_ptr<CREDENTIALW, CredentialFree> entry(found);
    // The size counts bytes and each UTF-16 unit takes two, so an odd size can't be text.
    if (entry->CredentialBlobSize % 2 != 0) {
      return std::unexpected(credential_error("the stored secret is not UTF-16 text"));
    }
    // The blob has no terminating zero, so its length comes from the size alone: 64 bytes make 32
    // units. An empty blob is not copied, as its pointer may be null.
    std::u16string text(entry->CredentialBlobSize / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), entry->CredentialBlob, entry->CredentialBlobSize);
    if (!well_formed(text)) return std::unexpected(credential_error("the stored secret is not UTF-16 text"));
    std::string token = shell::utf8_from_utf16(text);
    // Readable text that is not a token counts as no token, whereas broken UTF-16 above is an
    // error.
    if (!is_token_text(token)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(token));
  }

  Result<void> set(std::string_view key, std::string_view token) override {
    // These strings are not const because CREDENTIALW takes writable pointers. The entry only
    // points into them, so they must live until CredWriteW returns.
    std::wstring target = credential_target(key, app_id_);
    std::wstring user = shell::wide(key);
    std::wstring comment = L"Velmora pairing token";
    std::wstring secret = shell::wide(token);
    // wchar_t has two bytes on Windows, so a 40-character ASCII token needs 80 bytes. The limit is
    // in bytes too.
    const std::size_t bytes = secret.size() * sizeof(wchar_t);
    if (bytes > largest_credential_secret) {
      return std::unexpected(credential_error(fmt::format(
          "the secret is {} bytes, more than the {} bytes an entry holds", bytes, largest_credential_secret)));
    }
    CREDENTIALW entry{};
    entry.Type = CRED_TYPE_GENERIC;
    entry.TargetName = target.data();
    entry.Comment = comment.data();
    entry.CredentialBlobSize = static_cast<DWORD>(bytes);
    entry.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
    // The entry outlasts the logon session and can roam with the user's profile.
    entry.Persist = CRED_PERSIST_ENTERPRISE;
    entry.AttributeCount = 0;
    entry.Attributes = nullptr;
    entry.TargetAlias = nullptr;
    // The bare key is kept here so that credential_keys can list it without taking the target name
    // apart.
    entry.UserName = user.data();
    // Writing the same target name again replaces the entry.
    if (!::CredWriteW(&entry, 0)) return std::unexpected(system_failure());
    return {};
  }

  Result<void> remove(std::string_view key) override {
    const std::wstring target = credential_target(key, app_id_);
    // Removing an entry that doesn't exist succeeds, so a removal can be repeated.
    if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) && ::GetLastError() != ERROR_NOT_FOUND) {
      return std::unexpected(system_failure());
    }
    return {};
  }

 private:
  std::string app_id_;
};

}  // namespace

std::wstring credential_target(std::string_view key, std::string_view app_id) {
  return shell::wide(std::string(key) + "." + std::string(app_id));
}

Result<std::vector<std::string>> credential_keys(std::string_view app_id) {
  DWORD count = 0;
  PCREDENTIALW* list = nullptr;
  std::vector<std::string> keys;
  // A filter can only fix the start of the target name, and ours fixes its
  // end: every entry is listed and ours are picked out.
  if (!::CredEnumerateW(nullptr, 0, &count, &list)) {
    // The system reports an empty credential set as an error; here it is an empty list.
    if (::GetLastError() == ERROR_NOT_FOUND) return keys;
    return std::unexpected(system_failure());
  }
  // The list and its entries are one allocation, released once, so the entries must not be freed
  // singly.
  const std::unique_ptr<PCREDENTIALW, CredentialFree> owned(list);
  // The leading dot keeps the id "app" from matching a target that ends in "myapp".
  const std::wstring ending = shell::wide("." + std::string(app_id));
  for (DWORD i = 0; i < count; ++i) {
    const CREDENTIALW& entry = *list[i];
    // A missing name becomes empty text, which can't match because the ending holds at least the
    // dot.
    const std::wstring_view target = entry.TargetName ? entry.TargetName : L"";
    if (entry.Type != CRED_TYPE_GENERIC || !target.ends_with(ending)) continue;
    keys.push_back(shell::narrow(entry.UserName ? entry.UserName : L""));
  }
  return keys;
}

std::shared_ptr<TokenStore> keyring_token_store(std::string_view app_id) {
  return std::make_shared<CredentialTokenStore>(std::string(app_id));
}

}  // namespace velmora::vornapi
