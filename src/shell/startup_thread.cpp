/*
 * Runs a function on a new thread with a chosen name and stack size, and blocks until that thread
 * ends. The start record lives on the caller's stack and is passed to the thread by pointer.
 * Joining before returning keeps that record alive for the whole run. An exception caught on the
 * thread is rethrown to the caller.
 */
#include "shell/startup_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>

namespace qv::shell {
namespace {

struct ThreadStart {
    const char* name;
    std::function<void()> body;
    std::exception_ptr failure;
};

void* thread_main(void* arg) {
    auto* start = static_cast<ThreadStart*>(arg);
    // Named from inside: on Linux the name is limited to 15 bytes, longer names fail quietly.
    pthread_setname_np(pthread_self(), start->name);
    try {
        start->body();
    } catch (...) {
        start->failure = std::current_exception();
    }
    return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_named_thread(const char* name, std::size_t stack_size,
                                                     std::function<void()> body) {
    ThreadStart start{name, std::move(body), nullptr};
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0) return std::unexpected(std::strerror(err));
    int err = pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread{};
    // The thread is created only if the stack size was accepted. The attribute object is destroyed
    // on either path before the error is checked.
    if (err == 0) err = pthread_create(&thread, &attr, thread_main, &start);
    pthread_attr_destroy(&attr);
    if (err != 0) return std::unexpected(std::strerror(err));
    pthread_join(thread, nullptr);
    if (start.failure) std::rethrow_exception(start.failure);
    return {};
}

}  // namespace qv::shell
