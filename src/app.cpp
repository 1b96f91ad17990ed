#include "app.hpp"

#include <csignal>
#include <cstdio>
#include <memory>

#include "http.hpp"
#include "log.hpp"
#include "state.hpp"

namespace veydra {

int run() {
    log::init(log::options_from_environment());
    auto& app_log = log::get(log::app_target);
    app_log.info("Veydra Desktop starting...");

    auto http_client = http::Client::create();
    if (!http_client) {
        app_log.error("Failed to build HTTP client: {}", http_client.error());
        return 1;
    }
    auto detector_state = std::make_shared<SharedDetectorState>();

    // The window and the status stream detector take over from here once they exist;
    // until then the process waits to be ended.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}

}  // namespace veydra
