/*
 * Tests for the disk features: get_disk_overview on fake volume lists, the real system volume list
 * checked against the temp folder's volume read straight from the system, mountinfo parsing and
 * filtering, and scan_directory on real and fake file systems. The ScanTree fixture builds a tree
 * of known sizes, and find looks up scan results by name. The POSIX-only tests use symlinks and
 * bind mounts and skip themselves when the system doesn't allow them.
 */
#include "care/disk.hpp"

#include <algorithm>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "folder_fixtures.hpp"

#ifndef _WIN32
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#endif

namespace {

using Json = nlohmann::ordered_json;
using qv::care::DirectoryEntry;
using qv::platform::join_path;
using qv::testing::FakeFileSystem;
using qv::testing::FakeNode;
using qv::testing::FakeVolumeList;
using qv::testing::FaultyFileSystem;
using qv::testing::TempFolder;
using qv::testing::to_text;
using qv::testing::write_file;
namespace stdfs = std::filesystem;

// Used bytes are total minus free, so 1000 - 400 gives 600. The third volume has free 60 above
// total 50, which must give 0 rather than an unsigned wraparound. Two volumes with the same name
// but different mount paths stay separate entries, in list order.
TEST(DiskOverview, OneVolumePerMountPathInListOrderWithUsedBytes) {
    const FakeVolumeList list({{"System", "C:\\", "NTFS", 1000, 400},
                               {"System", "C:\\mnt\\data\\", "NTFS", 1000, 400},
                               {"", "E:\\", "FAT32", 50, 60}});
    const auto volumes = qv::care::get_disk_overview(list);
    ASSERT_TRUE(volumes);
    ASSERT_EQ(volumes->size(), 3u);
    EXPECT_EQ((*volumes)[0].used_bytes, 600u);
    EXPECT_EQ((*volumes)[1].mount_point, "C:\\mnt\\data\\");
    EXPECT_EQ((*volumes)[1].used_bytes, 600u);
    EXPECT_EQ((*volumes)[2].name, "");
    EXPECT_EQ((*volumes)[2].used_bytes, 0u);  // free exceeds total
    // ordered_json keeps insertion order, so this also pins the key order and the camelCase names
    // of the serialized volume.
    EXPECT_EQ(Json((*volumes)[0]).dump(),
              R"({"name":"System","mountPoint":"C:\\","totalBytes":1000,"usedBytes":600,)"
              R"("freeBytes":400,"fsType":"NTFS"})");
    EXPECT_TRUE(qv::care::get_disk_overview(FakeVolumeList())->empty());
}

// Runs on the real machine. An empty list passes trivially, and HoldsTheVolumeOfTheTempFolder
// covers that gap.
TEST(SystemVolumeList, EveryVolumeHasAMountPathAndASize) {
    for (const auto& v : qv::platform::system_volume_list().volumes()) {
        EXPECT_GT(v.total_bytes, 0u) << v.mount_point;
        EXPECT_FALSE(v.fs_type.empty()) << v.mount_point;
#ifdef _WIN32
        EXPECT_TRUE(v.mount_point.ends_with("\\")) << v.mount_point;
#else
        EXPECT_TRUE(v.mount_point.starts_with("/")) << v.mount_point;
#endif
    }
}

// The volume that holds this machine's temp folder, read without the volume list: its mount
// path and total size, when that volume is one the list must hold.
struct ReadVolume {
    std::string mount_point;
    std::uint64_t total_bytes = 0;
};

#ifdef _WIN32
// Returns nullopt, which makes the caller skip, when the volume path, its volume name, a fixed or
// removable drive type, or a nonzero size can't be had.
std::optional<ReadVolume> volume_of_temp_folder() {
    const std::wstring folder = stdfs::temp_directory_path().native();
    std::wstring root(MAX_PATH + 1, L'\0');
    if (!GetVolumePathNameW(folder.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return std::nullopt;
    // GetVolumePathNameW fills only a prefix of the buffer. Trimming at the first null keeps the
    // padding out of the narrowed mount path and the comparison.
    root.resize(wcslen(root.c_str()));
    // The list judges a volume by its volume path, which Wine gives no drive type.
    wchar_t volume[MAX_PATH + 1] = {};
    if (!GetVolumeNameForVolumeMountPointW(root.c_str(), volume, MAX_PATH + 1)) return std::nullopt;
    const UINT type = GetDriveTypeW(volume);
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) return std::nullopt;
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free) || total.QuadPart == 0)
        return std::nullopt;
    return ReadVolume{qv::text::narrow(root), total.QuadPart};
}
#else
std::optional<ReadVolume> volume_of_temp_folder() {
    // canonical resolves links such as a temp path that is itself a symlink, so the upward walk
    // compares real folders.
    const stdfs::path folder = stdfs::canonical(stdfs::temp_directory_path());
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return std::nullopt;
    // Only a file system on a block device belongs in the list; the kernel shows those here.
    const std::string device = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                               std::to_string(minor(st.st_dev));
    if (!stdfs::exists(device)) return std::nullopt;
    struct statvfs vfs {};
    if (statvfs(folder.c_str(), &vfs) != 0 || vfs.f_blocks == 0) return std::nullopt;
    // The mount path: the highest folder above on the same device.
    stdfs::path mount = folder;
    // Climbs while the parent is on the same device. For /home/u/tmp with /home mounted
    // separately, /home/u and /home match, / differs, and the result is /home. The root check
    // stops the walk at /, whose parent is itself.
    for (stdfs::path up = folder.parent_path(); up != mount; up = up.parent_path()) {
        struct stat above {};
        if (stat(up.c_str(), &above) != 0 || above.st_dev != st.st_dev) break;
        mount = up;
        if (up == up.root_path()) break;
    }
    // The cast happens before the multiply, so blocks times fragment size is computed in 64 bits.
    return ReadVolume{mount.native(), std::uint64_t(vfs.f_blocks) * vfs.f_frsize};
}
#endif

TEST(SystemVolumeList, HoldsTheVolumeOfTheTempFolder) {
    const auto expected = volume_of_temp_folder();
    if (!expected) GTEST_SKIP() << "the temp folder is on no volume the list can hold here";
    const auto volumes = qv::platform::system_volume_list().volumes();
    ASSERT_FALSE(volumes.empty());
    const auto found = std::ranges::find_if(volumes, [&](const auto& v) {
#ifdef _WIN32
        // Drive-letter case can differ between the list and GetVolumePathNameW, so Windows
        // compares case-insensitively.
        return qv::text::lower_case_full(v.mount_point) ==
               qv::text::lower_case_full(expected->mount_point);
#else
        return v.mount_point == expected->mount_point;
#endif
    });
    ASSERT_NE(found, volumes.end()) << expected->mount_point;
    EXPECT_EQ(found->total_bytes, expected->total_bytes);
}

// The optional tags between the mount options and "-" vary in number, so the fs type and source
// come after the separator. \040 and \134 are space and backslash, and the malformed line is
// dropped, which leaves 3 entries. An incomplete escape such as \0 or \x2 is kept as written.
TEST(Mountinfo, ParsesFieldsAroundOptionalTagsAndDecodesEscapes) {
    const auto entries = qv::platform::parse_mountinfo(
        "28 1 254:0 / / rw,relatime shared:1 master:2 - ext4 /dev/vda rw\n"
        "40 28 8:17 / /media/My\\040Disk\\134x rw - vfat /dev/sdb1 rw,uid=1000\n"
        "broken line\n"
        "22 28 0:21 / /proc rw - proc proc rw");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].mount_point, "/");
    EXPECT_EQ(entries[0].fs_type, "ext4");
    EXPECT_EQ(entries[0].source, "/dev/vda");
    EXPECT_EQ(entries[1].mount_point, "/media/My Disk\\x");
    EXPECT_EQ(entries[2].fs_type, "proc");
    EXPECT_EQ(qv::platform::decode_mount_field("a\\011b\\0"), "a\tb\\0");
    EXPECT_EQ(qv::platform::decode_udev_label("My\\x20Disk\\x2"), "My Disk\\x2");
}

// Only disk file systems on a block device are kept. Pseudo, network, fuse, optical (iso9660, udf)
// and squashfs are rejected, even when the source is under /dev.
TEST(Mountinfo, KeepsOnlyLocalBlockBackedFileSystems) {
    struct Case {
        const char* fs;
        const char* source;
        bool kept;
    } cases[] = {
        {"ext4", "/dev/sda1", true},       {"btrfs", "/dev/nvme0n1p2", true},
        {"vfat", "/dev/sdb1", true},       {"xfs", "/dev/mapper/root", true},
        {"tmpfs", "tmpfs", false},         {"proc", "proc", false},
        {"overlay", "overlay", false},     {"nfs4", "server:/export", false},
        {"cifs", "//server/share", false}, {"fuse.sshfs", "me@host:", false},
        {"iso9660", "/dev/sr0", false},    {"udf", "/dev/sr0", false},
        {"squashfs", "/dev/loop3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::platform::is_local_block_mount({"/m", c.fs, c.source}), c.kept) << c.fs;
    }
}

// A scanned folder: a large folder, files, an empty folder and one of only empty folders.
struct ScanTree {
    TempFolder root;
    // Top level: big holds 300 + 200 = 500 bytes with two direct children, mid.txt 100, zero 0,
    // empty 0 with no children, and hollow 0 with two empty subfolders. That makes five entries.
    ScanTree() {
        write_file(root / "big" / "x.bin", 300);
        write_file(root / "big" / "nested" / "y.bin", 200);
        write_file(root / "mid.txt", 100);
        write_file(root / "zero", 0);
        stdfs::create_directory(root / "empty");
        stdfs::create_directories(root / "hollow" / "a");
        stdfs::create_directories(root / "hollow" / "b");
    }
};

// Returns the first entry with that name, or nullptr. The pointer is only valid while the list
// lives.
const DirectoryEntry* find(const std::vector<DirectoryEntry>& list, const std::string& name) {
    for (const auto& e : list) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// child_count counts direct children only, so big has 2 (x.bin and nested), not 3. Files carry no
// child count.
TEST(ScanDirectory, ListsEntriesLargestFirstWithFolderTotals) {
    ScanTree tree;
    auto result = qv::care::scan_directory(tree.root.text(), qv::platform::system_file_system());
    ASSERT_TRUE(result) << result.error();
    const auto& list = *result;
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].name, "big");
    EXPECT_EQ(list[0].size_bytes, 500u);
    EXPECT_TRUE(list[0].is_dir);
    EXPECT_EQ(list[0].child_count, 2u);
    EXPECT_EQ(list[0].path, to_text(tree.root / "big"));
    EXPECT_EQ(list[1].name, "mid.txt");
    EXPECT_FALSE(list[1].is_dir);
    EXPECT_EQ(list[1].child_count, std::nullopt);

    const auto* empty = find(list, "empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->is_dir);
    EXPECT_EQ(empty->size_bytes, 0u);
    EXPECT_EQ(empty->child_count, 0u);
    const auto* hollow = find(list, "hollow");
    ASSERT_NE(hollow, nullptr);
    EXPECT_EQ(hollow->size_bytes, 0u);
    EXPECT_EQ(hollow->child_count, 2u);
    EXPECT_EQ(Json(*hollow).dump(), R"({"name":"hollow","path":)" +
                                        Json(to_text(tree.root / "hollow")).dump() +
                                        R"(,"sizeBytes":0,"isDir":true,"childCount":2})");
    // Only the tail of the JSON from "isDir" is compared, so the check doesn't depend on the temp
    // path. An absent child count must serialize as null.
    EXPECT_EQ(Json(list[1]).dump().substr(Json(list[1]).dump().find("\"isDir\"")),
              R"("isDir":false,"childCount":null})");
}

TEST(ScanDirectory, PathWithTrailingSeparatorIsNotDoubled) {
    ScanTree tree;
    // Joining with an empty name leaves the root with a trailing separator. Entry paths must
    // append names without adding a second one.
    const std::string with_separator = join_path(tree.root.text(), "");
    auto result = qv::care::scan_directory(with_separator, qv::platform::system_file_system());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->front().path, with_separator + "big");
}

TEST(ScanDirectory, NotADirectoryNamesThePathAsReceived) {
    TempFolder tmp;
    write_file(tmp / "file.txt", 1);
    const std::string file = to_text(tmp / "file.txt");
    const std::string missing = to_text(tmp / "missing");
    // A file, a missing path and the empty string all give the same message, with the path echoed
    // unchanged.
    for (const std::string& path : {file, missing, std::string()}) {
        const auto r = qv::care::scan_directory(path, qv::platform::system_file_system());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Not a directory: " + path);
    }
}

TEST(ScanDirectory, UnlistableFolderGivesTheSystemDescription) {
    FakeFileSystem fs;
    // Making the root itself unopenable on the fake system checks that its system description
    // reaches the error text.
    fs.open_errors["C:\\Locked"] = {5, "Access is denied. (os error 5)"};
    const auto r = qv::care::scan_directory("C:\\Locked", fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot read directory: Access is denied. (os error 5)");
}

TEST(ScanDirectory, UnlistableSubfolderHasSizeZeroAndNoChildCount) {
    ScanTree tree;
    FaultyFileSystem fs;
    // With big unlistable it is still a folder, but has size 0 and no child count. That lets
    // mid.txt (100) sort first.
    fs.unlistable = {"big"};
    auto result = qv::care::scan_directory(tree.root.text(), fs);
    ASSERT_TRUE(result);
    const auto* big = find(*result, "big");
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(big->is_dir);
    EXPECT_EQ(big->size_bytes, 0u);
    EXPECT_EQ(big->child_count, std::nullopt);
    EXPECT_EQ(result->front().name, "mid.txt");
}

TEST(ScanDirectory, LinksFailedEntriesAndEqualSizesFromAListing) {
    FakeFileSystem fs;
    // dir totals 10: a (4) plus sub/b (6). The failed entry adds nothing, and the link's 99-byte
    // file isn't followed. So dir ties with the other 10-byte files and sits between second and
    // third by listing order. UINT64_MAX sorts first as unsigned, and the 0-byte junction sorts
    // last.
    fs.roots["R"] = FakeNode::folder(
        "", {FakeNode::file("first", 10), FakeNode::failed_entry(),
             FakeNode::link("junction", 0, {FakeNode::file("huge", 1u << 30)}),
             FakeNode::file("second", 10),
             FakeNode::folder("dir", {FakeNode::file("a", 4), FakeNode::failed_entry(),
                                      FakeNode::link("l", 0, {FakeNode::file("h", 99)}),
                                      FakeNode::folder("sub", {FakeNode::file("b", 6)})}),
             FakeNode::file("max", UINT64_MAX), FakeNode::file("third", 10)});
    auto result = qv::care::scan_directory("R", fs);
    ASSERT_TRUE(result);
    std::vector<std::string> names;
    for (const auto& e : *result) names.push_back(e.name);
    // Unsigned order, equal sizes in listing order, the failed entry left out.
    EXPECT_THAT(names,
                ::testing::ElementsAre("max", "first", "second", "dir", "third", "junction"));
    const auto* dir = find(*result, "dir");
    EXPECT_EQ(dir->size_bytes, 10u);
    EXPECT_EQ(dir->child_count, 4u);  // the failed entry and the link count as children
    const auto* junction = find(*result, "junction");
    EXPECT_FALSE(junction->is_dir);
    EXPECT_EQ(junction->child_count, std::nullopt);
    // Zero link touches shows the scan never reads inside links, not even to discard the result.
    EXPECT_EQ(fs.link_touches, 0);
    EXPECT_EQ(find(*result, "first")->path, join_path("R", "first"));
}

#ifndef _WIN32

// A POSIX symlink's own size is the length of its target path, hence outside.text().size(). The
// inner link adds a child to big (3) but no bytes (still 500).
TEST(ScanDirectory, SymlinkToAFolderIsANonFolderOfItsOwnSize) {
    ScanTree tree;
    TempFolder outside;
    write_file(outside / "large", 5000);
    stdfs::create_directory_symlink(outside.path(), tree.root / "link");
    stdfs::create_directory_symlink(outside.path(), tree.root / "big" / "inner-link");
    auto result = qv::care::scan_directory(tree.root.text(), qv::platform::system_file_system());
    ASSERT_TRUE(result);
    const auto* link = find(*result, "link");
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->is_dir);
    EXPECT_EQ(link->size_bytes, outside.text().size());
    EXPECT_EQ(link->child_count, std::nullopt);
    EXPECT_EQ(find(*result, "big")->size_bytes, 500u);
    EXPECT_EQ(find(*result, "big")->child_count, 3u);
}

TEST(ScanDirectory, FolderMountedInsideIsNotMeasured) {
    ScanTree tree;
    TempFolder outside;
    write_file(outside / "large", 5000);
    // A bind mount needs privileges, so the test skips if the first one fails. The second is then
    // assumed to work too.
    const qv::testing::BindMount mounted(outside.path(), tree.root / "big" / "mnt");
    if (!mounted.ok()) GTEST_SKIP() << "no permission to mount here";
    const qv::testing::BindMount top(outside.path(), tree.root / "top-mnt");
    auto result = qv::care::scan_directory(tree.root.text(), qv::platform::system_file_system());
    ASSERT_TRUE(result);
    // The 5000 bytes mounted under big/mnt are not added, so big stays at 500. The top-level mount
    // shows as size 0 with no child count.
    EXPECT_EQ(find(*result, "big")->size_bytes, 500u);
    const auto* mnt = find(*result, "top-mnt");
    ASSERT_NE(mnt, nullptr);
    EXPECT_EQ(mnt->size_bytes, 0u);
    EXPECT_EQ(mnt->child_count, std::nullopt);
    // Scanning the mounted folder itself is fine.
    auto inside = qv::care::scan_directory(to_text(tree.root / "top-mnt"),
                                           qv::platform::system_file_system());
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->front().size_bytes, 5000u);
}

// A root path that is itself a symlink is followed, and entry paths keep the link's path rather
// than the resolved one.
TEST(ScanDirectory, LinkToAFolderAsThePathIsFollowed) {
    ScanTree tree;
    TempFolder other;
    stdfs::create_directory_symlink(tree.root.path(), other / "via");
    auto result =
        qv::care::scan_directory(to_text(other / "via"), qv::platform::system_file_system());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 5u);
    EXPECT_EQ(result->front().path, to_text(other / "via" / "big"));
}

#endif

}  // namespace
