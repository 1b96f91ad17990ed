// Waiting on the default main context, for code that answers from its loop.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace veydra::test {

// Runs the default main context until `done` holds or `limit` passes; false when the limit
// came first. A tick keeps the loop turning, so a `done` made true from another thread is seen
// without that thread waking the context.
inline bool iterate_until(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool reached = done();
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        reached = done();
    }
    g_source_remove(tick);
    return reached;
}

}  // namespace veydra::test
