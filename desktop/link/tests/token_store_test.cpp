// The token stores: in memory, and libsecret in a D-Bus session of the
// test's own with an unlocked gnome-keyring-daemon (the test starts itself
// again inside one; it skips where those programs are missing).
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/base/error.h"
#include "desktop/link/tests/token_store_cases.h"
#include "desktop/link/token_store.h"

namespace velmora::vornapi {
namespace {

TEST(TokenStore, InMemory) {
  MemoryTokenStore store;
  check_store(store);
  store.fail_with("the keyring is locked");
  const Error want(ErrorCode::Io, "credential store: the keyring is locked");
  EXPECT_EQ(store.get("10.0.0.1").error(), want);
  EXPECT_EQ(store.set("10.0.0.1", std::string(64, 'a')).error(), want);
  EXPECT_EQ(store.remove("10.0.0.1").error(), want);
}

// libsecret is the Linux store; the credential manager has tests of its own.
#ifndef _WIN32
constexpr const char* inside_variable = "VELMORA_KEYRING_TEST_INSIDE";
constexpr std::string_view app_id = "com.olvoplugins.velmora.test";

TEST(TokenStore, KeyringWithoutASessionBusFailsWithItsReason) {
  if (std::getenv(inside_variable)) GTEST_SKIP() << "run outside the test's D-Bus session";
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string before = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus", 1);
  auto store = keyring_token_store(app_id);
  auto got = store->get("10.0.0.1");
  auto set = store->set("10.0.0.1", std::string(64, 'a'));
  if (saved) {
    setenv("DBUS_SESSION_BUS_ADDRESS", before.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ErrorCode::Io);
  EXPECT_TRUE(got.error().message.starts_with("credential store: ")) << got.error().message;
  EXPECT_GT(got.error().message.size(), std::string_view("credential store: ").size());
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message.starts_with("credential store: ")) << set.error().message;
}

TEST(TokenStore, Keyring) {
  if (std::getenv(inside_variable)) {
    auto store = keyring_token_store(app_id);
    check_store(*store);
    return;
  }
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << program << " is not installed: the libsecret store is not tested here";
    }
  }
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string made = (std::filesystem::temp_directory_path() / "velmora-keyring-XXXXXX").string();
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const std::filesystem::path home = made;
  // The login keyring that --unlock makes is the default one.
  std::filesystem::create_directories(home / "data" / "keyrings");
  FILE* alias = std::fopen((home / "data" / "keyrings" / "default").c_str(), "w");
  ASSERT_NE(alias, nullptr);
  std::fputs("login", alias);
  std::fclose(alias);
  // A keyring of the test's own, in a home of its own, made and unlocked
  // by the daemon; the real user's keyrings are never touched.
  const std::string command = "HOME='" + home.string() + "' XDG_DATA_HOME='" + home.string() +
                              "/data' XDG_RUNTIME_DIR='" + home.string() + "' " + inside_variable +
                              "=1 dbus-run-session -- sh -c 'printf velmora-test | gnome-keyring-daemon --unlock "
                              "--components=secrets >/dev/null 2>&1 && exec \"$0\" --gtest_filter=TokenStore.Keyring' '" +
                              self + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  // The daemon may still be taking its socket folder away as it ends.
  std::error_code ignored;
  for (int attempt = 0; attempt < 50 && std::filesystem::exists(home); ++attempt) {
    if (std::filesystem::remove_all(home, ignored) == static_cast<std::uintmax_t>(-1))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}
#endif

}  // namespace
}  // namespace velmora::vornapi
