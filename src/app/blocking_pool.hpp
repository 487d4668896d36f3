#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::app {

// Threads for blocking work. A job never waits behind another: when no thread is idle a new one
// is started, and a thread that stays idle for `keep_alive` ends.
class BlockingPool {
  public:
    // Called exactly once: with true on a pool thread, or with false on the submitting thread
    // when the pool cannot run it (it is stopping, or no thread exists and none can be started).
    using Job = std::move_only_function<void(bool run)>;

    explicit BlockingPool(std::chrono::milliseconds keep_alive);
    // Lets the jobs already handed over finish, then joins every thread.
    ~BlockingPool();

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(Job job);

    std::size_t thread_count() const;
    std::size_t idle_count() const;

  private:
    static constexpr std::chrono::microseconds kSpin{50};

    void serve();
    void spin(std::unique_lock<std::mutex>& lock);
    void join_finished(std::unique_lock<std::mutex>& lock);

    const std::chrono::milliseconds keep_alive_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> pending_;
    std::size_t idle_ = 0;
    std::size_t starting_ = 0;
    std::size_t spinning_ = 0;
    std::atomic<std::size_t> pending_size_{0};
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> finished_;
    bool stopping_ = false;
};

}  // namespace qv::app
