/*
 * Checks the run time's blocking jobs and its pool. A test spawns a task that awaits run_blocking,
 * the task hands what it got to a promise, and the test thread waits on the future. Each result is
 * a Joined value holding either the job's value or a JoinError with a task number and a kind. The
 * tests check the values and the error text, which thread ran a job, how the pool grows and lets
 * threads go, and that destruction waits for work already handed over.
 */
#include "app/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../wait_until.hpp"
#include "app/blocking_pool.hpp"
#include "reply_inbox.hpp"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using testing::Gate;

// The promise belongs to the caller and must outlive the task, since set_value runs after the
// co_await resumes. join keeps it alive by waiting on its future, and the shutdown test declares
// it outside the runtime's scope.
template <class F>
asio::awaitable<void> await_into(Runtime& runtime, F work,
                                 std::promise<Joined<BlockingResult<F>>>* out) {
    auto joined = co_await runtime.run_blocking(std::move(work));
    out->set_value(std::move(joined));
}

// Runs one blocking job from a task and waits for what the task got back.
template <class F>
Joined<BlockingResult<F>> join(Runtime& runtime, F work) {
    std::promise<Joined<BlockingResult<F>>> promise;
    auto future = promise.get_future();
    runtime.spawn(await_into(runtime, std::move(work), &promise));
    // The wait is bounded so that a task that never resumes fails the test. Abort follows because
    // future.get() would otherwise block forever while the task could still write to the promise.
    if (future.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the task never resumed";
        std::abort();
    }
    return future.get();
}

// Conditions the run time reaches by itself.
using qv::test::wait_until;

TEST(Runtime, BlockingJobGivesItsValueToTheAwaitingTask) {
    Runtime runtime(Runtime::Options{.workers = 2});
    auto joined = join(runtime, [] { return std::string("done"); });
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, "done");

    // A job that returns nothing still yields a Joined that converts to true.
    auto nothing = join(runtime, [] {});
    EXPECT_TRUE(nothing);
}

TEST(Runtime, BlockingJobRunsOffTheWorkerThreads) {
    Runtime runtime(Runtime::Options{.workers = 1});
    std::promise<std::thread::id> worker;
    // With one worker, a handler posted to the executor runs on that worker, so its thread id is
    // the only worker id to compare against.
    asio::post(runtime.executor(), [&] { worker.set_value(std::this_thread::get_id()); });
    const auto worker_id = worker.get_future().get();
    auto job_thread = join(runtime, [] { return std::this_thread::get_id(); });
    ASSERT_TRUE(job_thread);
    EXPECT_NE(*job_thread, worker_id);
}

TEST(Runtime, ThrowingJobIsReportedWithTheTaskNumber) {
    Runtime runtime(Runtime::Options{.workers = 2});
    // Each report is the text after "task N ". Quotes and newlines in a message come back escaped,
    // and a thrown std::string or string literal also gives a message. A thrown int gives only
    // "panicked".
    const struct {
        std::function<void()> job;
        std::string report;  // after "task N "
    } cases[] = {
        {[] { throw std::runtime_error("boom"); }, "panicked with message \"boom\""},
        {[] { throw std::logic_error("say \"no\"\nnow"); },
         "panicked with message \"say \\\"no\\\"\\nnow\""},
        {[] { throw std::string("text"); }, "panicked with message \"text\""},
        {[] { throw "literal"; }, "panicked with message \"literal\""},
        {[] { throw 7; }, "panicked"},
    };
    for (const auto& c : cases) {
        auto joined = join(runtime, c.job);
        ASSERT_FALSE(joined);
        const std::string text = joined.error().describe();
        std::smatch m;
        // The regex splits describe() into the task number and the rest, so the number is checked
        // against error().task rather than against a fixed value.
        ASSERT_TRUE(std::regex_match(text, m, std::regex("task ([0-9]+) (.*)"))) << text;
        EXPECT_EQ(std::stoull(m[1]), joined.error().task);
        EXPECT_EQ(m[2], c.report);
    }
    // The pool and its workers carry on.
    EXPECT_TRUE(join(runtime, [] { return 1; }));
}

TEST(Runtime, TaskNumbersAreDistinct) {
    Runtime runtime(Runtime::Options{.workers = 1});
    auto a = join(runtime, [] { throw 1; });
    auto b = join(runtime, [] { throw 1; });
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_NE(a.error().task, b.error().task);
    // Two successive ids differ whichever of the two calls is evaluated first.
    EXPECT_NE(runtime.next_task_id(), runtime.next_task_id());
}

TEST(JoinError, DescribesEachKind) {
    EXPECT_EQ((JoinError{3, JoinError::Kind::cancelled, {}}).describe(), "task 3 was cancelled");
    EXPECT_EQ((JoinError{4, JoinError::Kind::panicked, {}}).describe(), "task 4 panicked");
    EXPECT_EQ((JoinError{5, JoinError::Kind::panicked, "x"}).describe(),
              "task 5 panicked with message \"x\"");
}

TEST(Runtime, UsesOneWorkerPerHardwareThreadByDefault) {
    Runtime runtime;
    // hardware_concurrency() may return 0 when it cannot tell, so the expected count never falls
    // below one.
    EXPECT_EQ(runtime.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, GlobalRunTimeIsOneAndServes) {
    EXPECT_EQ(&Runtime::global(), &Runtime::global());
    EXPECT_TRUE(join(Runtime::global(), [] { return 2; }));
}

// If the pool queued jobs or capped its threads, fewer than 24 would run at once. Each wait below
// would then time out after 30 s, and met would fall short of kJobs.
TEST(BlockingPool, GrowsSoThatNoJobWaitsForAnother) {
    // Each job waits until all of them run at once; with a queue or a limit they never would.
    constexpr int kJobs = 24;
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
    std::atomic<int> met{0};
    std::atomic<int> done{0};
    BlockingPool pool(10s);
    for (int i = 0; i < kJobs; ++i) {
        pool.submit([&](bool run) {
            ASSERT_TRUE(run);
            std::unique_lock lock(mutex);
            ++running;
            cv.notify_all();
            // wait_for with a predicate returns the predicate's last value, so met counts only
            // jobs that saw all 24 running.
            if (cv.wait_for(lock, 30s, [&] { return running == kJobs; })) ++met;
            ++done;
        });
    }
    ASSERT_TRUE(wait_until([&] { return done == kJobs; }));
    EXPECT_EQ(met, kJobs);
    EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kJobs));
}

TEST(BlockingPool, ReusesAnIdleThreadAndLetsIdleThreadsGo) {
    // Reuse: a keep-alive far longer than any stall of a busy machine, so the idle thread is
    // still there when the second job comes.
    {
        std::atomic<int> done{0};
        std::thread::id first, second;
        BlockingPool pool(10min);
        pool.submit([&](bool) {
            first = std::this_thread::get_id();
            ++done;
        });
        // Waiting until the first thread is idle, not just done, makes the second job find that
        // thread instead of racing it and starting another.
        ASSERT_TRUE(wait_until([&] { return done == 1 && pool.idle_count() == 1; }));
        pool.submit([&](bool) {
            second = std::this_thread::get_id();
            ++done;
        });
        ASSERT_TRUE(wait_until([&] { return done == 2; }));
        EXPECT_EQ(second, first);
        EXPECT_EQ(pool.thread_count(), 1u);
    }
    // Letting go: a short keep-alive ends the idle thread, and a pool without threads starts
    // one again.
    std::atomic<int> done{0};
    BlockingPool pool(100ms);
    pool.submit([&](bool) { ++done; });
    ASSERT_TRUE(wait_until([&] { return done == 1; }));
    // With a 100 ms keep-alive the idle thread leaves. The next submit must then start a thread
    // again, which the second done count shows.
    EXPECT_TRUE(wait_until([&] { return pool.thread_count() == 0; }));
    pool.submit([&](bool) { ++done; });
    EXPECT_TRUE(wait_until([&] { return done == 2; }));
}

TEST(BlockingPool, FinishesJobsHandedOverBeforeItIsDestroyed) {
    std::atomic<int> ran{0};
    {
        BlockingPool pool(10s);
        for (int i = 0; i < 8; ++i) {
            // The 1 ms sleep keeps jobs unfinished when the pool leaves scope. ran reaching 8
            // shows that every handed-over job was given run == true and finished before
            // destruction completed.
            pool.submit([&](bool run) {
                std::this_thread::sleep_for(1ms);
                if (run) ++ran;
            });
        }
    }
    EXPECT_EQ(ran, 8);
}

TEST(Runtime, WaitsForTasksInFlightWhenDestroyed) {
    std::atomic<bool> finished{false};
    Gate gate;
    std::promise<Joined<std::monostate>> promise;
    std::thread opener;
    {
        Runtime runtime(Runtime::Options{.workers = 1});
        // The job blocks on the gate, and the opener opens it only after 20 ms, so the gate is
        // normally still shut when the scope closes. finished and the set promise then show that
        // the destructor waited for both the job and its task.
        runtime.spawn(await_into(
            runtime,
            [&] {
                gate.wait();
                finished = true;
            },
            &promise));
        opener = std::thread([&] {
            std::this_thread::sleep_for(20ms);
            gate.open();
        });
    }
    opener.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(promise.get_future().get());
}

}  // namespace
}  // namespace qv::app
