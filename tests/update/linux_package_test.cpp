// The Linux update package as the update facility runs it: it puts the new program in the
// running program's folder, over whatever stood there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "release_server.hpp"
#include "shell/update/platform.hpp"

namespace qv::shell::update {
namespace {

using test::read_text;
using test::write_text;

TEST(LinuxPackage, InstallsPassivelyOverTheProgramInTheRunningProgramsFolder) {
    const auto work =
        std::filesystem::path(QV_TEST_BINARY_DIR) / ("package-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);
    write_text(work / "new-program", "#!/bin/sh\necho new version\n");
    test::run_or_throw("bash " QV_SOURCE_DIR "/tools/make-linux-package.sh '" +
                       (work / "new-program").string() + "' 1.0.5 '" +
                       (work / "update.run").string() + "'");
    // This test program stands in for the running copy; its folder receives the program.
    const auto installed = running_program().parent_path() / "quorvanel";
    write_text(installed, "old program");

    auto ran = run_installer(work / "update.run", "passive");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(read_text(installed), "#!/bin/sh\necho new version\n");
    // Run as an install runs it: from its sealed copy, which it reads again to unpack itself.
    write_text(installed, "old program");
    {
        auto held = hold_package(work / "update.run");
        ASSERT_TRUE(held) << held.error();
        auto from_copy = run_installer((*held)->run_path(), "passive");
        ASSERT_TRUE(from_copy) << from_copy.error();
    }
    EXPECT_EQ(read_text(installed), "#!/bin/sh\necho new version\n");
    struct stat info {};
    ASSERT_EQ(::stat(installed.c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR);

    write_text(work / "broken.run", "echo 'no room left' >&2\nexit 3\n");
    auto broken = run_installer(work / "broken.run", "passive");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "The update installer failed with exit code 3: no room left");
    std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace qv::shell::update
