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

Runtime::Runtime(Options options)
    : blocking_(options.blocking_keep_alive), keep_running_(asio::make_work_guard(io_)) {
    unsigned n = options.workers ? options.workers : std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

void Runtime::work() {
    for (;;) {
        try {
            if (io_.poll_one() > 0) continue;
            if (io_.stopped()) return;
            // As in the blocking pool: one idle worker at a time watches briefly before sleeping.
            unsigned none = 0;
            if (spinning_.compare_exchange_strong(none, 1)) {
                const auto until = std::chrono::steady_clock::now() + kSpin;
                std::size_t ran = 0;
                while (ran == 0 && !io_.stopped() && std::chrono::steady_clock::now() < until) {
                    ran = io_.poll_one();
                    if (ran == 0) cpu_relax();
                }
                spinning_.store(0);
                if (ran > 0) continue;
                if (io_.stopped()) return;
            }
            if (io_.run_one() == 0) return;
        } catch (...) {
            // Tasks catch their own failures; anything else must not stop the worker.
        }
    }
}

Runtime::~Runtime() {
    keep_running_.reset();
    for (auto& w : workers_) w.join();
}

Runtime& Runtime::global() {
    // Never destroyed: tasks may still be running while the process exits.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), asio::detached);
}

}  // namespace qv::app
