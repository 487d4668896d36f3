#include "platform/windows_tools.hpp"

#include <gtest/gtest.h>

#include "fake_tool_folder.hpp"

namespace {

using qv::fake_tool::FakeAnswer;
using qv::fake_tool::FakeToolFolder;

TEST(WindowsToolLauncher, StartsOnlyAStandInForTheWindowsTools) {
    FakeToolFolder tools;
    auto folder = tools.launcher();
    qv::platform::WindowsToolLauncher launcher(folder);
    // A tool of the host under the bare name is what Linux's own ping would be.
    for (const char* name : {"ping", "nslookup", "ipconfig", "netsh", "powershell"})
        tools.add(name, FakeAnswer{std::string("host ") + name});
#ifdef _WIN32
    EXPECT_EQ(launcher.run("ping", {"-n", "1"})->standard_output, "host ping");
#else
    for (const char* name : {"ping", "nslookup", "ipconfig", "netsh"}) {
        const auto host_tool = launcher.run(name, {});
        ASSERT_FALSE(host_tool.has_value()) << name;
        EXPECT_EQ(host_tool.error(), "program not found");
        tools.add(std::string(name) + ".exe", FakeAnswer{std::string("stand-in ") + name});
        EXPECT_EQ(launcher.run(name, {})->standard_output, std::string("stand-in ") + name);
    }
#endif
    // PowerShell takes the same switches everywhere, so it is found under its own name.
    EXPECT_EQ(launcher.run("powershell", {})->standard_output, "host powershell");
}

}  // namespace
