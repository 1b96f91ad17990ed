// The application handle of the desktop program: background tasks reach the page's events
// and the tray through it, from any thread.
#pragma once

#include <atomic>
#include <functional>

#include "app_handle.hpp"
#include "bridge/events.hpp"

namespace veydra::shell {

class PageWindow;

class ShellApp final : public AppHandle {
  public:
    // `update_tray_on_ui` runs on the UI thread for each tray update. `observe`, when given,
    // sees the name of every event emitted, on the emitting thread: it must only queue work.
    explicit ShellApp(std::function<void(TrayState)> update_tray_on_ui,
                      std::function<void(std::string_view event)> observe = {});

    bridge::EventHub& events() { return events_; }
    // Events reach the page once its window exists; before that nobody can listen.
    void attach(PageWindow& window) { window_ = &window; }

    void emit(std::string_view event, const bridge::Value& payload) override;
    void update_tray(TrayState state) override;

  private:
    std::function<void(TrayState)> update_tray_on_ui_;
    std::function<void(std::string_view)> observe_;
    std::atomic<PageWindow*> window_ = nullptr;
    bridge::EventHub events_;
};

}  // namespace veydra::shell
