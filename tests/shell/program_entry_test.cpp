#include "shell/program.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv::shell {
namespace {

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
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(program_entry(c.launch), c.code);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    }
}

TEST(RunProgramTest, AContextThatCannotBeBuiltEndsStartUpWithItsMessageAndTheContextLine) {
    using Made = std::expected<config::AppContext, std::string>;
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
        ProgramParts parts{
            .single_instance = [] { return std::unique_ptr<Facility>(); },
            .process = [] { return std::unique_ptr<Facility>(); },
            .update = [] { return std::unique_ptr<Facility>(); },
            .setup_hook = {},
            .command_handler = {},
            .asset_store = [] { return config::AssetStore(); },
            .create_context = c.create_context,
        };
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

}  // namespace
}  // namespace qv::shell
