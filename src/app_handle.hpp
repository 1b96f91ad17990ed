// What back-end tasks reach of the application: the page's events and the tray.
#pragma once

#include <string_view>

#include "bridge/registry.hpp"
#include "state.hpp"

namespace veydra {

// Safe to call from any thread; the work is carried to the UI thread. Neither call reports
// failure: an event nobody can receive and a tray that is missing are both ignored.
class AppHandle {
  public:
    virtual ~AppHandle() = default;
    virtual void emit(std::string_view event, const bridge::Value& payload) = 0;
    virtual void update_tray(TrayState state) = 0;
};

}  // namespace veydra
