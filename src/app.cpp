#include "app.hpp"

#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "api.hpp"
#include "app_handle.hpp"
#include "bridge/events.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "detector.hpp"
#include "http.hpp"
#include "json_text.hpp"
#include "killswitch.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "state.hpp"

namespace veydra {
namespace {

// The application as background tasks see it before any window exists: events go to the
// page's subscriptions (none yet), and there is no tray to update; both are logged at debug.
class HeadlessApp final : public AppHandle {
  public:
    void emit(std::string_view event, const bridge::Value& payload) override {
        log::get(log::app_target).debug("event {} {}", event, compact_json(payload));
        (void)events_.emit(event, payload);
    }
    void update_tray(TrayState state) override {
        log::get(log::app_target).debug("tray state {}", static_cast<int>(state));
    }

  private:
    bridge::EventHub events_{[](std::string_view, std::uint64_t, const std::string&) {}};
};

// SIGINT and SIGTERM ask the program to end. They are blocked before any thread starts, so
// that every thread inherits that and only the main thread's wait receives them.
sigset_t block_exit_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

[[noreturn]] void exit_now(int status) {
    spdlog::shutdown();
    std::_Exit(status);
}

}  // namespace

void run() {
    const sigset_t exit_signals = block_exit_signals();
    log::init(log::options_from_environment());
    auto& app_log = log::get(log::app_target);
    app_log.info("Veydra Desktop starting...");

    auto http_client = http::Client::create();
    if (!http_client) {
        app_log.error("Failed to build HTTP client: {}", http_client.error());
        exit_now(1);
    }
    const auto detector_state = std::make_shared<SharedDetectorState>();
    const process::SystemProcessRunner runner;
    runtime::TaskPool tasks;
    HeadlessApp app;

    bridge::Registry registry(
        [&tasks](std::function<void()> task) { tasks.spawn(std::move(task)); },
        config::permitted_operations);
    commands::register_commands(
        registry, {.api = {.base_url = std::string(api::box_base_url), .http_client = *http_client},
                   .state = detector_state,
                   .runner = runner});

    tasks.spawn([&] {
        killswitch::cleanup_orphan_rules(runner);
        detector::start_detector(app, *http_client, *detector_state);
    });

    int received = 0;
    sigwait(&exit_signals, &received);
    exit_now(0);
}

}  // namespace veydra
