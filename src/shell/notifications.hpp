// Desktop notifications through the freedesktop notification service on the session bus.
// The page may use them; the program itself sends none.
#pragma once

#include "bridge/registry.hpp"

namespace veydra::notifications {

// "notifications.is_permission_granted" (true), "notifications.request_permission"
// ("granted"), "notifications.notify" with {"title": string, "body": string, may be left
// out} and "notifications.cancel" with {"id": the service's notification number}. The last
// two answer null or the D-Bus error text, once the service has replied.
void add_notification_operations(bridge::Registry& registry);

}  // namespace veydra::notifications
