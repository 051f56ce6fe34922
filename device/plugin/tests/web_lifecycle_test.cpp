// The web server as the Manager runs it: listening on 8770 after start-up,
// retrying while the port is taken, and "web: stopped" once when Web Access
// goes off, only after the connection in hand has ended.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "device/plugin/manager.h"
#include "device/plugin/tests/namespace_rig.h"
#include "device/plugin/tests/test_support.h"
#include "device/web/tests/raw_client.h"

namespace {

using plugintest::countLog;
using plugintest::logMessages;
using plugintest::waitFor;
using vorn::Manager;

constexpr const char* kListening = "web: listening on port 8770";

class WebLifecycle : public plugintest::NamespaceTest {};

// A listening socket on 8770 of every address, as another program would hold it.
int occupyPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8770);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// The server itself refuses a foreign Host, whatever the API behind it does.
int foreignHostStatus() {
    return webtest::parseAnswer(webtest::exchange(8770, "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n")).status;
}

TEST_F(WebLifecycle, ListensAndStopsOnceAfterTheConnectionInHand) {
    IN_NAMESPACE();
    Manager* m = Manager::acquire();
    ASSERT_TRUE(waitFor([] { return countLog(kListening) == 1; }));
    EXPECT_TRUE(m->webRunning.load());
    EXPECT_EQ(foreignHostStatus(), 403);

    // A head still on its way holds the server in its connection.
    int held = webtest::connectLoopback(8770);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(webtest::sendAll(held, "GET / HTTP/1.1\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // accepted within a poll of 250 ms
    {
        std::lock_guard lock(m->mutex);
        m->web = false;
    }
    std::atomic<bool> applied{false};
    std::thread off([&] {
        m->applyWebState();
        applied = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(applied.load());
    EXPECT_EQ(countLog("web: stopped"), 0);
    ::close(held);
    off.join();
    EXPECT_EQ(countLog("web: stopped"), 1);
    EXPECT_FALSE(m->webRunning.load());
    EXPECT_FALSE(m->webServer.listening.load());
    EXPECT_EQ(webtest::connectLoopback(8770), -1);

    m->applyWebState();  // already off: nothing more
    EXPECT_EQ(countLog("web: stopped"), 1);
    {
        std::lock_guard lock(m->mutex);
        m->web = true;
    }
    m->applyWebState();
    ASSERT_TRUE(waitFor([] { return countLog(kListening) == 2; }));
    EXPECT_EQ(foreignHostStatus(), 403);
    Manager::release();
    // The last release ends the server without the Web Access line.
    EXPECT_EQ(webtest::connectLoopback(8770), -1);
    EXPECT_EQ(countLog("web: stopped"), 1);
}

TEST_F(WebLifecycle, RetriesWhileThePortIsTaken) {
    IN_NAMESPACE();
    int other = occupyPort();
    ASSERT_GE(other, 0);
    Manager::acquire();
    const std::string busy = "web: port 8770 busy (Address already in use), retrying";
    ASSERT_TRUE(waitFor([&] { return countLog(busy) >= 1; }));
    EXPECT_EQ(countLog(kListening), 0);
    ::close(other);
    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([] { return countLog(kListening) == 1; }));
    // One retry interval of 5 s, with room for the emulator.
    EXPECT_LT(std::chrono::steady_clock::now() - freed, std::chrono::seconds(15));
    EXPECT_EQ(foreignHostStatus(), 403);
    Manager::release();
}

}  // namespace
