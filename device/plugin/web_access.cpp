// The Manager's side of the web server: starting and stopping it when Web
// Access changes.
#include "device/plugin/manager.h"

#include "device/core/log.h"

namespace vorn {

// Starts and stops outside the mutex: the server thread's callbacks take it,
// so a request in hand can always finish.
void Manager::applyWebState() {
    bool wanted = webEnabled();
    bool running = webRunning.load();
    if (wanted && !running) {
        std::int32_t port = webPort;
#ifdef VORN_TEST_HOOKS
        if (testWebPort != 0) port = testWebPort;
#endif
        webServer.start(
            port, [this](HttpRequest& request) { return planRequest(request); },
            [this](HttpRequest& request, HttpResponse& answer) { routeRequest(request, answer); }, signAnswer);
        webRunning.store(true);
    } else if (!wanted && running) {
        webServer.stop();
        webRunning.store(false);
        log("web: stopped");
    }
}

}  // namespace vorn
