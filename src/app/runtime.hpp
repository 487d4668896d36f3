#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "app/blocking_pool.hpp"

namespace qv::app {

// Why a blocking job gave no result.
struct JoinError {
    enum class Kind { panicked, cancelled };
    std::uint64_t task = 0;
    Kind kind = Kind::panicked;
    std::optional<std::string> message;  // the failure's text, when it carried one

    // "task 7 panicked with message \"boom\"", "task 7 panicked" or "task 7 was cancelled".
    std::string describe() const;
};

// The JoinError of the exception being handled (call inside a catch block).
JoinError join_error_from_current_exception(std::uint64_t task);

template <class T>
using Joined = std::expected<T, JoinError>;

// What a blocking job yields: its return value, or std::monostate for a void job.
template <class F>
using BlockingResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                          std::invoke_result_t<F&>>;

// The asynchronous run time: worker threads that run tasks (coroutines) and a blocking pool for
// the work they hand over, so a slow job never holds a worker or waits for one. Each worker has
// an event queue of its own, and a new task goes to the worker with the fewest tasks: one shared
// queue woke a sleeping worker for every event, which cost several times the call itself.
class Runtime {
  public:
    struct Options {
        unsigned workers = 0;  // 0: one per hardware thread
        std::chrono::milliseconds blocking_keep_alive{10'000};
    };
    using Executor = asio::io_context::executor_type;

    Runtime();
    explicit Runtime(Options options);
    // Waits for every task in flight to end, then stops the threads.
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide run time, created on first use and kept until the process ends.
    static Runtime& global();

    // The executor of the worker with the fewest tasks, or of worker `index`.
    Executor executor() noexcept { return workers_[pick_worker()]->io.get_executor(); }
    Executor worker_executor(std::size_t index) noexcept {
        return workers_[index]->io.get_executor();
    }
    std::uint64_t next_task_id() noexcept {
        return next_task_.fetch_add(1, std::memory_order_relaxed);
    }
    std::size_t worker_count() const noexcept { return workers_.size(); }
    std::size_t blocking_thread_count() const { return blocking_.thread_count(); }

    // Starts a task on a worker; nobody waits for it. The task must handle its own failures.
    void spawn(asio::awaitable<void> task);

    // Runs `work` on the blocking pool and resumes the awaiting task with its value, or with a
    // JoinError when it threw or could not be run.
    template <class F>
    asio::awaitable<Joined<BlockingResult<F>>> run_blocking(F work);

  private:
    static constexpr std::chrono::microseconds kSpin{50};

    struct Worker {
        asio::io_context io{1};
        asio::executor_work_guard<Executor> keep_running{io.get_executor()};
        std::atomic<std::size_t> tasks{0};
        std::thread thread;
    };

    std::size_t pick_worker() noexcept;
    static void work(Worker& worker);
    template <class F, class Handler>
    void start_blocking(Handler handler, F work);

    BlockingPool blocking_;
    std::atomic<std::uint64_t> next_task_{1};
    std::vector<std::unique_ptr<Worker>> workers_;
};

template <class F>
asio::awaitable<Joined<BlockingResult<F>>> Runtime::run_blocking(F work) {
    using Outcome = Joined<BlockingResult<F>>;
    auto initiate = [this](auto handler, F job) {
        start_blocking<F>(std::move(handler), std::move(job));
    };
    auto pending = asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        initiate, asio::use_awaitable, std::move(work));
    Outcome outcome = co_await std::move(pending);
    co_return outcome;
}

template <class F, class Handler>
void Runtime::start_blocking(Handler handler, F work) {
    using R = BlockingResult<F>;
    using Outcome = Joined<R>;
    const std::uint64_t id = next_task_id();
    auto ex = asio::get_associated_executor(handler, workers_[0]->io.get_executor());
    blocking_.submit([id, work = std::move(work), handler = std::move(handler), ex,
                      busy = asio::make_work_guard(ex)](bool run) mutable {
        auto outcome = [&]() -> Outcome {
            if (!run) return std::unexpected(JoinError{id, JoinError::Kind::cancelled, {}});
            try {
                if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                    work();
                    return R{};
                } else {
                    return work();
                }
            } catch (...) {
                return std::unexpected(join_error_from_current_exception(id));
            }
        }();
        asio::post(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
        });
    });
}

}  // namespace qv::app
