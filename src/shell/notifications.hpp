// Desktop notifications through the freedesktop notification service on the session bus:
// the page's, and the back end's own.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "bridge/registry.hpp"

namespace veydra::notifications {

using Sent = std::function<void(std::expected<void, std::string>)>;

// Shows a notification of the program with that title and body. Safe from any thread: the
// call is made from the UI thread. `sent`, on the UI thread, gets the service's refusal or
// the bus's error once it has answered; without it, a failure is logged.
void send(std::string title, std::string body = {}, Sent sent = {});

// "notifications.notify" with {"title": string, "body": string, may be left out}: answers null
// or the D-Bus error text, once the service has replied.
void add_notification_operations(bridge::Registry& registry);

}  // namespace veydra::notifications
