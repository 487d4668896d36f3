#include "app/blocking_pool.hpp"

#include <algorithm>

#include "app/cpu_relax.hpp"

namespace qv::app {

BlockingPool::BlockingPool(std::chrono::milliseconds keep_alive) : keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Threads never leave while jobs are pending, so joining here waits for all of them.
    std::unique_lock lock(mutex_);
    threads.swap(threads_);
    lock.unlock();
    for (auto& t : threads) t.join();
}

void BlockingPool::submit(Job job) {
    std::unique_lock lock(mutex_);
    join_finished(lock);
    if (stopping_) {
        lock.unlock();
        job(false);
        return;
    }
    pending_.push_back(std::move(job));
    pending_size_.store(pending_.size(), std::memory_order_release);
    // Idle threads and threads still starting each take one pending job.
    if (pending_.size() <= idle_ + starting_) {
        const bool spinner_takes_it = pending_.size() <= spinning_;
        lock.unlock();
        if (!spinner_takes_it) wake_.notify_one();
        return;
    }
    try {
        threads_.emplace_back([this] { serve(); });
        ++starting_;
    } catch (...) {
        // A busy thread takes the job when it is done; with no thread at all nobody would.
        if (threads_.empty()) {
            Job lost = std::move(pending_.back());
            pending_.pop_back();
            pending_size_.store(pending_.size(), std::memory_order_relaxed);
            lock.unlock();
            lost(false);
        }
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size() - finished_.size();
}

std::size_t BlockingPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

void BlockingPool::serve() {
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
        if (pending_.empty()) {
            ++idle_;
            if (spinning_ == 0) spin(lock);
            bool has_work = !pending_.empty() || stopping_;
            if (!has_work) {
                has_work = wake_.wait_for(lock, keep_alive_,
                                          [this] { return !pending_.empty() || stopping_; });
            }
            --idle_;
            if (!has_work || pending_.empty()) break;
        }
        Job job = std::move(pending_.front());
        pending_.pop_front();
        pending_size_.store(pending_.size(), std::memory_order_relaxed);
        lock.unlock();
        try {
            job(true);
        } catch (...) {
            // Jobs report their own failures; a stray one must not end the thread.
        }
        job = nullptr;
        lock.lock();
    }
    finished_.push_back(std::this_thread::get_id());
}

// Waking a sleeping thread costs far more than a short job, and jobs tend to come in runs, so
// one idle thread at a time watches for work briefly before it sleeps.
void BlockingPool::spin(std::unique_lock<std::mutex>& lock) {
    ++spinning_;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (pending_size_.load(std::memory_order_acquire) == 0 &&
           std::chrono::steady_clock::now() < until) {
        cpu_relax();
    }
    lock.lock();
    --spinning_;
}

// Joins the threads that have left serve(); each is at most a few instructions from its end.
void BlockingPool::join_finished(std::unique_lock<std::mutex>& lock) {
    if (finished_.empty()) return;
    std::vector<std::thread> done;
    for (auto id : finished_) {
        auto it = std::find_if(threads_.begin(), threads_.end(),
                               [id](const std::thread& t) { return t.get_id() == id; });
        if (it != threads_.end()) {
            done.push_back(std::move(*it));
            *it = std::move(threads_.back());
            threads_.pop_back();
        }
    }
    finished_.clear();
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
}

}  // namespace qv::app
