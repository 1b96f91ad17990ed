#include "runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <latch>
#include <set>
#include <string>

#include "support/poll.hpp"

namespace veydra::runtime {
namespace {

using namespace std::chrono_literals;

// Whether the thread `id` of this process sleeps, as a worker does while it waits for work.
bool asleep(pid_t id) {
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(stat), {}};
    // The state follows the name, which is in parentheses and may hold any character.
    const auto name_end = text.rfind(')');
    return name_end != std::string::npos && text.compare(name_end + 1, 3, " S ") == 0;
}

TEST(TaskPool, ASlowTaskDoesNotHoldBackTheNext) {
    TaskPool pool;
    std::latch release(1);
    std::promise<void> quick_done;
    pool.spawn([&] { release.wait(); });
    pool.spawn([&] { quick_done.set_value(); });
    EXPECT_EQ(quick_done.get_future().wait_for(10s), std::future_status::ready);
    release.count_down();
}

TEST(TaskPool, ReusesIdleWorkers) {
    TaskPool pool;
    std::set<pid_t> threads;
    for (int i = 0; i < 5; ++i) {
        std::promise<pid_t> ran;
        pool.spawn([&] { ran.set_value(gettid()); });
        const pid_t worker = ran.get_future().get();
        threads.insert(worker);
        // Idle again, waiting for the next task.
        ASSERT_TRUE(test::eventually([&] { return asleep(worker); }));
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(pool.worker_count(), 1u);
}

TEST(TaskPool, IdleWorkersEndAndDestructionWaitsForStartedTasks) {
    std::atomic<int> ran = 0;
    {
        TaskPool pool(20ms);
        pool.spawn([&] { ++ran; });
        EXPECT_TRUE(test::eventually([&] { return pool.worker_count() == 0; }));
        // Tasks that take a while, so that some still run when the pool goes.
        for (int i = 0; i < 8; ++i) {
            pool.spawn([&] {
                std::this_thread::sleep_for(5ms);
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran, 9);
}

}  // namespace
}  // namespace veydra::runtime
