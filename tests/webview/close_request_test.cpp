// The time of a close request, as the hold-back after a hand-over sees it. Wine stamps a sent
// message with the time it is handled, so only these calls show a close another program sent.
#include "shell/win32/close_request.hpp"

#include <gtest/gtest.h>

#include "shell/single_instance.hpp"

namespace qv::shell::win32 {
namespace {

TEST(CloseRequestTime, OnlyAQueuedCloseHasATimeOfItsOwn) {
    constexpr LONG stale = 1'000;  // the last message taken from the queue
    const struct {
        DWORD in_send;
        bool has_time;
    } cases[] = {
        {ISMEX_NOSEND, true},
        {ISMEX_SEND, false},
        {ISMEX_SEND | ISMEX_REPLIED, false},
        {ISMEX_NOTIFY, false},
        {ISMEX_CALLBACK, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_send);
        const auto made = close_request_time(c.in_send, stale);
        EXPECT_EQ(made.has_value(), c.has_time);
        // A start was acknowledged 600 ms after that message: a sent close is the user's own.
        CrossingClose crossing;
        crossing.acknowledged(stale + 600);
        EXPECT_EQ(crossing.holds_back(made), c.has_time);
    }
    // The clock is read as the system's unsigned milliseconds.
    EXPECT_EQ(close_request_time(ISMEX_NOSEND, -1), 0xFFFF'FFFFu);
}

}  // namespace
}  // namespace qv::shell::win32
