#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// Called on the main thread of the running instance for every hand-over it receives. False
// when this instance is closing (its window is gone) and so cannot take the start over: on Linux
// the start then gets no answer, waits for this instance to end and runs as the first.
using SecondInstanceCallback = std::function<bool(std::vector<std::string> args, std::string cwd)>;

enum class InstanceRole {
    first,         // holds the lock and receives hand-overs
    handed_over,   // a running instance took over; the caller ends the process with 0
    own_instance,  // another instance holds the lock but could not be reached
};

// The hand-over text: the working directory, "|", the arguments joined by "|", one NUL.
std::string encode_handover(std::string_view cwd, std::span<const std::string> args);

struct Handover {
    std::string cwd;
    std::vector<std::string> args;
};

// Reads up to the first NUL (or the end), decodes leniently and splits at every "|".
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

// A close request that the running copy receives just after it took a start over was, most
// likely, made before that start: honoured, it would leave the start with no window at all. The
// window then comes back instead; a later close is the user's own and closes it.
class RecentHandover {
  public:
    static constexpr std::chrono::milliseconds crossing_limit{2000};

    void taken() { at_ = std::chrono::steady_clock::now(); }
    bool crosses_close() const {
        return at_.time_since_epoch().count() != 0 &&
               std::chrono::steady_clock::now() - at_ < crossing_limit;
    }

  private:
    std::chrono::steady_clock::time_point at_{};
};

}  // namespace qv::shell
