// The token store on the credential manager, for real (wine implements it):
// the common cases, the entry's fields as other programs see them, the
// listing, the secret limit and texts outside ASCII.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincred.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "desktop/base/utf16.h"
#include "desktop/link/tests/token_store_cases.h"
#include "desktop/link/token_store.h"

namespace velmora::vornapi {
namespace {

// An identifier of the run's own, so that no other entry is touched.
std::string test_app_id() { return "com.olvoplugins.velmora.test-" + std::to_string(::GetCurrentProcessId()); }

struct Entry {
  std::wstring user;
  std::string blob;
  DWORD type = 0;
  DWORD persist = 0;
  DWORD attributes = 0;
  bool alias = false;
};

std::optional<Entry> read_entry(const std::wstring& target) {
  PCREDENTIALW found = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) return std::nullopt;
  Entry e{found->UserName ? found->UserName : L"",
          std::string(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize),
          found->Type,
          found->Persist,
          found->AttributeCount,
          found->TargetAlias && *found->TargetAlias};
  ::CredFree(found);
  return e;
}

// Another program's entry under our target name, with any secret bytes.
bool write_raw(const std::wstring& target, const std::string& blob) {
  std::wstring name = target;
  CREDENTIALW entry{};
  entry.Type = CRED_TYPE_GENERIC;
  entry.TargetName = name.data();
  entry.CredentialBlobSize = static_cast<DWORD>(blob.size());
  entry.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
  entry.Persist = CRED_PERSIST_LOCAL_MACHINE;
  return ::CredWriteW(&entry, 0);
}

TEST(CredentialStore, CommonCases) {
  const std::string app_id = test_app_id();
  auto store = keyring_token_store(app_id);
  check_store(*store);
  EXPECT_EQ(credential_keys(app_id).value(), std::vector<std::string>{});
}

TEST(CredentialStore, TheEntryAsTheCredentialManagerHoldsIt) {
  const std::string app_id = test_app_id();
  auto store = keyring_token_store(app_id);
  const std::string token = std::string(32, 'a') + std::string(32, 'F');
  ASSERT_TRUE(store->set("192.168.1.20", token));
  const std::wstring target = credential_target("192.168.1.20", app_id);
  EXPECT_EQ(target, shell::wide("192.168.1.20." + app_id));
  const auto entry = read_entry(target);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->user, L"192.168.1.20");
  EXPECT_EQ(entry->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(entry->persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(entry->attributes, 0u);
  EXPECT_FALSE(entry->alias);
  // UTF-16 little-endian, no terminating zero: 128 bytes for 64 digits.
  std::string want;
  for (const char c : token) want += std::string{c, '\0'};
  EXPECT_EQ(entry->blob, want);

  // Overwriting keeps one entry; the listing names each key once.
  ASSERT_TRUE(store->set("192.168.1.20", std::string(64, '7')));
  ASSERT_TRUE(store->set("10.0.0.9", std::string(64, '8')));
  auto keys = credential_keys(app_id);
  ASSERT_TRUE(keys) << keys.error().message;
  std::ranges::sort(*keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"10.0.0.9", "192.168.1.20"}));
  EXPECT_EQ(store->get("192.168.1.20").value(), std::string(64, '7'));
  // Another application's entries are not ours.
  EXPECT_EQ(credential_keys(app_id + ".other").value(), std::vector<std::string>{});
  EXPECT_TRUE(store->remove("192.168.1.20"));
  EXPECT_TRUE(store->remove("10.0.0.9"));
  EXPECT_FALSE(read_entry(target));
  EXPECT_EQ(credential_keys(app_id).value(), std::vector<std::string>{});
}

TEST(CredentialStore, SecretsTheStoreCannotHoldOrRead) {
  const std::string app_id = test_app_id();
  auto store = keyring_token_store(app_id);
  // 1280 UTF-16 units fill the 2560 bytes an entry holds; one more is refused.
  EXPECT_TRUE(store->set("10.0.0.1", std::string(1280, 'a')));
  EXPECT_EQ(store->get("10.0.0.1").value(), std::nullopt);
  const auto refused = store->set("10.0.0.1", std::string(1281, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            Error(ErrorCode::Io, "credential store: the secret is 2562 bytes, more than the 2560 bytes an entry holds"));
  EXPECT_EQ(read_entry(credential_target("10.0.0.1", app_id))->blob.size(), 2560u) << "the old entry stays";

  // What other programs stored: an odd byte count or an unpaired surrogate
  // is no UTF-16 text and fails; well-formed text that is no token reads as none.
  struct Row {
    std::string blob;
    bool fails;
  };
  const Row rows[] = {
      {std::string("a\0b", 3), true},
      {std::string("\x00\xd8", 2) + std::string("a\0", 2), true},
      {std::string("\x00\xdc", 2), true},
      {std::string("\xe9\0", 2), false},
      {std::string(), false},
  };
  const std::wstring target = credential_target("10.0.0.2", app_id);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.blob.size());
    ASSERT_TRUE(write_raw(target, row.blob));
    const auto got = store->get("10.0.0.2");
    if (row.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), Error(ErrorCode::Io, "credential store: the stored secret is not UTF-16 text"));
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, std::nullopt);
    }
  }
  EXPECT_TRUE(store->remove("10.0.0.2"));
  EXPECT_TRUE(store->remove("10.0.0.1"));
}

TEST(CredentialStore, NamesOutsideAscii) {
  // Keys and identifiers reach the credential manager as UTF-16, never
  // through the ANSI code page.
  const std::string app_id = test_app_id() + ".gerät-é";
  const std::string key = "Gerät 🎛 Studio";
  auto store = keyring_token_store(app_id);
  ASSERT_TRUE(store->set(key, std::string(64, 'c')));
  const auto entry = read_entry(shell::wide(key + "." + app_id));
  ASSERT_TRUE(entry);
  EXPECT_EQ(shell::narrow(entry->user), key);
  EXPECT_EQ(store->get(key).value(), std::string(64, 'c'));
  EXPECT_EQ(credential_keys(app_id).value(), std::vector<std::string>{key});
  EXPECT_TRUE(store->remove(key));
  EXPECT_EQ(store->get(key).value(), std::nullopt);
}

}  // namespace
}  // namespace velmora::vornapi
