#include "runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>

namespace veydra::runtime {
namespace {

using namespace std::chrono_literals;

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
    std::mutex mutex;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 5; ++i) {
        std::promise<void> done;
        pool.spawn([&] {
            const std::scoped_lock lock(mutex);
            threads.insert(std::this_thread::get_id());
            done.set_value();
        });
        done.get_future().wait();
        std::this_thread::sleep_for(20ms);  // the worker goes back to waiting
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(pool.worker_count(), 1u);
}

TEST(TaskPool, IdleWorkersEndAndDestructionWaitsForStartedTasks) {
    std::atomic<int> ran = 0;
    {
        TaskPool pool(20ms);
        pool.spawn([&] { ++ran; });
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(pool.worker_count(), 0u);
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
