#include "shell/ui_thread.hpp"

#include <glib.h>

namespace veydra::shell {

void post_to_ui(std::function<void()> work) {
    // Idle sources of one priority run in the order they were added, which keeps each
    // emitter's events in order.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace veydra::shell
