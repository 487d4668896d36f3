/*
 * Tests run_on_named_thread, which runs a body on a new thread with a given name and stack size
 * and waits for it to finish. A thread that cannot be created comes back as an error value with
 * text, while an exception thrown by the body is rethrown in the caller.
 */
#include "shell/startup_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

namespace qv::shell {
namespace {

TEST(StartupThreadTest, RunsTheBodyOnItsOwnNamedThreadWithTheStackAndWaits) {
    std::thread::id body_thread;
    char name[32] = {};
    std::size_t stack = 0;
    // The body records its thread id, name and stack size, read after the call returns, which also
    // shows the caller waited.
    auto started = run_on_named_thread("qv-context", startup_stack_size, [&] {
        body_thread = std::this_thread::get_id();
        pthread_getname_np(pthread_self(), name, sizeof name);
#ifdef __linux__
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        // The running thread's own attributes report the stack it got; on other platforms the
        // requested size is assumed.
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
#else
        stack = startup_stack_size;
#endif
    });
    ASSERT_TRUE(started);
    EXPECT_NE(body_thread, std::this_thread::get_id());
    EXPECT_STREQ(name, "qv-context");
    // 8 MiB; the thread may get more than it asks for, never less.
    EXPECT_EQ(startup_stack_size, 8388608u);
    EXPECT_GE(stack, startup_stack_size);
}

TEST(StartupThreadTest, ReportsAThreadThatCannotBeCreatedAndPassesOnAFailure) {
#ifdef __linux__
    // Linux grants no stack of this size (winpthreads hands the size on without checking it).
    auto refused = run_on_named_thread("qv-context", std::size_t{1} << 62, [] {});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
#endif

    // The body's exception is carried back and rethrown from run_on_named_thread itself.
    EXPECT_THROW((void)run_on_named_thread("qv-context", startup_stack_size,
                                           [] { throw std::runtime_error("context failed"); }),
                 std::runtime_error);
}

}  // namespace
}  // namespace qv::shell
