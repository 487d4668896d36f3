/*
 * Tests the cleanup module: the table that turns environment values and existing folders into
 * cleanup targets, the reading of environment values, and the measuring and emptying of a target
 * folder. It then tests how categories are selected and how they are written as JSON. Real trees
 * are built in temporary folders. FakeFileSystem is an in-memory tree whose nodes get marked
 * removed and whose opens and link touches are counted. FaultyFileSystem acts on the real disk but
 * refuses the names it is given or runs a hook before a folder is opened. Deletion results are
 * CleanResult values: freed bytes, a failure count and error lines.
 */
#include "care/cleanup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif
#include <cstdlib>

#include "folder_fixtures.hpp"

namespace {

using Json = nlohmann::ordered_json;
using qv::care::CleanResult;
using qv::platform::join_path;
using qv::testing::FakeEnvironment;
using qv::testing::FakeFileSystem;
using qv::testing::FakeNode;
using qv::testing::FaultyFileSystem;
using qv::testing::TempFolder;
using qv::testing::to_text;
using qv::testing::write_file;
using ::testing::ElementsAre;
namespace stdfs = std::filesystem;

// The system file system, for tests whose trees are real folders on disk.
auto& real_fs() {
    return qv::platform::system_file_system();
}

// Joins each part in turn with join_path, so the separator is the one this platform uses.
std::string join_all(std::string p, std::initializer_list<const char*> parts) {
    for (const char* part : parts) p = join_path(p, part);
    return p;
}

// These are the fixed folders of the Windows rows. In a FakeFileSystem they are only keys, so
// these rows can be made present on any host.
const char* const kWinTemp = "C:\\Windows\\Temp";
const char* const kPrefetch = "C:\\Windows\\Prefetch";
const char* const kUpdate = "C:\\Windows\\SoftwareDistribution\\Download";

std::vector<std::string> ids_of(const std::vector<qv::care::CleanupTarget>& targets) {
    std::vector<std::string> ids;
    for (const auto& t : targets) ids.push_back(t.id);
    return ids;
}

// The expected ids come out in table order, whatever order the folders are created in. The TEMP
// row needs only the variable, the Windows rows need only their folders, and the LOCALAPPDATA rows
// need both the variable and their folders.
TEST(CategoryTable, RowsArePresentByTheirEnvironmentAndFolderRules) {
    const std::string local = "/la";
    const std::string chrome =
        join_all(local, {"Google", "Chrome", "User Data", "Default", "Cache", "Cache_Data"});
    const std::string edge =
        join_all(local, {"Microsoft", "Edge", "User Data", "Default", "Cache", "Cache_Data"});
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::vector<std::string> folders;
        std::vector<std::string> ids;
    } cases[] = {
        {"nothing set", {}, {kWinTemp}, {"win_temp"}},
        {"TEMP is offered without a folder test", {{"TEMP", "/no/such"}}, {}, {"user_temp"}},
        {"TEMP unset: the list starts with local_temp",
         {{"LOCALAPPDATA", local}},
         {join_path(local, "Temp"), chrome},
         {"local_temp", "chrome_cache"}},
        {"LOCALAPPDATA rows need their folders", {{"LOCALAPPDATA", local}}, {}, {}},
        {"all seven in table order",
         {{"TEMP", "/t"}, {"LOCALAPPDATA", local}},
         {edge, chrome, kUpdate, kPrefetch, kWinTemp, join_path(local, "Temp")},
         {"user_temp", "local_temp", "win_temp", "prefetch", "win_update", "chrome_cache",
          "edge_cache"}},
    };
    for (const auto& c : cases) {
        FakeFileSystem fs;
        // Each folder is made an empty root so that its existence test passes.
        for (const auto& f : c.folders) fs.roots[f] = FakeNode::folder("");
        EXPECT_EQ(ids_of(qv::care::list_cleanup_targets(FakeEnvironment(c.env), fs)), c.ids)
            << c.what;
    }
}

TEST(CategoryTable, NamesFoldersJoinRuleAndDuplicatesKept) {
    // join_path with an empty part leaves a trailing separator, which the local temp row must not
    // double when it appends Temp.
    const std::string local = join_path("/la", "");  // ends with a separator
    FakeFileSystem fs;
    fs.roots[join_path("/la", "Temp")] = FakeNode::folder("");
    const auto targets = qv::care::list_cleanup_targets(
        FakeEnvironment({{"TEMP", join_path("/la", "Temp")}, {"LOCALAPPDATA", local}}), fs);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].name, "User Temp Files");
    EXPECT_EQ(targets[1].name, "Local App Temp");
    // No doubled separator, and the same folder twice.
    EXPECT_EQ(targets[1].folder, join_path("/la", "Temp"));
    // TEMP and the local temp folder are the same path here, and both rows are still kept.
    EXPECT_EQ(targets[0].folder, targets[1].folder);

    fs.roots[kWinTemp] = FakeNode::folder("");
    fs.roots[kPrefetch] = FakeNode::folder("");
    fs.roots[kUpdate] = FakeNode::folder("");
    // An empty environment leaves only the three fixed rows, in table order.
    const auto fixed = qv::care::list_cleanup_targets(FakeEnvironment(), fs);
    ASSERT_EQ(fixed.size(), 3u);
    EXPECT_EQ(fixed[0].name, "Windows Temp");
    EXPECT_EQ(fixed[1].name, "Windows Prefetch");
    EXPECT_EQ(fixed[2].name, "Windows Update Cache");
    EXPECT_EQ(fixed[2].folder, kUpdate);
}

// text() gives the value as UTF-8. It gives nothing when the value cannot be turned into valid
// Unicode or when the variable is unset.
TEST(SystemEnvironment, ValueMustBeValidUnicode) {
    const auto& env = qv::platform::system_environment();
#ifdef _WIN32
    // A wide value with a non-ASCII letter comes back encoded as UTF-8.
    SetEnvironmentVariableW(L"QV_TEST_VAR", L"C:\\T\u00e9mp");
    EXPECT_EQ(env.text("QV_TEST_VAR"), "C:\\T\xC3\xA9mp");
    // An unpaired surrogate cannot be converted, so text() gives nothing rather than a damaged
    // string.
    const std::wstring lone = std::wstring(L"x") + wchar_t(0xDC00);
    SetEnvironmentVariableW(L"QV_TEST_VAR", lone.c_str());
    EXPECT_EQ(env.text("QV_TEST_VAR"), std::nullopt);
    SetEnvironmentVariableW(L"QV_TEST_VAR", nullptr);
#else
    setenv("QV_TEST_VAR", "/t\xC3\xA9mp", 1);
    EXPECT_EQ(env.text("QV_TEST_VAR"), "/t\xC3\xA9mp");
    // A value that is not valid UTF-8 is refused the same way.
    setenv("QV_TEST_VAR", "/t\xFFmp", 1);
    EXPECT_EQ(env.text("QV_TEST_VAR"), std::nullopt);
    unsetenv("QV_TEST_VAR");
#endif
    // Once removed, the variable also reads as nothing.
    EXPECT_EQ(env.text("QV_TEST_VAR"), std::nullopt);
}

// A category folder with files at several depths, an empty file and empty folders.
struct SampleTree {
    TempFolder root;
    SampleTree() {
        write_file(root / "a.log", 100);
        write_file(root / "zero", 0);
        write_file(root / "sub" / "b.tmp", 20);
        write_file(root / "sub" / "deeper" / "c.tmp", 3);
        stdfs::create_directories(root / "empty1" / "empty2");
    }
};

TEST(MeasureFolder, CountsEveryFileBelowAndNoFolders) {
    SampleTree tree;
    const auto totals = qv::care::measure_folder_contents(tree.root.text(), real_fs());
    EXPECT_EQ(totals.bytes, 123u);
    EXPECT_EQ(totals.files, 4u);

    TempFolder empty;
    stdfs::create_directory(empty / "only-folder");
    const auto none = qv::care::measure_folder_contents(empty.text(), real_fs());
    EXPECT_EQ(none.bytes, 0u);
    EXPECT_EQ(none.files, 0u);
    // A missing folder measures as no files instead of failing.
    const auto missing = qv::care::measure_folder_contents(to_text(empty / "missing"), real_fs());
    EXPECT_EQ(missing.files, 0u);
}

// Read-only files are deleted and their bytes counted, and the category folder itself is kept.
TEST(DeleteFolder, EmptiesTheTreeKeepsTheFolderAndCountsReadOnlyFiles) {
    SampleTree tree;
    qv::testing::make_read_only(tree.root / "a.log");
    qv::testing::make_read_only(tree.root / "sub" / "b.tmp");
    const CleanResult r = qv::care::delete_folder_contents(tree.root.text(), real_fs());
    EXPECT_EQ(r.freed_bytes, 123u);
    EXPECT_EQ(r.failed_count, 0u);
    EXPECT_TRUE(r.errors.empty());
    ASSERT_TRUE(stdfs::is_directory(tree.root.path()));
    EXPECT_TRUE(stdfs::is_empty(tree.root.path()));

    // Cleaning the emptied folder again changes nothing and reports nothing.
    const CleanResult again = qv::care::delete_folder_contents(tree.root.text(), real_fs());
    EXPECT_EQ(again.freed_bytes, 0u);
    EXPECT_EQ(again.failed_count, 0u);
}

// A missing root is one failure with a "Cannot read" line, and cleaning does not create the
// folder.
TEST(DeleteFolder, MissingFolderIsOneCannotReadFailure) {
    TempFolder tmp;
    const std::string missing = to_text(tmp / "gone");
    const CleanResult r = qv::care::delete_folder_contents(missing, real_fs());
    EXPECT_EQ(r.failed_count, 1u);
    EXPECT_THAT(r.errors, ElementsAre("Cannot read: " + missing));
    EXPECT_FALSE(stdfs::exists(tmp / "gone"));
}

// The locked 50-byte file is not in freed_bytes, which stays at the sample's 123. Its folder sub
// stays because it is not empty, while deeper, once emptied, is removed.
TEST(DeleteFolder, UndeletableFileIsReportedAndItsFolderKept) {
    SampleTree tree;
    write_file(tree.root / "sub" / "locked.dat", 50);
    FaultyFileSystem fs;
    fs.undeletable = {"locked.dat"};
    const CleanResult r = qv::care::delete_folder_contents(tree.root.text(), fs);
    EXPECT_EQ(r.freed_bytes, 123u);
    EXPECT_THAT(r.errors,
                ElementsAre("Could not delete: " + to_text(tree.root / "sub" / "locked.dat")));
    EXPECT_EQ(r.failed_count, 1u);
    EXPECT_TRUE(stdfs::exists(tree.root / "sub" / "locked.dat"));
    EXPECT_FALSE(stdfs::exists(tree.root / "sub" / "deeper"));
    EXPECT_FALSE(stdfs::exists(tree.root / "a.log"));
}

TEST(DeleteFolder, UnlistableSubfolderIsReportedAndTheRestCleaned) {
    SampleTree tree;
    write_file(tree.root / "sealed" / "inside", 9);
    stdfs::create_directory(tree.root / "sealed-empty");
    FaultyFileSystem fs;
    fs.unlistable = {"sealed", "sealed-empty"};
    CleanResult r = qv::care::delete_folder_contents(tree.root.text(), fs);
    // Errors are sorted because the test does not fix the order in which folders are visited.
    std::sort(r.errors.begin(), r.errors.end());
    EXPECT_THAT(r.errors, ElementsAre("Cannot read: " + to_text(tree.root / "sealed"),
                                      "Cannot read: " + to_text(tree.root / "sealed-empty")));
    EXPECT_EQ(r.failed_count, 2u);
    // The 9 bytes inside the unlistable folder are neither counted nor deleted.
    EXPECT_EQ(r.freed_bytes, 123u);
    EXPECT_TRUE(stdfs::exists(tree.root / "sealed" / "inside"));
    // Its removal is still tried, and an empty one goes.
    EXPECT_FALSE(stdfs::exists(tree.root / "sealed-empty"));
}

TEST(DeleteFolder, LinksAreNeitherFollowedNorDeletedNorCounted) {
    // Reparse tags as Windows gives them cannot be made under Wine: an in-memory tree.
    FakeFileSystem fs;
    // Only a (10 bytes) and b (5 bytes) count, giving 15 bytes in 2 files. The junction is not
    // entered, so its 1000-byte target is skipped. The 44-byte file link is not counted as a file,
    // and the failed entry adds no failure.
    fs.roots["T"] = FakeNode::folder(
        "", {FakeNode::file("a", 10),
             FakeNode::link("junction", 0, {FakeNode::file("target-file", 1000)}),
             FakeNode::folder("sub", {FakeNode::link("filelink", 44), FakeNode::file("b", 5)}),
             FakeNode::failed_entry()});
    const auto totals = qv::care::measure_folder_contents("T", fs);
    EXPECT_EQ(totals.bytes, 15u);
    EXPECT_EQ(totals.files, 2u);
    const CleanResult r = qv::care::delete_folder_contents("T", fs);
    EXPECT_EQ(r.freed_bytes, 15u);
    EXPECT_EQ(r.failed_count, 0u);
    // link_touches stays 0: no call is made on a link, not even a deletion.
    EXPECT_EQ(fs.link_touches, 0);
    const auto& kids = fs.roots["T"].children;
    EXPECT_FALSE(kids[1].removed);
    EXPECT_FALSE(kids[1].children[0].removed);
    EXPECT_FALSE(kids[2].removed);  // keeps its link, so it stays
    EXPECT_FALSE(kids[2].children[0].removed);
}

#ifndef _WIN32

// On a real disk, a folder link and a file link inside the category both stay. The 64-byte file
// they point at is neither counted nor changed.
TEST(DeleteFolder, RealSymlinksInsideStayAndTheirTargetsAreUntouched) {
    TempFolder category;
    TempFolder outside;
    write_file(outside / "canary", 64);
    write_file(category / "x", 1);
    stdfs::create_directory_symlink(outside.path(), category / "to-outside");
    stdfs::create_directories(category / "sub");
    stdfs::create_symlink(outside / "canary", category / "sub" / "file-link");
    const auto totals = qv::care::measure_folder_contents(category.text(), real_fs());
    EXPECT_EQ(totals.bytes, 1u);
    EXPECT_EQ(totals.files, 1u);
    const CleanResult r = qv::care::delete_folder_contents(category.text(), real_fs());
    EXPECT_EQ(r.freed_bytes, 1u);
    EXPECT_EQ(r.failed_count, 0u);
    EXPECT_TRUE(stdfs::is_symlink(category / "to-outside"));
    EXPECT_TRUE(stdfs::is_symlink(category / "sub" / "file-link"));
    EXPECT_EQ(stdfs::file_size(outside / "canary"), 64u);
}

TEST(DeleteFolder, SubfolderSwappedForALinkBeforeItIsOpenedLeavesTheOutsideAlone) {
    TempFolder category;
    TempFolder outside;
    write_file(outside / "canary", 8);
    write_file(category / "sub" / "f", 2);
    FaultyFileSystem fs;
    // The hook swaps sub for a link to the outside folder after sub was listed but before it is
    // opened. The clean must not open through the link, so the canary survives and sub is reported
    // as unreadable.
    fs.before_open = [&](const std::string& name) {
        if (name != "sub") return;
        stdfs::rename(category / "sub", category / "moved");
        stdfs::create_directory_symlink(outside.path(), category / "sub");
    };
    const CleanResult r = qv::care::delete_folder_contents(category.text(), fs);
    EXPECT_TRUE(stdfs::exists(outside / "canary"));
    EXPECT_TRUE(stdfs::is_symlink(category / "sub"));
    EXPECT_THAT(r.errors, ::testing::Contains("Cannot read: " + to_text(category / "sub")));
}

// Root ignores permission bits; the immutable attribute stops even root from deleting a file.
class ImmutableFile {
  public:
    // Opens the file read-only and tries to set the immutable attribute. ok() is false when the
    // file cannot be opened or when the file system or the process's rights do not allow the flag,
    // and the test then skips.
    explicit ImmutableFile(const stdfs::path& p) : fd_(open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
        ok_ = fd_ >= 0 && set(true);
    }
    // The flag is cleared before the file is closed, so the temporary folder can be removed after
    // the test.
    ~ImmutableFile() {
        if (ok_) set(false);
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }

  private:
    bool set(bool on) {
        int flags = 0;
        // The flags are read first and only the immutable bit is changed, so other attributes stay
        // as they were.
        if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        return ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    int fd_;
    bool ok_ = false;
};

TEST(DeleteFolder, FileTheSystemRefusesToDeleteIsCountedAndItsFolderKept) {
    SampleTree tree;
    write_file(tree.root / "sub" / "pinned", 40);
    const ImmutableFile pinned(tree.root / "sub" / "pinned");
    if (!pinned.ok()) GTEST_SKIP() << "this file system has no immutable attribute";
    // The pinned 40 bytes stay and are not in freed_bytes, which is still 123. The other file in
    // sub is deleted even though sub itself must stay.
    const CleanResult r = qv::care::delete_folder_contents(tree.root.text(), real_fs());
    EXPECT_THAT(r.errors,
                ElementsAre("Could not delete: " + to_text(tree.root / "sub" / "pinned")));
    EXPECT_EQ(r.failed_count, 1u);
    EXPECT_EQ(r.freed_bytes, 123u);
    EXPECT_TRUE(stdfs::exists(tree.root / "sub" / "pinned"));
    EXPECT_FALSE(stdfs::exists(tree.root / "sub" / "b.tmp"));
}

TEST(DeleteFolder, FolderMountedInsideIsNotEnteredLikeAJunction) {
    TempFolder category;
    TempFolder outside;
    write_file(outside / "canary", 5);
    write_file(category / "x", 1);
    // A bind mount inside the category is treated like a junction: it is not entered, it is
    // reported as unreadable, and what it shows stays untouched.
    const qv::testing::BindMount mounted(outside.path(), category / "sub" / "mnt");
    if (!mounted.ok()) GTEST_SKIP() << "no permission to mount here";
    EXPECT_EQ(qv::care::measure_folder_contents(category.text(), real_fs()).files, 1u);
    const CleanResult r = qv::care::delete_folder_contents(category.text(), real_fs());
    EXPECT_EQ(r.freed_bytes, 1u);
    EXPECT_THAT(r.errors, ElementsAre("Cannot read: " + to_text(category / "sub" / "mnt")));
    EXPECT_TRUE(stdfs::exists(outside / "canary"));
}

TEST(DeleteFolder, NamesThatAreNotUtf8AreReportedWithReplacementAndDeleted) {
    TempFolder category;
    write_file(category / "dir\xFE" / "gone\xFF", 6);
    write_file(category / "dir\xFE" / "stuck\xFF", 1);
    FaultyFileSystem fs;
    // The undeletable name is given as it appears in reports, with the replacement bytes, so the
    // match is made on the reported form.
    fs.undeletable = {"stuck\xEF\xBF\xBD"};
    const CleanResult r = qv::care::delete_folder_contents(category.text(), fs);
    EXPECT_EQ(r.freed_bytes, 6u);
    // Both the folder and the file name show the replacement in the error line, while the other
    // file in that folder is still deleted.
    EXPECT_THAT(r.errors, ElementsAre("Could not delete: " + category.text() +
                                      "/dir\xEF\xBF\xBD/stuck\xEF\xBF\xBD"));
    EXPECT_FALSE(stdfs::exists(category / "dir\xFE" / "gone\xFF"));
}

#endif

TEST(DeleteFolder, TreeDeeperThanThePathLimitIsMeasuredAndCleanedInFull) {
    TempFolder category;
#ifdef _WIN32
    const int levels = 6;  // beyond MAX_PATH; Wine keeps the unix limit below it
    const std::size_t limit = MAX_PATH;
#else
    const int levels = 24;
    const std::size_t limit = PATH_MAX;
#endif
    // The expected totals are one file and 10 bytes per level, so outside Windows that is 24 files
    // and 240 bytes. The assertion makes sure the deepest path really passes the system limit.
    const std::size_t deepest = qv::testing::make_deep_tree(category.path(), levels, 200, 10);
    ASSERT_GT(deepest, limit);
    const auto totals = qv::care::measure_folder_contents(category.text(), real_fs());
    EXPECT_EQ(totals.files, static_cast<std::uint32_t>(levels));
    EXPECT_EQ(totals.bytes, 10u * levels);
    const CleanResult r = qv::care::delete_folder_contents(category.text(), real_fs());
    EXPECT_EQ(r.freed_bytes, 10u * levels);
    EXPECT_EQ(r.failed_count, 0u);
    EXPECT_TRUE(stdfs::is_empty(category.path()));
}

TEST(CleanCategories, SelectionRules) {
    FakeFileSystem fs;
    fs.roots[kWinTemp] = FakeNode::folder("", {FakeNode::file("w", 10)});
    fs.roots[kPrefetch] = FakeNode::folder("", {FakeNode::file("p", 20)});
    const FakeEnvironment env;

    // An empty selection opens no folder and reports nothing.
    const CleanResult none = qv::care::clean_categories({}, env, fs);
    EXPECT_EQ(none.freed_bytes, 0u);
    EXPECT_EQ(none.failed_count, 0u);
    EXPECT_TRUE(none.errors.empty());
    EXPECT_EQ(fs.opens[kWinTemp], 0);

    // Twice, unknown, absent (Chrome not installed) and wrong case: one clean of Windows Temp.
    const CleanResult r = qv::care::clean_categories(
        {"win_temp", "chrome_cache", "bogus", "WIN_TEMP", "win_temp"}, env, fs);
    EXPECT_EQ(r.freed_bytes, 10u);
    EXPECT_EQ(r.failed_count, 0u);
    // opens counts how often each root was opened. It shows the single clean, and that Prefetch,
    // though present, was left alone.
    EXPECT_EQ(fs.opens[kWinTemp], 1);
    EXPECT_EQ(fs.opens[kPrefetch], 0);
}

// TEMP and LOCALAPPDATA's Temp are the same folder, so both rows list its 12 bytes (5 + 7) in 2
// items.
TEST(CleanCategories, SameFolderUnderTwoIdsIsCleanedTwiceAndFailuresCountTwice) {
    TempFolder local;
    const std::string temp = to_text(local / "Temp");
    write_file(local / "Temp" / "stuck", 5);
    write_file(local / "Temp" / "free", 7);
    const FakeEnvironment env({{"TEMP", temp}, {"LOCALAPPDATA", local.text()}});
    FaultyFileSystem fs;
    fs.undeletable = {"stuck"};

    const auto listed = qv::care::collect_cleanable_categories(env, fs).value();
    ASSERT_GE(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, "user_temp");
    EXPECT_EQ(listed[1].id, "local_temp");
    EXPECT_EQ(listed[0].path, temp);
    EXPECT_EQ(listed[0].size_bytes, 12u);
    EXPECT_EQ(listed[1].size_bytes, 12u);
    EXPECT_EQ(listed[1].item_count, 2u);

    // The first pass frees the 7-byte file and fails on stuck. The second pass finds only stuck
    // and fails again, so freed_bytes is 7 and the same error appears twice.
    const CleanResult r = qv::care::clean_categories({"local_temp", "user_temp"}, env, fs);
    EXPECT_EQ(r.freed_bytes, 7u);
    const std::string text = "Could not delete: " + to_text(local / "Temp" / "stuck");
    EXPECT_THAT(r.errors, ElementsAre(text, text));
    EXPECT_EQ(r.failed_count, 2u);
}

TEST(CleanCategories, MissingTempFolderIsListedEmptyAndFailsToClean) {
    TempFolder tmp;
    const std::string missing = to_text(tmp / "no-temp");
    const FakeEnvironment env({{"TEMP", missing}});
    // get_cleanable_items and clean_items return values that are checked before use. A missing
    // TEMP folder is still listed, empty, but cleaning it is a "Cannot read" failure.
    const auto listed = qv::care::get_cleanable_items(env, real_fs());
    ASSERT_TRUE(listed);
    ASSERT_FALSE(listed->empty());
    EXPECT_EQ(listed->front().id, "user_temp");
    EXPECT_EQ(listed->front().size_bytes, 0u);
    EXPECT_EQ(listed->front().item_count, 0u);
    const auto r = qv::care::clean_items({"user_temp"}, env, real_fs());
    ASSERT_TRUE(r);
    EXPECT_THAT(r->errors, ElementsAre("Cannot read: " + missing));
    EXPECT_EQ(r->failed_count, 1u);
}

TEST(CleanupRecords, JsonKeysInTheirFixedOrder) {
    // ordered_json keeps keys in the order they are inserted, so the dump must match this exact
    // key sequence, with camelCase names.
    const Json category =
        qv::care::CleanupCategory{"user_temp", "User Temp Files", "/t\xEF\xBF\xBD", 12, 2};
    EXPECT_EQ(category.dump(), R"({"id":"user_temp","name":"User Temp Files","path":"/t)"
                               "\xEF\xBF\xBD"
                               R"(","sizeBytes":12,"itemCount":2})");
    // The largest 64-bit unsigned value is written in full, not rounded as a floating-point number
    // would be.
    const Json result = CleanResult{18446744073709551615ull, 1, {"Cannot read: x"}};
    EXPECT_EQ(result.dump(),
              R"({"freedBytes":18446744073709551615,"failedCount":1,"errors":["Cannot read: x"]})");
    // A default CleanResult gives zeros and an empty errors array.
    EXPECT_EQ(Json(CleanResult{}).dump(), R"({"freedBytes":0,"failedCount":0,"errors":[]})");
}

}  // namespace
