/*
 * Runs queued tasks on worker threads that are started on demand and end after idling too long.
 * spawn either wakes an idle worker or adds one, and work is the loop of each worker; the queue,
 * the counters and the worker lists are shared under one mutex.
 */
#include "runtime.hpp"

#include <algorithm>

namespace veydra::runtime {

TaskPool::TaskPool(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}

TaskPool::~TaskPool() {
    {
        const std::scoped_lock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined here rather than by member destruction, which would destroy finished_ while workers
    // still add to it.
    workers_.clear();  // joins
}

void TaskPool::spawn(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    // A woken worker counts as idle until it gets the lock, so idle_ is compared with the whole
    // queue: with one idle worker and two tasks queued, a new worker starts.
    if (idle_ >= queue_.size()) {
        lock.unlock();
        wake_.notify_one();
        return;
    }
    // Join the workers that ended while idle before adding a new one.
    std::erase_if(workers_, [this](std::jthread& worker) {
        if (std::ranges::find(finished_, worker.get_id()) == finished_.end()) return false;
        worker.join();
        return true;
    });
    finished_.clear();
    workers_.emplace_back([this] { work(); });
}

std::size_t TaskPool::worker_count() const {
    const std::scoped_lock lock(mutex_);
    return workers_.size() - finished_.size();
}

void TaskPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken =
            wake_.wait_for(lock, idle_limit_, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        // The queue is checked before stopping_, so tasks still queued at shutdown are run.
        if (queue_.empty()) {
            if (!woken || stopping_) {
                finished_.push_back(std::this_thread::get_id());
                return;
            }
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // Runs unlocked, so a task may call spawn itself. It must not throw: an exception leaving
        // the thread ends the process.
        task();
        lock.lock();
    }
}

}  // namespace veydra::runtime
