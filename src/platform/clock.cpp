/*
 * Hands out one process-wide monotonic clock that reads std::chrono::steady_clock in nanoseconds;
 * its epoch is unspecified, so only the difference between two readings means anything.
 */
#include "platform/clock.hpp"

namespace qv::platform {
namespace {

class SteadyClock final : public MonotonicClock {
  public:
    std::chrono::nanoseconds now() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
};

}  // namespace

const MonotonicClock& system_monotonic_clock() {
    static const SteadyClock clock;
    return clock;
}

}  // namespace qv::platform
