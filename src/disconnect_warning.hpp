// The warning that the box went away, as the back end gives it: the page warns as long as it
// exists, so the back end warns only while there is no window (started hidden in the tray,
// the web view never made), once per disconnection.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "texts.hpp"

namespace veydra {

class DisconnectWarning {
  public:
    // `kill_switch_on` is asked only when a warning is due: the traffic is then blocked
    // rather than unprotected.
    explicit DisconnectWarning(std::function<bool()> kill_switch_on);

    // Whether on_event has anything to do with that event: "box-connected" and
    // "box-disconnected".
    static bool follows(std::string_view event);

    // The warning to send for an event of the detector, if the back end sends one: on
    // "box-disconnected" while no window exists, and not again before the box is back
    // ("box-connected").
    std::optional<texts::Text> on_event(std::string_view event, bool window_exists);

  private:
    std::function<bool()> kill_switch_on_;
    bool warned_ = false;
};

}  // namespace veydra
