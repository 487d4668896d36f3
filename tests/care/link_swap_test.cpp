// Reliability loop: while clean_categories (or the maintenance run's temp cleanup) runs, a helper
// keeps swapping a real subfolder of the folder with a link to an outside folder of canary
// files. No canary may ever be deleted.
#ifndef _WIN32

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "care/cleanup.hpp"
#include "care/maintenance.hpp"
#include "folder_fixtures.hpp"

namespace {

using qv::testing::TempFolder;
using qv::testing::write_file;
namespace stdfs = std::filesystem;

constexpr int kTrials = 100;
constexpr int kCanaries = 20;

using Deletion = void (*)(const stdfs::path& local);

class LinkSwapTrials : public ::testing::TestWithParam<Deletion> {};

INSTANTIATE_TEST_SUITE_P(
    EveryDeletion, LinkSwapTrials,
    ::testing::Values(
        [](const stdfs::path& local) {
            const qv::testing::FakeEnvironment env({{"LOCALAPPDATA", local.native()}});
            qv::care::clean_categories({"local_temp"}, env, qv::platform::system_file_system());
        },
        [](const stdfs::path& local) {
            const qv::testing::FakeEnvironment env({{"LOCALAPPDATA", local.native()}});
            qv::care::clean_temp_files(env, qv::platform::system_file_system());
        }));

TEST_P(LinkSwapTrials, NoCanaryIsEverDeleted) {
    TempFolder base;
    const stdfs::path outside = base / "outside";
    for (int i = 0; i < kCanaries; ++i) write_file(outside / ("canary" + std::to_string(i)), 16);

    long swaps = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        const stdfs::path local = base / fmt::format("local{}", trial);
        const stdfs::path temp = local / "Temp";
        for (int d = 0; d < 8; ++d) {
            for (int f = 0; f < 25; ++f) {
                write_file(temp / fmt::format("sub{}", d) / fmt::format("f{}", f), 8);
            }
        }
        // The link waits outside the category; each exchange swaps it with sub3 atomically.
        const stdfs::path spare = local / "spare";
        stdfs::create_directory_symlink(outside, spare);
        const stdfs::path victim = temp / "sub3";

        std::atomic<bool> done{false};
        std::thread swapper([&] {
            while (!done.load(std::memory_order_relaxed)) {
                if (renameat2(AT_FDCWD, victim.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) ==
                    0) {
                    ++swaps;
                }
            }
        });
        GetParam()(local);
        done = true;
        swapper.join();

        int alive = 0;
        for (const auto& e : stdfs::directory_iterator(outside)) alive += e.is_regular_file();
        ASSERT_EQ(alive, kCanaries) << "trial " << trial;
    }
    EXPECT_GT(swaps, 0);
}

}  // namespace

#endif
