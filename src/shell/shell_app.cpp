/*
 * Passes events to the page's window and tray updates to the UI thread, for callers on any thread.
 */
#include "shell/shell_app.hpp"

#include "shell/page_window.hpp"
#include "shell/ui_thread.hpp"

namespace veydra::shell {

ShellApp::ShellApp(std::function<void(TrayState)> update_tray_on_ui,
                   std::function<void(std::string_view)> observe)
    : update_tray_on_ui_(std::move(update_tray_on_ui)),
      observe_(std::move(observe)),
      events_(
          [this](std::string_view event, std::uint64_t subscription, const std::string& payload) {
              // Null until `attach`; atomic because emitting threads read it while the UI side
              // sets it.
              if (auto* window = window_.load()) {
                  window->deliver_event(event, subscription, payload);
              }
          }) {}

void ShellApp::emit(std::string_view event, const bridge::Value& payload) {
    (void)events_.emit(event, payload);  // an event nobody can receive is dropped
    // Told of the event whether or not the page could receive it.
    if (observe_) observe_(event);
}

void ShellApp::update_tray(TrayState state) {
    post_to_ui([this, state] { update_tray_on_ui_(state); });
}

}  // namespace veydra::shell
