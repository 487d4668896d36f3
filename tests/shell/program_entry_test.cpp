/*
 * Tests the two outer layers of start-up. program_entry runs a launch function and turns its
 * outcome into the exit code: 0 passes through, while a thrown StartupFailure, std::exception or
 * any other value prints one line to stderr and yields 101. run_program is driven through
 * parts_building, where every case's create_context fails, so each run ends at the context with a
 * StartupFailure whose message carries the cause. The Windows case reads the error mode from
 * inside create_context, which proves the mode is set before the context is built.
 */
#include "shell/program.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv::shell {
namespace {

using MadeContext = std::expected<config::AppContext, std::string>;

// The program without facilities, hook or commands: start-up goes as far as the context.
ProgramParts parts_building(std::function<MadeContext(config::AssetStore)> create_context) {
    // Designated initializers must follow ProgramParts' member order; the three facility makers
    // return empty pointers and hook and handler stay empty, so only asset_store and
    // create_context do anything.
    return ProgramParts{
        .single_instance = [] { return std::unique_ptr<Facility>(); },
        .process = [] { return std::unique_ptr<Facility>(); },
        .update = [] { return std::unique_ptr<Facility>(); },
        .setup_hook = {},
        .command_handler = {},
        .asset_store = [] { return config::AssetStore(); },
        .create_context = std::move(create_context),
    };
}

TEST(ProgramEntryTest, TurnsTheOutcomeOfLaunchIntoTheExitCode) {
    struct Case {
        std::function<int()> launch;
        int code;
        std::string stderr_text;
    };
    const std::vector<Case> cases = {
        {[] { return 0; }, 0, ""},
        {[]() -> int { throw StartupFailure{"Failed to setup app: no window"}; }, 101,
         "Failed to setup app: no window\n"},
        {[]() -> int { throw std::runtime_error("out of luck"); }, 101, "out of luck\n"},
        {[]() -> int { throw 7; }, 101, "start-up ended with an unknown failure\n"},
    };
    // Stderr is captured around one call at a time, so the expected text must match the whole
    // output, trailing newline included; a launch returning 0 must print nothing.
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(program_entry(c.launch), c.code);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    }
}

// However create_context fails (an error value, a std::exception, or a thrown int shown as
// "unknown failure"), the message is the cause, a newline, then the fixed context line, with exit
// code 101.
TEST(RunProgramTest, AContextThatCannotBeBuiltEndsStartUpWithItsMessageAndTheContextLine) {
    using Made = MadeContext;
    struct Case {
        std::function<Made(config::AssetStore)> create_context;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](config::AssetStore) -> Made { return std::unexpected(std::string("bad version")); },
         "bad version"},
        {[](config::AssetStore) -> Made { throw std::runtime_error("thrown while building"); },
         "thrown while building"},
        {[](config::AssetStore) -> Made { throw 7; }, "unknown failure"},
    };
    for (const auto& c : cases) {
        const ProgramParts parts = parts_building(c.create_context);
        // If run_program returns instead of throwing, the case is recorded as a failure rather
        // than passing silently.
        try {
            run_program(parts, {"quorvanel"});
            ADD_FAILURE() << "start-up went on after " << c.message;
        } catch (const StartupFailure& failure) {
            EXPECT_EQ(failure.message,
                      c.message + "\nthe generated application context failed during creation");
            EXPECT_EQ(failure.exit_code, 101);
        }
    }
}

#ifdef _WIN32
// Without SEM_FAILCRITICALERRORS a call that touches an empty card reader waits behind the
// system's "no disk" box until someone answers it; the mode is read while the context is built,
// so it holds before any command can run, and the mode passed on by the parent stays.
TEST(RunProgramTest, TheProcessFailsCriticalErrorsQuietlyOnceStarted) {
    // SetErrorMode is process-wide, so the mode is saved here and restored at the end, keeping
    // later tests unaffected.
    const UINT before = GetErrorMode();
    // With SEM_NOGPFAULTERRORBOX inherited, the mode seen during creation must be
    // SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS: the flag is added, nothing is dropped.
    for (const UINT inherited : {0u, static_cast<UINT>(SEM_NOGPFAULTERRORBOX)}) {
        SetErrorMode(inherited);
        UINT during = 0;
        const ProgramParts parts = parts_building([&](config::AssetStore) -> MadeContext {
            during = GetErrorMode();
            return std::unexpected(std::string("stop here"));
        });
        EXPECT_THROW(run_program(parts, {"quorvanel"}), StartupFailure);
        EXPECT_EQ(during, inherited | SEM_FAILCRITICALERRORS) << inherited;
    }
    SetErrorMode(before);
}
#endif

}  // namespace
}  // namespace qv::shell
