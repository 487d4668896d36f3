/*
 * Unit tests for the guard's pure logic. They cover the text a second start sends (the directory,
 * a "|" before each argument, then one NUL) and how the receiver splits it back into at most
 * max_handover_pieces pieces. They drive settle_role through SettleSteps on a simulated clock, so
 * each scripted run of lock and hand-over outcomes must reach its expected role within a time
 * bound. They also check CrossingClose, which decides whether a close stamped before a hand-over's
 * acknowledgement is held back. No process, socket or window is involved.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/single_instance.hpp"

namespace {

using qv::shell::Contact;
using qv::shell::decode_handover;
using qv::shell::encode_handover;
using qv::shell::InstanceRole;
using namespace std::string_literals;

TEST(HandoverText, EncodesDirectoryBarArgumentsAndOneNul) {
    struct Case {
        std::string cwd;
        std::vector<std::string> args;
        std::string text;
    };
    // With no arguments the directory still gets its trailing bar, as "/d|", so the text always
    // has at least one "|" before the NUL.
    const Case cases[] = {
        {"/home/u", {"/opt/q/quorvanel", "--flag"}, "/home/u|/opt/q/quorvanel|--flag\0"s},
        {"", {"prog"}, "|prog\0"s},  // unreadable directory: empty field
        {"C:\\Users\\Ünï", {"a", "", "b"}, "C:\\Users\\Ünï|a||b\0"s},  // empty arguments kept
        {"/d", {}, "/d|\0"s},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_handover(c.cwd, c.args), c.text) << c.text;
}

TEST(HandoverText, DecodesLenientlyAndSplitsAtEveryBar) {
    struct Case {
        std::string bytes;
        std::string cwd;
        std::vector<std::string> args;
    };
    // The first field is the directory and the rest are arguments. An empty buffer yields no
    // arguments at all, while "/d||" yields two empty ones.
    const Case cases[] = {
        {"/home/u|prog|--x\0"s, "/home/u", {"prog", "--x"}},
        // A "|" inside an argument or the directory gives more fields than were sent.
        {"/a|b|prog|x|y\0"s, "/a", {"b", "prog", "x", "y"}},
        {"|prog\0"s, "", {"prog"}},
        {"/d||\0"s, "/d", {"", ""}},
        // Only the bytes before the first NUL count.
        {"/d|prog\0junk|more"s, "/d", {"prog"}},
        // No NUL at all: the whole buffer, and nothing past it.
        {"/d|prog"s, "/d", {"prog"}},
        {""s, "", {}},
        // Invalid UTF-8 becomes U+FFFD.
        {"/h\xff|p\xc3\0"s, "/h\xEF\xBF\xBD", {"p\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        const auto h = decode_handover(c.bytes);
        EXPECT_EQ(h.cwd, c.cwd) << c.bytes;
        EXPECT_EQ(h.args, c.args) << c.bytes;
    }
}

// Only texts free of "|" survive a round trip, because the decoder splits at every bar. The
// non-ASCII argument shows that valid UTF-8 passes through unchanged.
TEST(HandoverText, RoundTripsArgumentsWithoutBars) {
    const std::vector<std::string> args = {"C:\\Program Files\\Q\\quorvanel.exe", "--minimized",
                                           "日本語"};
    const auto h = decode_handover(encode_handover("C:\\work", args));
    EXPECT_EQ(h.cwd, "C:\\work");
    EXPECT_EQ(h.args, args);
}

TEST(HandoverText, KeepsOnePiecePerBarAndEveryEmptyOne) {
    // With max_handover_pieces - 1 bars before "x", the text holds exactly the allowed number of
    // pieces: an empty directory plus `bars` arguments, the last of them "x".
    const std::size_t bars = qv::shell::max_handover_pieces - 1;
    const auto h = decode_handover(std::string(bars, '|') + "x\0"s);
    EXPECT_EQ(h.cwd, "");
    ASSERT_EQ(h.args.size(), bars);
    EXPECT_EQ(h.args.back(), "x");
    EXPECT_EQ(h.args.capacity(), h.args.size()) << "the list is made once, at its size";
}

// Each piece costs far more than its "|": past what a real start's folder and arguments hold,
// the rest of the text stays in the last piece, so memory follows the text.
TEST(HandoverText, SplitsIntoNoMorePiecesThanARealStartHas) {
    const std::size_t most = qv::shell::max_handover_pieces;
    // Split fully, most + 4 bars would give most + 5 pieces. The decoder stops after most - 1
    // bars, so the directory and most - 1 arguments are made, and the 5 leftover bars stay with
    // the x in the last argument, as "|||||x".
    const auto h = decode_handover(std::string(most + 4, '|') + "x\0"s);
    EXPECT_EQ(h.cwd, "");
    ASSERT_EQ(h.args.size(), most - 1);
    EXPECT_EQ(h.args.back(), "|||||x");
    // The argument before the last is still an ordinary empty piece; only the final one absorbs
    // the rest of the text.
    EXPECT_EQ(h.args[most - 3], "");
    EXPECT_EQ(h.args.capacity(), h.args.size());
}

// The running copy as a start meets it over time: what each hand-over gets while it lasts, and
// whether the lock is free by then.
struct Phase {
    // The phase applies while the simulated clock is below this value. The first such phase in the
    // list wins, and once the clock is past all of them the last phase stays in force.
    std::uint64_t until_ms;
    Contact contact;
    // This is what take_lock returns while the phase lasts.
    bool lock_free = false;
    bool uses_limit = true;  // a copy that does not answer keeps the start for the whole limit
};

struct Settled {
    InstanceRole role;
    std::uint64_t took_ms;
    int hand_overs;
    std::int64_t least_limit_ms;  // the shortest limit a hand-over was given
};

// Runs settle_role against a scripted world. Time moves only when take_lock waits, or when a copy
// that does not answer uses up its whole limit, so the returned clock is the simulated time the
// start spent. least stays at the int64 maximum when no hand-over happens.
Settled settle(const std::vector<Phase>& phases) {
    std::uint64_t clock = 0;
    int hand_overs = 0;
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    auto phase = [&]() -> const Phase& {
        for (const Phase& p : phases)
            if (clock < p.until_ms) return p;
        return phases.back();
    };
    qv::shell::SettleSteps steps;
    steps.take_lock = [&](std::chrono::milliseconds wait) {
        clock += static_cast<std::uint64_t>(wait.count());
        return phase().lock_free;
    };
    steps.hand_over = [&](std::chrono::milliseconds limit) {
        ++hand_overs;
        least = std::min<std::int64_t>(least, limit.count());
        const Phase& p = phase();
        // A refused, missing, answered or unreachable contact costs no simulated time. Only a
        // not_answering contact with uses_limit set advances the clock, by the full limit it was
        // given.
        if (p.contact == Contact::not_answering && p.uses_limit)
            clock += static_cast<std::uint64_t>(limit.count());
        return p.contact;
    };
    steps.now_ms = [&] { return clock; };
    const InstanceRole role = qv::shell::settle_role(steps);
    return {role, clock, hand_overs, least};
}

// An until_ms the clock never reaches, so the phase lasts to the end of the run.
constexpr std::uint64_t forever = std::numeric_limits<std::uint64_t>::max();

TEST(SettleRole, LockThenHandOverThenBeginAgainWhileTheCopyCloses) {
    // The bounds are built from the real limits. For example, "the copy does not answer" must
    // settle within a single answer limit, since its one hand-over consumes exactly that limit.
    const auto answer = static_cast<std::uint64_t>(qv::shell::handover_answer_limit.count());
    const auto closing = static_cast<std::uint64_t>(qv::shell::closing_copy_limit.count());
    struct Case {
        const char* what;
        std::vector<Phase> phases;
        InstanceRole role;
        std::uint64_t at_most_ms;
    };
    // In the 700 ms cases the endpoint appears, or the lock frees, at 700 on the simulated clock.
    // A bound of 800 means the start must notice the change within 100 ms of it happening.
    const Case cases[] = {
        {"no copy runs", {{forever, Contact::missing, true}}, InstanceRole::first, 0},
        {"a copy takes the start", {{forever, Contact::answered}}, InstanceRole::handed_over, 0},
        {"the lock is held with nobody at its endpoint",
         {{forever, Contact::missing}},
         InstanceRole::own_instance,
         answer + 100},
        {"the copy holding the lock is still making its endpoint",
         {{700, Contact::missing}, {forever, Contact::answered}},
         InstanceRole::handed_over,
         800},
        {"the starting copy ends before it has an endpoint",
         {{700, Contact::missing}, {forever, Contact::missing, true}},
         InstanceRole::first,
         800},
        {"the system keeps the message from the copy",
         {{forever, Contact::unreachable}},
         InstanceRole::own_instance,
         0},
        {"the copy does not answer",
         {{forever, Contact::not_answering}},
         InstanceRole::not_answering,
         answer},
        {"the copy is hung and says so at once",
         {{forever, Contact::not_answering, false, false}},
         InstanceRole::not_answering,
         answer + 100},
        {"the hung copy ends",
         {{3000, Contact::not_answering, false, false}, {forever, Contact::missing, true}},
         InstanceRole::first,
         3100},
        {"the closing copy ends and the lock is ours",
         {{2000, Contact::refused}, {forever, Contact::missing, true}},
         InstanceRole::first,
         2100},
        {"the closing copy ends and another start got the lock",
         {{2000, Contact::refused}, {2100, Contact::missing}, {forever, Contact::answered}},
         InstanceRole::handed_over,
         2200},
        {"the closing copy stops answering, then the next copy answers",
         {{1000, Contact::refused}, {25'000, Contact::not_answering}, {forever, Contact::answered}},
         InstanceRole::handed_over,
         25'000 + answer},
        {"the closing copy never ends",
         {{forever, Contact::refused}},
         InstanceRole::not_answering,
         closing + 100},
        {"the closing copy ends and leaves a lock nobody answers for",
         {{2000, Contact::refused}, {forever, Contact::missing}},
         InstanceRole::own_instance,
         2000 + answer + 100},
        {"the endpoint comes in the last moment of the wait for it",
         {{answer - 30, Contact::missing}, {forever, Contact::answered}},
         InstanceRole::own_instance,
         answer + 100},
        {"the hung copy ends in the last moment of the wait for it",
         {{answer - 30, Contact::not_answering, false, false}, {forever, Contact::answered}},
         InstanceRole::not_answering,
         answer + 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Settled run = settle(c.phases);
        // took_ms is simulated time, so these bounds cost no wall time; the whole table runs at
        // once.
        EXPECT_EQ(run.role, c.role);
        EXPECT_LE(run.took_ms, c.at_most_ms);
        // A try of 0 ms sends and does not wait (on Windows: waits with no limit).
        EXPECT_GE(run.least_limit_ms, qv::shell::handover_least_limit.count());
        // A single phase with a free lock means no copy exists, so the start must take the lock
        // without ever trying a hand-over.
        if (c.role == InstanceRole::first && c.phases.size() == 1) {
            EXPECT_EQ(run.hand_overs, 0);
        }
    }
}

TEST(CrossingClose, HoldsBackOneCloseMadeBeforeEachAcknowledgement) {
    using qv::shell::CrossingClose;
    // A fresh CrossingClose has no acknowledgement to compare a close against.
    CrossingClose none;
    EXPECT_FALSE(none.holds_back(900)) << "no start taken over yet";

    CrossingClose c;
    c.acknowledged(1000);
    EXPECT_FALSE(c.holds_back(1600)) << "made after the start was taken over";
    EXPECT_FALSE(c.holds_back(std::nullopt)) << "no time: it came after the acknowledgement";
    // A close stamped at the acknowledgement's own time counts as made before it and is held back.
    EXPECT_TRUE(c.holds_back(1000));
    // Each acknowledgement arms one hold-back, and the close above used it up. The acknowledgement
    // at 2000 arms it again, and it is again spent after one close.
    EXPECT_FALSE(c.holds_back(900)) << "one close per start";
    c.acknowledged(2000);
    EXPECT_TRUE(c.holds_back(900));
    EXPECT_FALSE(c.holds_back(900));

    // The window system's clock wraps after 49.7 days.
    CrossingClose wrapped;
    wrapped.acknowledged(5);
    // In wrapping 32-bit arithmetic, 0xFFFF'FFF0 lies 21 ms before 5 (16 to the wrap plus 5), so
    // it reads as a close made just before the acknowledgement.
    EXPECT_TRUE(wrapped.holds_back(0xFFFF'FFF0u));

    // Bounded: a close stamped long before, or so far after that the clock reads it as before,
    // cannot have crossed the acknowledgement.
    const std::uint32_t window = CrossingClose::crossing_close_window_ms;
    struct Bound {
        const char* what;
        std::uint32_t at, made;
        bool held;
    };
    // Taken modulo 2^32, made 2^31 after lies 2^31 before and 2^31 + 1 after lies 2^31 - 1 before,
    // both far outside the window. An hour before is 4,000,000 - 400,000 = 3,600,000 ms.
    const Bound bounds[] = {
        {"at the edge of the window", 100'000, 100'000 - window, true},
        {"one past the edge", 100'000, 100'000 - window - 1, false},
        {"2^31 after", 100'000, 100'000 + 0x8000'0000u, false},
        {"2^31 + 1 after", 100'000, 100'000 + 0x8000'0001u, false},
        {"an hour before", 4'000'000, 400'000, false},
    };
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.what);
        CrossingClose bounded;
        bounded.acknowledged(b.at);
        EXPECT_EQ(bounded.holds_back(b.made), b.held);
    }

    // Without a time of the acknowledgement nothing is held back.
    CrossingClose untimed;
    untimed.acknowledged(std::nullopt);
    EXPECT_FALSE(untimed.holds_back(1));
}

}  // namespace
