#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

#ifdef _WIN32
namespace win32 {
class SingleInstanceCalls;
}
#endif

// Identifies a hand-over among the messages the running instance receives.
inline constexpr std::uint32_t SECOND_INSTANCE_MESSAGE_ID = 1542;

// Tells the start that this instance takes it over. False when the start no longer waits for the
// answer (it gave up and said so): the instance then must not act on it.
using HandoverAnswer = std::function<bool()>;

// Called on the main thread of the running instance for every hand-over it receives. False,
// without answering, when this instance is closing (its window is gone) and so cannot take the
// start over: the start then waits for this instance to end and begins again. Otherwise it
// answers first and acts only if the answer reached the start.
using SecondInstanceCallback = std::function<bool(std::vector<std::string> args, std::string cwd,
                                                  const HandoverAnswer& answer)>;

enum class InstanceRole {
    first,          // holds the lock and receives hand-overs
    handed_over,    // a running instance took over; the caller ends the process with 0
    own_instance,   // another instance holds the lock but could not be reached
    not_answering,  // another instance holds the lock and did not answer; the caller ends with an
                    // error (not_answering_text), never as a second copy beside it
    too_long,       // another instance holds the lock, and this start's folder and arguments are
                    // more than it reads: the caller ends with an error (too_long_text)
};

// What a start that got no answer tells the user.
inline constexpr std::string_view not_answering_text =
    "a copy of this program is already running but is not answering";

// What a start tells the user whose hand-over is longer than the running copy reads.
inline constexpr std::string_view too_long_text =
    "a copy of this program is already running, and this start's folder and arguments are too "
    "long to hand over to it";

// How long a start waits for the running copy to answer its hand-over.
inline constexpr std::chrono::milliseconds handover_answer_limit{10'000};
// How long a start that a closing copy refused waits for that copy to end.
inline constexpr std::chrono::milliseconds closing_copy_limit{60'000};
// The least time a try of the hand-over is given, even in the last moment before its deadline.
inline constexpr std::chrono::milliseconds handover_least_limit{20};
// How often a waiting start looks again.
inline constexpr std::chrono::milliseconds handover_retry_period{50};

// The longest hand-over text a real start sends, its NUL included; a longer one is answered as a
// message the instance does not act on.
#ifdef _WIN32
// A command line and a current folder of at most 32767 UTF-16 units each, up to three UTF-8
// bytes a unit, the "|" between them and the NUL.
inline constexpr std::size_t max_handover_bytes = 2 * 3 * 32767 + 2;
#else
// The kernel hands a program at most 6 MiB of arguments (with the environment), and a folder
// name is at most PATH_MAX (4096) bytes.
inline constexpr std::size_t max_handover_bytes = (std::size_t{6} << 20) + 4096 + 2;
#endif

// The most pieces a hand-over is split into; the rest of a longer text stays in the last piece.
// Each piece costs a list entry far larger than its "|", so the count is bounded by what a
// real start's folder and arguments can hold, not by the text alone.
#ifdef _WIN32
// No file name holds a "|", so the folder is one piece; the command line, of at most 32767
// UTF-16 units, gives at most one piece per unit and one more.
inline constexpr std::size_t max_handover_pieces = 1 + 32767 + 1;
#else
// Each argument costs the kernel its NUL and a pointer out of those 6 MiB.
inline constexpr std::size_t max_handover_pieces = (std::size_t{6} << 20) / (1 + sizeof(void*)) + 1;
#endif

// The hand-over text: the working directory, "|", the arguments joined by "|", one NUL.
std::string encode_handover(std::string_view cwd, std::span<const std::string> args);

struct Handover {
    std::string cwd;
    std::vector<std::string> args;
};

// Reads up to the first NUL (or the end), decodes leniently and splits at every "|", into at
// most max_handover_pieces pieces.
Handover decode_handover(std::string_view bytes);

// The single-instance guard. Set it up first while the application is built, on the main
// thread and before any window exists; on Linux hand-overs arrive through the default
// GMainContext, so the callback runs once the main loop runs.
class SingleInstance {
  public:
    SingleInstance(std::string_view identifier, SecondInstanceCallback on_second);
#ifdef _WIN32
    // The same over the given calls, which must outlive the guard.
    SingleInstance(std::string_view identifier, SecondInstanceCallback on_second,
                   win32::SingleInstanceCalls& calls);
#endif
    ~SingleInstance();  // runs on_exit() if it has not run
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    InstanceRole role() const noexcept { return role_; }

    // At the exit event: releases the lock and removes the hand-over endpoint.
    void on_exit();

    struct State;

  private:
    InstanceRole role_ = InstanceRole::own_instance;
    std::unique_ptr<State> state_;
};

// The steps of a start that finds the lock or mutex held, for settle_role.
enum class Contact {
    answered,       // the running copy took the start over
    refused,        // it is closing (it answered 0, or dropped the message)
    not_answering,  // no answer within the limit given
    missing,        // nobody at the hand-over endpoint
    unreachable,    // the system keeps the message from it (another user, a higher integrity)
    too_long,       // the start's text is longer than the copy reads; not sent
};

struct SettleSteps {
    // True once the lock or mutex is ours; may wait up to `wait` for it. The first call, with
    // a wait of 0, is the start's own first attempt.
    std::function<bool(std::chrono::milliseconds wait)> take_lock;
    // One hand-over to the copy that holds the lock, answered within `limit` or not at all.
    std::function<Contact(std::chrono::milliseconds limit)> hand_over;
    // A steady clock in milliseconds.
    std::function<std::uint64_t()> now_ms;
};

// Decides what a start is: the lock first, then the hand-over to the copy that holds it. A start
// that a closing copy refused goes back to the beginning until the lock is its own or the copy
// now running has taken it over; it never runs beside a copy that does not answer.
InstanceRole settle_role(const SettleSteps& steps);

// A close request that reaches the running copy after it acknowledged a start, but that the
// user made before: honoured, it would leave that start with no window. The window comes back
// instead, for at most one close per acknowledged start. Both times are the window system's own
// clock in milliseconds (it wraps); a close with no time of its own is taken as made when it
// arrives, so after the acknowledgement that came before it.
class CrossingClose {
  public:
    // No time: the close requests carry none either, and none is held back.
    void acknowledged(std::optional<std::uint32_t> at) {
        at_ = at.value_or(0);
        may_hold_ = at.has_value();
    }
    bool holds_back(std::optional<std::uint32_t> made) {
        if (!may_hold_ || !made) return false;
        // Only a close made shortly before the acknowledgement can have crossed it; the clock
        // wraps, so one stamped far from it may read as "before" and is the user's own.
        if (at_ - *made > crossing_close_window_ms) return false;
        may_hold_ = false;
        return true;
    }

    // How long before an acknowledgement a close can have been made and still cross it.
    static constexpr std::uint32_t crossing_close_window_ms = 5'000;

  private:
    std::uint32_t at_ = 0;
    bool may_hold_ = false;
};

}  // namespace qv::shell
