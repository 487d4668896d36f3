/*
 * Exercises the platform folder layer against real temporary folders. It covers listing entries
 * with their kind and listed size, failing to open a missing folder with system error text, folder
 * checks, path joining and the classification of Windows attribute and reparse-tag pairs. Listing
 * goes through a folder handle: next fills an EntryInfo, and current_name, open_current,
 * remove_current_folder and delete_current_file then act on the entry last returned, so each test
 * calls next before acting. The later tests make links, swap a listed folder for a link, or create
 * a name that is not valid Unicode, and check that the handle neither follows the link nor loses
 * the odd name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "folder_fixtures.hpp"
#include "platform/fs.hpp"

#ifdef _WIN32
#include <winioctl.h>
#endif

namespace {

using qv::platform::EntryInfo;
using qv::platform::EntryKind;
using qv::testing::TempFolder;
using qv::testing::write_file;

// Keeps only the kind and listed size of an entry, so listings can be compared by name alone.
struct Listed {
    EntryKind kind;
    std::uint64_t size;
};

// Drains the handle into a map keyed by current name and drops entries flagged as failed. A
// repeated name would keep only the last entry's figures, and the map orders names so results do
// not depend on listing order.
std::map<std::string, Listed> list_all(qv::platform::Folder& folder) {
    std::map<std::string, Listed> out;
    EntryInfo e;
    while (folder.next(e)) {
        if (!e.failed) out[folder.current_name()] = {e.kind, e.size};
    }
    return out;
}

TEST(FolderListing, GivesNameKindAndListedSizeWithoutDots) {
    TempFolder tmp;
    write_file(tmp / "a.txt", 5);
    write_file(tmp / "empty", 0);
    write_file(tmp / "sub" / "inner.bin", 7);
    auto folder = qv::platform::system_file_system().open_folder(tmp.text());
    ASSERT_TRUE(folder);
    const auto listed = list_all(**folder);
    // Only the three top-level names come back: the dot entries are left out, and inner.bin is not
    // listed because listing does not descend into sub.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed.at("a.txt").kind, EntryKind::file);
    EXPECT_EQ(listed.at("a.txt").size, 5u);
    EXPECT_EQ(listed.at("empty").size, 0u);
    EXPECT_EQ(listed.at("sub").kind, EntryKind::folder);
}

TEST(FolderListing, EmptyFolderEndsAtOnceAndMissingFolderFailsWithSystemText) {
    TempFolder tmp;
    auto& fs = qv::platform::system_file_system();
    auto empty = fs.open_folder(tmp.text());
    ASSERT_TRUE(empty);
    EntryInfo e;
    EXPECT_FALSE((*empty)->next(e));
    // A second next after the end still returns false, so an ended listing stays ended.
    EXPECT_FALSE((*empty)->next(e));

    auto missing = fs.open_folder(qv::testing::to_text(tmp / "nope"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().code, 0);
    EXPECT_TRUE(
        missing.error().text.ends_with(" (os error " + std::to_string(missing.error().code) + ")"))
        << missing.error().text;
    // The suffix is already confirmed above, so a match position above zero means some message
    // text comes before it.
    EXPECT_GT(missing.error().text.find(" (os error"), 0u);
}

TEST(FolderListing, IsFolderFollowsLinksAndRejectsFilesAndMissingPaths) {
    TempFolder tmp;
    write_file(tmp / "f", 1);
    auto& fs = qv::platform::system_file_system();
    EXPECT_TRUE(fs.is_folder(tmp.text()));
    EXPECT_FALSE(fs.is_folder(qv::testing::to_text(tmp / "f")));
    EXPECT_FALSE(fs.is_folder(qv::testing::to_text(tmp / "missing")));
    // An empty path is reported as not a folder rather than as an error.
    EXPECT_FALSE(fs.is_folder(""));
#ifndef _WIN32
    // A link pointing at its own parent folder counts as a folder, since is_folder follows links.
    std::filesystem::create_directory_symlink(tmp.path(), tmp / "to-self");
    EXPECT_TRUE(fs.is_folder(qv::testing::to_text(tmp / "to-self")));
#endif
}

TEST(FolderListing, JoinLeavesOutADoubledSeparator) {
    using qv::platform::join_path;
#ifdef _WIN32
    // A trailing separator on the first part, of either slash kind, is not doubled; otherwise
    // exactly one separator is added.
    EXPECT_EQ(join_path("C:\\", "Windows"), "C:\\Windows");
    EXPECT_EQ(join_path("C:\\Users", "x"), "C:\\Users\\x");
    EXPECT_EQ(join_path("C:/Users/", "x"), "C:/Users/x");
#else
    EXPECT_EQ(join_path("/", "usr"), "/usr");
    EXPECT_EQ(join_path("/usr", "lib"), "/usr/lib");
    EXPECT_EQ(join_path("/usr/", "lib"), "/usr/lib");
    // A backslash is an ordinary character in a Linux name.
    EXPECT_EQ(join_path("/tmp/a\\", "b"), "/tmp/a\\/b");
#endif
}

// Each row gives attribute bits, a reparse tag and the expected kind. Read together, the rows say
// a tag only matters when the attributes carry the reparse flag. With that flag, a zero tag or a
// name-surrogate tag gives link, and any other tag leaves the entry as the file or folder its
// directory bit says.
TEST(WindowsEntryKind, LinkNeedsReparseAttributeAndNameSurrogateTag) {
    struct Case {
        std::uint32_t attributes, tag;
        EntryKind kind;
    } cases[] = {
        {0x20, 0, EntryKind::file},
        {0x01 | 0x20, 0, EntryKind::file},  // read-only file
        {0x10, 0, EntryKind::folder},
        {0x410, 0xA0000003, EntryKind::link},    // junction
        {0x410, 0xA000000C, EntryKind::link},    // folder symbolic link
        {0x400, 0xA000000C, EntryKind::link},    // file symbolic link
        {0x410, 0x9000601A, EntryKind::folder},  // cloud placeholder: no surrogate bit
        {0x420, 0x80000013, EntryKind::file},    // deduplicated file
        {0x410, 0, EntryKind::link},             // reserved tag: how Wine shows a unix symlink
        {0x420, 0, EntryKind::link},             // the same to a file
        {0x10, 0xA0000003, EntryKind::folder},   // tag without the attribute is stale
    };
    for (const auto& c : cases) {
        // The hex trace names the failing row.
        EXPECT_EQ(qv::platform::classify_windows_entry(c.attributes, c.tag), c.kind)
            << std::hex << c.attributes << " " << c.tag;
    }
}

#ifndef _WIN32

// Both the folder link and the file link list as links whose size is the byte length of their
// target path. open_current refuses each of them, so the canary behind them is never opened, and
// the count shows both were seen.
TEST(FolderListing, SymlinkIsALinkOfItsOwnSizeAndIsNeverOpened) {
    TempFolder tmp;
    TempFolder outside;
    write_file(outside / "canary", 3);
    std::filesystem::create_directory_symlink(outside.path(), tmp / "dirlink");
    std::filesystem::create_symlink(outside / "canary", tmp / "filelink");
    auto folder = qv::platform::system_file_system().open_folder(tmp.text());
    ASSERT_TRUE(folder);
    EntryInfo e;
    int links = 0;
    while ((*folder)->next(e)) {
        EXPECT_EQ(e.kind, EntryKind::link);
        EXPECT_EQ(e.size,
                  std::filesystem::read_symlink(tmp / (*folder)->current_name()).native().size());
        EXPECT_EQ((*folder)->open_current(qv::platform::LinkSize::listed), nullptr);
        ++links;
    }
    EXPECT_EQ(links, 2);
}

TEST(FolderListing, DescriptionIsTheSystemMessageWithTheErrorNumber) {
    EXPECT_EQ(qv::platform::describe_os_error(EACCES), "Permission denied (os error 13)");
}

#else

TEST(FolderListing, DescriptionIsTheSystemMessageWithTheErrorNumber) {
    const std::string text = qv::platform::describe_os_error(ERROR_ACCESS_DENIED);
    // Windows system messages may end in a period, so either ending is accepted, and the line
    // break such messages carry must have been stripped.
    EXPECT_TRUE(text.ends_with(". (os error 5)") || text.ends_with(" (os error 5)")) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

#endif

// A link at `at` to the folder `target`: a symbolic link, or on Windows a junction. False
// where this system cannot make one (Wine cannot make junctions).
bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& at) {
#ifdef _WIN32
    // The junction starts as an empty folder, and the reparse data is then written onto it.
    if (!CreateDirectoryW(at.c_str(), nullptr)) return false;
    // Opening a folder needs backup semantics, and the open-reparse-point flag makes the handle
    // refer to the new folder itself.
    HANDLE h = CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // The mount-point reparse data: tag, data length, reserved, then the offsets and lengths of
    // the substitute and print names, and both names each followed by a NUL.
    const std::wstring print = std::filesystem::absolute(target).native();
    // The substitute name is the absolute target behind the NT object prefix; the print name is
    // the plain absolute path.
    const std::wstring substitute = L"\\??\\" + print;
    const auto sub_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    const auto print_bytes = static_cast<WORD>(print.size() * sizeof(wchar_t));
    // Eight bytes of name offsets and lengths plus both names with their two-byte NULs. For a
    // four-character target the print name is 8 bytes and the substitute 16, so 8 + 16 + 2 + 8 + 2
    // = 36, and the buffer with its eight-byte header is 44.
    const WORD data_length = 8 + sub_bytes + 2 + print_bytes + 2;
    // The buffer is zero-filled, so the NUL after each name needs no write of its own.
    std::vector<char> buffer(8 + data_length, 0);
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    // After the data length come the reserved word, substitute offset 0, the substitute length,
    // the print offset just past the substitute and its NUL, and the print length; offsets count
    // from byte 16.
    const WORD fields[] = {data_length, 0, 0, sub_bytes, static_cast<WORD>(sub_bytes + 2),
                           print_bytes};
    std::memcpy(buffer.data(), &tag, 4);
    std::memcpy(buffer.data() + 4, fields, sizeof fields);
    std::memcpy(buffer.data() + 16, substitute.data(), sub_bytes);
    std::memcpy(buffer.data() + 16 + sub_bytes + 2, print.data(), print_bytes);
    DWORD returned = 0;
    const bool made =
        DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    CloseHandle(h);
    // The path only counts as a link if the call succeeded and the attributes now show the reparse
    // flag. Otherwise the empty folder is removed, so nothing is left at that path.
    const DWORD attributes = GetFileAttributesW(at.c_str());
    if (made && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return true;
    }
    RemoveDirectoryW(at.c_str());
    return false;
#else
    std::filesystem::create_directory_symlink(target, at);
    return true;
#endif
}

bool is_link(const std::filesystem::path& p) {
#ifdef _WIN32
    // Any reparse point counts, which covers the junction made by make_folder_link.
    const DWORD attributes = GetFileAttributesW(p.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    return std::filesystem::is_symlink(p);
#endif
}

TEST(FolderListing, FolderSwappedForALinkAfterListingIsNotEntered) {
    TempFolder tmp;
    TempFolder outside;
    write_file(outside / "canary", 3);
    std::filesystem::create_directory(tmp / "sub");
    auto folder = qv::platform::system_file_system().open_folder(tmp.text());
    ASSERT_TRUE(folder);
    EntryInfo e;
    ASSERT_TRUE((*folder)->next(e));
    ASSERT_EQ(e.kind, EntryKind::folder);
    // From here the name the handle returned points at a link to another folder, not at the folder
    // that was listed.
    std::filesystem::rename(tmp / "sub", tmp / "moved");
    if (!make_folder_link(outside.path(), tmp / "sub")) GTEST_SKIP() << "no folder links here";
    // Opening the current entry must notice the swap and give nothing, rather than enter the
    // outside folder.
    EXPECT_EQ((*folder)->open_current(qv::platform::LinkSize::listed), nullptr);
    // Removal of an empty folder does not take the link either.
    EXPECT_FALSE((*folder)->remove_current_folder());
    // The link is still in place and the file behind it is untouched.
    EXPECT_TRUE(is_link(tmp / "sub"));
    EXPECT_TRUE(std::filesystem::exists(outside / "canary"));
#ifdef _WIN32
    // Removed as a link, so clearing the temporary folder does not go through it.
    RemoveDirectoryW((tmp / "sub").c_str());
#endif
}

// A name that is not valid Unicode: bytes that are not UTF-8 on Linux, an unpaired surrogate on
// Windows. False when this file system refuses to make it.
bool make_file_with_odd_name(const TempFolder& tmp) {
#ifdef _WIN32
    const std::wstring path = tmp.path().native() + L"\\bad" + wchar_t(0xD800) + L"name";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
#else
    write_file(tmp / "bad\xFFname", 4);
#endif
    return true;
}

TEST(FolderListing, NameThatIsNotUnicodeIsShownWithReplacementAndStillDeleted) {
    TempFolder tmp;
    if (!make_file_with_odd_name(tmp)) GTEST_SKIP() << "this file system refuses such names";
    auto folder = qv::platform::system_file_system().open_folder(tmp.text());
    ASSERT_TRUE(folder);
    EntryInfo e;
    ASSERT_TRUE((*folder)->next(e));
    // The reported name carries a replacement in place of the odd part, yet delete_current_file
    // still removes the real file, which the empty folder confirms.
    EXPECT_EQ((*folder)->current_name(), "bad\xEF\xBF\xBDname");
    EXPECT_TRUE((*folder)->delete_current_file());
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
