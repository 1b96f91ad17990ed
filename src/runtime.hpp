// Background tasks: each runs on a worker thread of its own, so a slow task (a 30-second
// WiFi scan, the status stream) never delays another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veydra::runtime {

// A pool that reuses idle workers and starts a new one when all are busy. Workers left idle
// for `idle_limit` end, so a burst of tasks does not keep its threads forever.
class TaskPool {
  public:
    explicit TaskPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
    // Waits for the tasks already started. The program's own pool is never destroyed: tasks
    // such as the status stream run until the process ends.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::function<void()> task);

    std::size_t worker_count() const;

  private:
    void work();

    const std::chrono::milliseconds idle_limit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::jthread> workers_;
    std::vector<std::thread::id> finished_;  // workers that ended idle, to be joined
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace veydra::runtime
