/*
 * Turns connection events into at most one warning text per disconnection, carried by a single
 * flag between calls.
 */
#include "disconnect_warning.hpp"

#include <utility>

#include "bridge/contract.hpp"

namespace veydra {
namespace {

constexpr std::string_view connected = contract::event::box_connected;
constexpr std::string_view disconnected = contract::event::box_disconnected;

}  // namespace

DisconnectWarning::DisconnectWarning(std::function<bool()> kill_switch_on)
    : kill_switch_on_(std::move(kill_switch_on)) {}

bool DisconnectWarning::follows(std::string_view event) {
    return event == connected || event == disconnected;
}

std::optional<texts::Text> DisconnectWarning::on_event(std::string_view event, bool window_exists) {
    if (event == connected) warned_ = false;
    // A disconnection that arrives while a window exists leaves the flag clear, so a repeated one
    // after the window is gone still warns.
    if (event != disconnected || window_exists || warned_) return std::nullopt;
    warned_ = true;
    return kill_switch_on_() ? texts::notify::disconnected_blocked : texts::notify::disconnected;
}

}  // namespace veydra
