// Waiting for what another thread or process brings about: the condition is asked again every
// few milliseconds until it holds or a generous limit passes, so that a slow or busy machine
// only makes a test wait longer, never fail.
#pragma once

#include <chrono>
#include <thread>

namespace veydra::test {

// Whether `condition` held within `limit`.
template <typename Condition>
bool eventually(Condition&& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace veydra::test
