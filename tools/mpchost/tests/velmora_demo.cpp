// The device plugin at work in mpchost, for scripts/demo: the plugin of a
// build with the test seams runs in the host's library form on a drive that
// is a plain folder (no root needed), with the log in a folder of its own and
// the release list asked of a closed port on 127.0.0.1, so nothing beyond
// loopback is reached. It prints the screen's texts after the start-up
// Refresh, presses INSTALL on the selected package and prints them again.
//
// usage: velmora_demo <drive folder> <log folder>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>

#include "device/core/files.h"
#include "device/core/paths.h"
#include "device/core/system_paths.h"
#include "device/packages/release_list.h"
#include "device/plugin/manager.h"
#include "device/plugin/velmora_plugin.h"
#include "tools/mpchost/host.h"

namespace {

std::string driveFolder;

void prepare(vorn::Manager& m) {
    m.driveScanner = [] {
        vorn::Drive drive;
        drive.name = vorn::baseName(driveFolder);
        drive.mount = driveFolder;
        drive.fsType = "ext4";
        drive.internal = true;
        vorn::diskUsage(driveFolder, drive.free, drive.total);
        return std::vector<vorn::Drive>{drive};
    };
}

// A port on 127.0.0.1 that is bound but never listens: every connection is refused.
int closedPort(int& socketFd) {
    socketFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socketFd < 0 || ::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

bool idle(vorn::Manager& m) {
    std::lock_guard lock(m.mutex);
    return m.queue.empty() && !m.busy;
}

bool waitIdle(vorn::Manager& m) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A job queued by a press may still be on its way to the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (!idle(m)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void printScreen(mpchost::Host& host, vorn::Manager& m) {
    for (std::int32_t i = 0; i < host.numParams(); ++i) {
        if (!Velmora::isDisplayText(i)) continue;
        const std::string text = host.paramDisplay(i);
        if (text.empty()) continue;
        std::printf("param %" PRId32 " \"%s\" = \"%s\"\n", i, host.paramName(i).c_str(), text.c_str());
    }
    std::lock_guard lock(m.mutex);
    for (auto r = m.history.rbegin(); r != m.history.rend(); ++r) {
        std::printf("history: %s %s\n", r->ok ? "OK  " : "FAIL", r->text.c_str());
    }
    for (const std::string& error : m.catalogErrors) std::printf("catalog: %s\n", error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora_demo <drive folder> <log folder>\n");
        return 2;
    }
    driveFolder = argv[1];
    vorn::SystemPaths::setLogFolder(argv[2]);
    int socketFd = -1;
    const int port = closedPort(socketFd);
    if (port == 0) {
        std::fprintf(stderr, "velmora_demo: no port on 127.0.0.1\n");
        return 1;
    }
    const std::string releases = "https://127.0.0.1:" + std::to_string(port) + "/releases";
    vorn::setReleaseSourceForTests(vorn::releaseSigningKeys(), releases);
    vorn::Manager::creationHook = prepare;

    mpchost::Host host;
    if (!host.attach(velmoraMain)) {
        std::fprintf(stderr, "velmora_demo: %s\n", host.error().c_str());
        return 1;
    }
    host.resume();
    vorn::Manager* m = vorn::Manager::acquire();
    int status = 0;
    if (!waitIdle(*m)) {
        std::fprintf(stderr, "velmora_demo: the start-up Refresh did not end\n");
        status = 1;
    }
    std::printf("-- the screen after the start-up Refresh\n");
    printScreen(host, *m);

    std::printf("-- INSTALL pressed on \"%s\"\n", host.paramDisplay(12).c_str());
    host.setParameter(23, 1.0f);
    if (!waitIdle(*m)) {
        std::fprintf(stderr, "velmora_demo: the install did not end\n");
        status = 1;
    }
    std::printf("-- the screen after the install\n");
    printScreen(host, *m);

    vorn::Manager::release();
    host.close();
    ::close(socketFd);
    return status;
}
