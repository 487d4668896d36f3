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

}  // namespace
}  // namespace qv::shell
