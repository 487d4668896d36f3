#include "app/runtime.hpp"

#include <fmt/format.h>

#include "app/cpu_relax.hpp"
#include "app/debug_text.hpp"

namespace qv::app {

std::string JoinError::describe() const {
    if (kind == Kind::cancelled) return fmt::format("task {} was cancelled", task);
    if (!message) return fmt::format("task {} panicked", task);
    return fmt::format("task {} panicked with message {}", task, debug_quoted(*message));
}

JoinError join_error_from_current_exception(std::uint64_t task) {
    JoinError error{task, JoinError::Kind::panicked, {}};
    try {
        throw;
    } catch (const std::exception& e) {
        error.message = e.what();
    } catch (const std::string& text) {
        error.message = text;
    } catch (const char* text) {
        if (text) error.message = text;
    } catch (...) {
    }
    return error;
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : blocking_(options.blocking_keep_alive) {
    unsigned n = options.workers ? options.workers : std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto& w : workers_) w->thread = std::thread([&worker = *w] { work(worker); });
}

Runtime::~Runtime() {
    for (auto& w : workers_) w->keep_running.reset();
    for (auto& w : workers_) w->thread.join();
}

std::size_t Runtime::pick_worker() noexcept {
    // Ties go to the lowest index: a worker that has just been busy is still awake.
    std::size_t best = 0;
    std::size_t fewest = workers_[0]->tasks.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < workers_.size() && fewest > 0; ++i) {
        const std::size_t tasks = workers_[i]->tasks.load(std::memory_order_relaxed);
        if (tasks < fewest) {
            fewest = tasks;
            best = i;
        }
    }
    return best;
}

void Runtime::work(Worker& worker) {
    auto& io = worker.io;
    for (;;) {
        try {
            // Waking a sleeping thread costs more than most steps of a task, and a task's next
            // event often follows within microseconds, so watch briefly before sleeping.
            const auto until = std::chrono::steady_clock::now() + kSpin;
            std::size_t ran = 0;
            while ((ran = io.poll_one()) == 0 && !io.stopped() &&
                   std::chrono::steady_clock::now() < until) {
                cpu_relax();
            }
            if (ran > 0) continue;
            if (io.stopped() || io.run_one() == 0) return;
        } catch (...) {
            // Tasks catch their own failures; anything else must not stop the worker.
        }
    }
}

Runtime& Runtime::global() {
    // Never destroyed: tasks may still be running while the process exits.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

void Runtime::spawn(asio::awaitable<void> task) {
    Worker& worker = *workers_[pick_worker()];
    worker.tasks.fetch_add(1, std::memory_order_relaxed);
    try {
        asio::co_spawn(worker.io, std::move(task), [&worker](const std::exception_ptr&) {
            worker.tasks.fetch_sub(1, std::memory_order_relaxed);
        });
    } catch (...) {
        worker.tasks.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
}

}  // namespace qv::app
