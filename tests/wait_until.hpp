#pragma once

// Waiting for a condition, with a limit generous enough for a busy machine: never a fixed time.

#include <chrono>
#include <functional>
#include <thread>

namespace qv::test {

// True as soon as done() is; false when it still is not once limit has passed.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(120),
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace qv::test
