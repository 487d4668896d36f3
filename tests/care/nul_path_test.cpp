// A path with a NUL inside: the system would read it only up to the NUL and act on another folder
// than the one asked for. The platform layer refuses it and every folder command answers with its
// own not-a-folder or cannot-read text, touching nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "care/cleanup.hpp"
#include "care/disk.hpp"
#include "folder_fixtures.hpp"

namespace {

using qv::platform::join_path;
using qv::testing::FakeEnvironment;
using qv::testing::TempFolder;
using qv::testing::write_file;
using ::testing::ElementsAre;
namespace stdfs = std::filesystem;

#ifdef _WIN32
constexpr int kRefusedCode = ERROR_INVALID_NAME;
#else
constexpr int kRefusedCode = EINVAL;
#endif

auto& real_fs() {
    return qv::platform::system_file_system();
}

// A folder with files in it and in its "Temp", so that acting on it would show.
struct FilledFolder {
    TempFolder root;
    FilledFolder() {
        write_file(root / "keep.bin", 100);
        write_file(root / "Temp" / "inner.bin", 50);
    }
    bool untouched() const {
        return stdfs::exists(root / "keep.bin") && stdfs::exists(root / "Temp" / "inner.bin");
    }
};

std::vector<std::string> nul_paths(const std::string& folder) {
    const std::string nul(1, '\0');
    return {
        folder + nul + qv::platform::kPathSeparator + "x",  // the folder, then more after a NUL
        folder + nul,
        join_path(folder, "Temp") + nul,
        nul + folder,
        nul,
    };
}

std::string shown(const std::string& path) {
    std::string out;
    for (char c : path) out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
}

TEST(PathWithNul, PlatformRefusesItBeforeTheSystemSeesIt) {
    FilledFolder folder;
    for (const std::string& path : nul_paths(folder.root.text())) {
        SCOPED_TRACE(shown(path));
        EXPECT_FALSE(real_fs().is_folder(path));
        auto opened = real_fs().open_folder(path);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().code, kRefusedCode);
        EXPECT_EQ(opened.error().text, qv::platform::describe_os_error(kRefusedCode));
    }
    // The same folder without the NUL is a folder: the refusal is the NUL's alone.
    EXPECT_TRUE(real_fs().is_folder(folder.root.text()));
}

TEST(PathWithNul, EveryFolderCommandAnswersWithItsOwnTextAndTouchesNothing) {
    FilledFolder folder;
    for (const std::string& path : nul_paths(folder.root.text())) {
        SCOPED_TRACE(shown(path));

        const auto scanned = qv::care::scan_directory(path, real_fs());
        ASSERT_FALSE(scanned.has_value()) << scanned->size() << " entries listed";
        EXPECT_EQ(scanned.error(), "Not a directory: " + path);

        const FakeEnvironment env({{"TEMP", path}, {"LOCALAPPDATA", path}});
        const auto listed = qv::care::get_cleanable_items(env, real_fs());
        ASSERT_TRUE(listed.has_value());
        // TEMP is offered whatever it names, and reads as empty; the folders below
        // LOCALAPPDATA are not folders at all.
        ASSERT_FALSE(listed->empty());
        EXPECT_EQ(listed->front().id, "user_temp");
        EXPECT_EQ(listed->front().path, path);
        EXPECT_EQ(listed->front().size_bytes, 0u);
        EXPECT_EQ(listed->front().item_count, 0u);
        for (const char* below_local : {"local_temp", "chrome_cache", "edge_cache"}) {
            EXPECT_TRUE(std::ranges::none_of(*listed, [&](const auto& c) {
                return c.id == below_local;
            })) << below_local;
        }

        const auto cleaned = qv::care::clean_items({"user_temp", "local_temp"}, env, real_fs());
        ASSERT_TRUE(cleaned.has_value());
        EXPECT_THAT(cleaned->errors, ElementsAre("Cannot read: " + path));
        EXPECT_EQ(cleaned->failed_count, 1u);
        EXPECT_EQ(cleaned->freed_bytes, 0u);
        EXPECT_TRUE(folder.untouched());
    }
}

}  // namespace
