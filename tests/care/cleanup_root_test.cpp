// A root named by the environment is emptied only when it is a temp folder's kind of place: the
// cleanup, the maintenance run and the score all pass over a drive, the profile and the like.
#include "care/cleanup_root.hpp"

#include <gtest/gtest.h>

#include <map>

#include "care/cleanup.hpp"
#include "care/health.hpp"
#include "care/maintenance.hpp"
#include "folder_fixtures.hpp"

namespace {

using qv::testing::FakeEnvironment;
using qv::testing::FakeFileSystem;
using qv::testing::FakeNode;

// Recurses through the tree and yields false as soon as the node or any node below it has been
// removed, so true means nothing was deleted.
bool all_present(const FakeNode& node) {
    if (node.removed) return false;
    for (const auto& child : node.children) {
        if (!all_present(child)) return false;
    }
    return true;
}

#ifndef _WIN32
// An empty refusal marks a TEMP value that is cleaned. The refused ones cover volume roots written
// with extra slashes or "..", the profile and folders above it, the program's data folder and
// folders above it, and relative paths. Trailing slashes and ".." are resolved before the path is
// judged.
TEST(EnvironmentRoot, TempThatIsNoTempFolderIsListedEmptyAndNeverEmptied) {
    const struct Case {
        std::string temp;
        std::string refusal;  // empty: cleaned
    } cases[] = {
        {"/", "Not cleaned: / is the root of a volume"},
        {"//", "Not cleaned: // is the root of a volume"},
        {"/home/me/../..", "Not cleaned: /home/me/../.. is the root of a volume"},
        {"/home", "Not cleaned: /home is the user's profile folder or a folder above it"},
        {"/home/me", "Not cleaned: /home/me is the user's profile folder"},
        {"/home/me/", "Not cleaned: /home/me/ is the user's profile folder"},
        {"/home/me/tmp/..", "Not cleaned: /home/me/tmp/.. is the user's profile folder"},
        {"/home/me/.local/share",
         "Not cleaned: /home/me/.local/share is this program's data folder or a folder above it"},
        {"/home/me/.local/share/com.quorvanel.desktop",
         "Not cleaned: /home/me/.local/share/com.quorvanel.desktop is this program's data folder"},
        {".", "Not cleaned: . is not a whole path"},
        {"tmp", "Not cleaned: tmp is not a whole path"},
        {"/tmp", ""},
        {"/home/me/tmp", ""},
        {"/home/me/.local/share/other", ""},
        {"/var/tmp/session/2", ""},
    };
    for (const auto& c : cases) {
        // HOME is fixed so that the profile and data-folder cases resolve against /home/me.
        const FakeEnvironment env({{"TEMP", c.temp}, {"HOME", "/home/me"}});
        const bool cleaned = c.refusal.empty();
        // A refused root is still listed, but as 0 bytes and 0 items even though its tree holds a
        // 5-byte file. A cleaned root reports those 5 bytes.
        const std::uint64_t bytes = cleaned ? 5 : 0;
        auto make_fs = [&] {
            auto fs = std::make_unique<FakeFileSystem>();
            // The fake root is keyed by the TEMP text exactly as given. It holds one 5-byte file
            // and one empty folder, so an item_count of 1 shows that folders are not counted.
            fs->roots[c.temp] =
                FakeNode::folder("", {FakeNode::file("f", 5), FakeNode::folder("sub", {})});
            return fs;
        };
        {
            auto fs = make_fs();
            const auto listed = qv::care::collect_cleanable_categories(env, *fs).value();
            ASSERT_FALSE(listed.empty()) << c.temp;
            EXPECT_EQ(listed[0].id, "user_temp") << c.temp;
            EXPECT_EQ(listed[0].path, c.temp) << c.temp;
            EXPECT_EQ(listed[0].size_bytes, bytes) << c.temp;
            EXPECT_EQ(listed[0].item_count, cleaned ? 1u : 0u) << c.temp;
            const auto result = qv::care::clean_categories({"user_temp"}, env, *fs);
            EXPECT_EQ(result.freed_bytes, bytes) << c.temp;
            EXPECT_EQ(result.errors,
                      cleaned ? std::vector<std::string>{} : std::vector<std::string>{c.refusal})
                << c.temp;
            EXPECT_EQ(all_present(fs->roots[c.temp]), !cleaned) << c.temp;
        }
        {
            auto fs = make_fs();
            EXPECT_EQ(qv::care::measure_temp_files(env, *fs).value(), bytes) << c.temp;
            const auto maintained = qv::care::clean_temp_files(env, *fs);
            EXPECT_EQ(maintained.freed_bytes, bytes) << c.temp;
            EXPECT_EQ(all_present(fs->roots[c.temp]), !cleaned) << c.temp;
        }
    }
}

// The folders below LOCALAPPDATA are judged as TEMP is; a refused one that exists stays listed.
TEST(EnvironmentRoot, FoldersBelowARelativeLocalAppDataAreNeverEmptied) {
    // With LOCALAPPDATA set to ".", the local temp row's folder becomes the relative "./Temp". It
    // exists, so it is listed, but at size 0, and both cleanup and maintenance refuse it.
    const FakeEnvironment env(std::map<std::string, std::string>{{"LOCALAPPDATA", "."}});
    FakeFileSystem fs;
    fs.roots["./Temp"] = FakeNode::folder("", {FakeNode::file("f", 5)});
    const auto listed = qv::care::collect_cleanable_categories(env, fs).value();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0].id, "local_temp");
    EXPECT_EQ(listed[0].size_bytes, 0u);
    const auto result = qv::care::clean_categories({"local_temp"}, env, fs);
    EXPECT_EQ(result.errors, std::vector<std::string>{"Not cleaned: ./Temp is not a whole path"});
    // The refusal counts as one failure, just as a folder that could not be cleaned would.
    EXPECT_EQ(result.failed_count, 1u);
    EXPECT_EQ(qv::care::clean_temp_files(env, fs).freed_bytes, 0u);
    EXPECT_TRUE(all_present(fs.roots["./Temp"]));
}
#endif

// The judgement alone, by the rules of this system's paths.
TEST(EnvironmentRoot, RefusalTable) {
#ifdef _WIN32
    // SystemRoot and ProgramFiles point to other drives, so the table shows both these environment
    // values and the usual C: folders being refused. Drive letters and names are compared without
    // regard to case, and the prefixed long-path and UNC forms are judged like plain ones.
    const FakeEnvironment env({{"USERPROFILE", "C:\\Users\\me"},
                               {"SystemRoot", "D:\\WINNT"},
                               {"ProgramFiles", "E:\\Apps"},
                               {"LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local"}});
    const std::map<std::string, std::string> cases = {
        {"C:\\", "the root of a volume"},
        {"c:/", "the root of a volume"},
        {"\\\\server\\share", "the root of a volume"},
        {"\\\\server\\share\\", "the root of a volume"},
        {"\\\\?\\C:\\", "the root of a volume"},
        {"\\\\?\\UNC\\server\\share\\", "the root of a volume"},
        {"\\\\?\\Volume{12345678-0000-0000-0000-000000000000}\\", "the root of a volume"},
        {"C:", "not a whole path"},
        {"C:Temp", "not a whole path"},
        {"\\Temp", "not a whole path"},
        {"Temp", "not a whole path"},
        {"\\\\server", "not a whole path"},
        {"C:\\Users", "the user's profile folder or a folder above it"},
        {"c:\\USERS\\ME", "the user's profile folder"},
        {"C:\\Users\\me\\", "the user's profile folder"},
        {"\\\\?\\C:\\Users\\me", "the user's profile folder"},
        {"D:\\WINNT", "the Windows folder"},
        {"C:\\Windows", "the Windows folder"},
        {"E:\\Apps", "the Program Files folder"},
        {"C:\\Program Files (x86)", "the Program Files folder"},
        {"C:\\Users\\me\\AppData", "this program's data folder or a folder above it"},
        {"C:\\Users\\me\\AppData\\Local\\com.quorvanel.desktop", "this program's data folder"},
        {"C:\\Users\\me\\AppData\\Local\\Temp", ""},
        {"C:\\Users\\me\\AppData\\Local\\Temp\\2", ""},
        {"D:\\Temp", ""},
        {"C:\\Windows\\Temp", ""},
        {"\\\\server\\share\\temp", ""},
        // Taken literally, as the system takes it: a folder named ".." below Documents.
        {"\\\\?\\C:\\Users\\me\\Documents\\..", ""},
    };
#else
    // XDG_DATA_HOME moves the data folder to /data, so /home/me/.local/share is no longer
    // protected. A backslash path is not a whole path here, and ".." inside a path that stays
    // below /tmp is allowed.
    const FakeEnvironment env({{"HOME", "/home/me"}, {"XDG_DATA_HOME", "/data"}});
    const std::map<std::string, std::string> cases = {
        {"/", "the root of a volume"},
        {"/data", "this program's data folder or a folder above it"},
        {"/data/com.quorvanel.desktop/", "this program's data folder"},
        {"/home/me/.local/share", ""},
        {"/home/me/./", "the user's profile folder"},
        {"C:\\Temp", "not a whole path"},
        {"/tmp/a/../b", ""},
    };
#endif
    // Each refusal is the fixed prefix, the folder as given and the reason. An allowed folder
    // gives no value.
    for (const auto& [folder, why] : cases) {
        const auto refusal = qv::care::refused_environment_root(folder, env);
        EXPECT_EQ(refusal.value_or(""), why.empty() ? "" : "Not cleaned: " + folder + " is " + why)
            << folder;
    }
}

}  // namespace
