#pragma once

#include <chrono>

namespace qv::platform {

// A clock that only moves forward, for measuring how long something took.
class MonotonicClock {
  public:
    virtual ~MonotonicClock() = default;
    virtual std::chrono::nanoseconds now() const = 0;
};

const MonotonicClock& system_monotonic_clock();

}  // namespace qv::platform
