// The Windows folder walk takes every step below a folder it checked through that folder's open
// handle. Wine cannot make a junction, but a Unix symbolic link that a process outside Wine puts
// in a folder's place is followed by every path Wine resolves, while a handle Wine holds keeps
// its folder: the swap is made that way, from this process with the Linux calls themselves.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../import_patch.hpp"
#include "care/cleanup.hpp"
#include "care/disk.hpp"
#include "care/maintenance.hpp"
#include "folder_fixtures.hpp"
#include "wine_side.hpp"

namespace {

using qv::testing::FakeEnvironment;
using qv::testing::ImportPatch;
using qv::testing::kLinuxRename;
using qv::testing::kLinuxSymlink;
using qv::testing::kLinuxUnlink;
using qv::testing::linux_call;
using qv::testing::TempFolder;
using qv::testing::to_text;
using qv::testing::unix_name;
using qv::testing::unix_name_call;
using qv::testing::write_file;
namespace stdfs = std::filesystem;

using InformationCall = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
using SetInformationCall = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
using FindFirstCall = HANDLE(WINAPI*)(LPCWSTR, FINDEX_INFO_LEVELS, LPVOID, FINDEX_SEARCH_OPS,
                                      LPVOID, DWORD);
using FileInformationCall = BOOL(WINAPI*)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);

constexpr auto kDispositionEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

std::wstring path_of(HANDLE h) {
    wchar_t path[2048];
    const DWORD n = GetFinalPathNameByHandleW(h, path, 2048, FILE_NAME_NORMALIZED);
    return std::wstring(path, n < 2048 ? n : 0);
}

bool names_folder(std::wstring_view path, std::wstring_view name) {
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'*')) path.remove_suffix(1);
    return path.ends_with(name) && path.substr(0, path.size() - name.size()).ends_with(L'\\');
}

bool is_listing_class(FILE_INFO_BY_HANDLE_CLASS kind) {
    return kind == FileFullDirectoryInfo || kind == FileFullDirectoryRestartInfo ||
           kind == FileIdBothDirectoryInfo || kind == FileIdBothDirectoryRestartInfo;
}

// When the walk swaps `x`: as it is about to list it, once it has listed it, or as it deletes
// the first thing found in it.
enum class Moment { before_listing, after_listing, at_first_deletion };

struct Swap {
    Moment moment = Moment::after_listing;
    std::string folder, moved, outside;  // Linux paths
    bool done = false;
    void run() {
        if (done) return;
        done = true;
        ASSERT_EQ(linux_call(kLinuxRename, folder.c_str(), moved.c_str()), 0);
        ASSERT_EQ(linux_call(kLinuxSymlink, outside.c_str(), folder.c_str()), 0);
    }
} swap;

InformationCall real_information = nullptr;
SetInformationCall real_set_information = nullptr;
FindFirstCall real_find_first = nullptr;

BOOL WINAPI information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID out, DWORD size) {
    const bool at_x = !swap.done && is_listing_class(kind) && names_folder(path_of(h), L"x");
    if (at_x && swap.moment == Moment::before_listing) swap.run();
    const BOOL answer = real_information(h, kind, out, size);
    if (at_x && swap.moment == Moment::after_listing) swap.run();
    return answer;
}

// The older walk listed by path; its swap is caught as well, so this test shows the fault there.
HANDLE WINAPI find_first(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data,
                         FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) {
    const bool at_x = !swap.done && names_folder(pattern, L"x");
    if (at_x && swap.moment == Moment::before_listing) swap.run();
    const HANDLE answer = real_find_first(pattern, level, data, search, filter, flags);
    if (at_x && swap.moment == Moment::after_listing) swap.run();
    return answer;
}

BOOL WINAPI set_information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID in, DWORD size) {
    if (!swap.done && swap.moment == Moment::at_first_deletion &&
        (kind == FileDispositionInfo || kind == kDispositionEx)) {
        const std::wstring path = path_of(h);
        if (path.find(L"\\x\\") != std::wstring::npos) swap.run();
    }
    return real_set_information(h, kind, in, size);
}

// Each walk over `base`\Temp, with its answer as text.
struct Walk {
    const char* what;
    bool deletes;
    std::function<std::string(const stdfs::path& base)> run;
};

const Walk kWalks[] = {
    {"scan", false,
     [](const stdfs::path& base) {
         const auto scanned =
             qv::care::scan_directory(to_text(base / "Temp"), qv::platform::system_file_system());
         if (!scanned) return scanned.error();
         std::string out;
         for (const auto& e : *scanned) out += fmt::format("{} {};", e.name, e.size_bytes);
         return out;
     }},
    {"measure", false,
     [](const stdfs::path& base) {
         const auto totals = qv::care::measure_folder_contents(to_text(base / "Temp"),
                                                               qv::platform::system_file_system());
         return fmt::format("{} bytes {} files", totals.bytes, totals.files);
     }},
    {"clean", true,
     [](const stdfs::path& base) {
         const FakeEnvironment env({{"LOCALAPPDATA", to_text(base)}});
         const auto cleaned =
             qv::care::clean_categories({"local_temp"}, env, qv::platform::system_file_system());
         return fmt::format("freed {} failed {}", cleaned.freed_bytes, cleaned.failed_count);
     }},
    {"maintenance temp cleanup", true,
     [](const stdfs::path& base) {
         const FakeEnvironment env({{"LOCALAPPDATA", to_text(base)}});
         const auto cleaned = qv::care::clean_temp_files(env, qv::platform::system_file_system());
         return fmt::format("freed {} locked {}", cleaned.freed_bytes, cleaned.locked_files);
     }},
};

// The relative paths and sizes below a folder, in order ("name/" for a folder).
std::string tree_of(const stdfs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(folder, ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        const auto rel = it->path().lexically_relative(folder).generic_string();
        names.push_back(it->is_directory() ? rel + "/"
                                           : fmt::format("{}={}", rel, it->file_size()));
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + ";";
    return out;
}

TEST(WalkByHandle, AFolderSwappedForALinkDuringTheWalkLeavesEverythingOutsideAlone) {
    if (unix_name_call() == nullptr) GTEST_SKIP() << "no Linux side to swap the folder from";
    const std::map<std::string, std::string> expected = {
        {"scan", "x 60;top 5;"},
        {"measure", "65 bytes 4 files"},
        {"clean", "freed 65 failed 0"},
        {"maintenance temp cleanup", "freed 5 locked 0"},
    };
    const std::string outside_tree =
        "a=1000;b=2000;empty/;sub/;sub/c=3000;sub/deeper/;sub/deeper/d=4000;";
    for (const Moment moment :
         {Moment::before_listing, Moment::after_listing, Moment::at_first_deletion}) {
        for (const auto& walk : kWalks) {
            if (moment == Moment::at_first_deletion && !walk.deletes) continue;
            const std::string what =
                fmt::format("{} swapped at moment {}", walk.what, static_cast<int>(moment));
            TempFolder base;
            const stdfs::path x = base / "Temp" / "x";
            write_file(base / "Temp" / "top", 5);
            write_file(x / "a", 10);
            write_file(x / "b", 20);
            write_file(x / "sub" / "c", 30);
            stdfs::create_directories(x / "empty");
            const stdfs::path outside = base / "outside";
            write_file(outside / "a", 1000);
            write_file(outside / "b", 2000);
            write_file(outside / "sub" / "c", 3000);
            write_file(outside / "sub" / "deeper" / "d", 4000);
            stdfs::create_directories(outside / "empty");
            swap = Swap{moment, unix_name(x), unix_name(x) + ".moved", unix_name(outside)};

            std::string answer;
            {
                const ImportPatch listing("GetFileInformationByHandleEx",
                                          reinterpret_cast<const void*>(&information));
                const ImportPatch old_listing("FindFirstFileExW",
                                              reinterpret_cast<const void*>(&find_first));
                const ImportPatch deletion("SetFileInformationByHandle",
                                           reinterpret_cast<const void*>(&set_information));
                ASSERT_TRUE(listing.ok() || old_listing.ok());
                real_information = listing.original<InformationCall>();
                real_find_first = old_listing.original<FindFirstCall>();
                real_set_information = deletion.original<SetInformationCall>();
                answer = walk.run(base.path());
            }
            ASSERT_TRUE(swap.done) << what;
            EXPECT_EQ(tree_of(outside), outside_tree) << what;
            EXPECT_EQ(answer, expected.at(walk.what)) << what;
            // Wine unlinks a file marked for deletion when its handle closes, by the path it
            // was opened with, and leaves it when that path now names another file: what is
            // left of the moved folder says nothing about the program.
            const stdfs::path moved = base / "Temp" / "x.moved";
            std::printf("[ wine     ] %s: left in the moved folder: %s\n", what.c_str(),
                        tree_of(moved).c_str());
            linux_call(kLinuxUnlink, swap.folder.c_str());
        }
    }
}

// Wine shows a Unix symbolic link to a folder as a reparse point with the reserved tag 0, and
// every open through it leads to its target, which may be anywhere on the machine: each walk
// leaves the link in place and neither enters nor counts what lies behind it. The link and its
// target lie inside the test's own folder. (A link to a file Wine shows as the file itself.)
TEST(WalkByHandle, AUnixSymbolicLinkToAFolderIsLeftAloneAndNeverEntered) {
    if (unix_name_call() == nullptr) GTEST_SKIP() << "no Linux side to make the link from";
    const std::map<std::string, std::string> expected = {
        {"scan", "top 5;"},
        {"measure", "5 bytes 1 files"},
        {"clean", "freed 5 failed 0"},
        {"maintenance temp cleanup", "freed 5 locked 0"},
    };
    const std::string outside_tree = "a=1000;sub/;sub/c=3000;";
    for (const auto& walk : kWalks) {
        TempFolder base;
        ASSERT_FALSE(base.path().empty());
        write_file(base / "Temp" / "top", 5);
        const stdfs::path outside = base / "outside";
        write_file(outside / "a", 1000);
        write_file(outside / "sub" / "c", 3000);
        const std::string to_folder = unix_name(base / "Temp" / "folder link");
        ASSERT_FALSE(to_folder.empty());
        ASSERT_EQ(linux_call(kLinuxSymlink, unix_name(outside).c_str(), to_folder.c_str()), 0);

        std::string answer = walk.run(base.path());
        // A scan lists a link as an entry of no size; only what lies behind one matters here.
        if (std::string_view(walk.what) == "scan") {
            std::string kept;
            for (std::string_view rest = answer; !rest.empty();) {
                const auto end = rest.find(';');
                const std::string_view item = rest.substr(0, end + 1);
                if (!item.ends_with(" 0;")) kept += item;
                rest.remove_prefix(end == rest.npos ? rest.size() : end + 1);
            }
            answer = kept;
        }
        EXPECT_EQ(answer, expected.at(walk.what)) << walk.what;
        EXPECT_EQ(tree_of(outside), outside_tree) << walk.what;
        EXPECT_TRUE(stdfs::exists(base / "Temp" / "folder link")) << walk.what;
        linux_call(kLinuxUnlink, to_folder.c_str());
    }
}

// A root read from the environment is taken as every other program takes it.
TEST(WalkByHandle, ATempFolderWithATrailingSpaceIsTheRealFolder) {
    struct Case {
        const char* what;
        std::function<std::string(const stdfs::path& base)> run;
        std::string expected;
    } cases[] = {
        {"clean",
         [](const stdfs::path& base) {
             const FakeEnvironment env({{"TEMP", to_text(base / "Temp") + " "}});
             const auto cleaned =
                 qv::care::clean_categories({"user_temp"}, env, qv::platform::system_file_system());
             return fmt::format("freed {} failed {}", cleaned.freed_bytes, cleaned.failed_count);
         },
         "freed 7 failed 0 | left "},
        {"maintenance temp cleanup",
         [](const stdfs::path& base) {
             const FakeEnvironment env({{"TEMP", to_text(base / "Temp") + ". "}});
             const auto cleaned =
                 qv::care::clean_temp_files(env, qv::platform::system_file_system());
             return fmt::format("freed {} locked {}", cleaned.freed_bytes, cleaned.locked_files);
         },
         "freed 0 locked 0 | left "},
        // The session's own TEMP inside a cleaned folder is emptied but kept.
        {"session TEMP kept",
         [](const stdfs::path& base) {
             const FakeEnvironment env(
                 {{"TEMP", to_text(base / "Temp" / "s") + " "}, {"LOCALAPPDATA", to_text(base)}});
             const auto cleaned = qv::care::clean_categories({"local_temp"}, env,
                                                             qv::platform::system_file_system());
             return fmt::format("freed {} failed {}", cleaned.freed_bytes, cleaned.failed_count);
         },
         "freed 7 failed 0 | left s/;"},
    };
    for (const auto& c : cases) {
        TempFolder base;
        write_file(base / "Temp" / "s" / "f", 7);
        const std::string answer = c.run(base.path());
        EXPECT_EQ(answer + " | left " + tree_of(base / "Temp"), c.expected) << c.what;
    }
}

// ReFS gives two folders the same 64-bit index; only the 128-bit id tells them apart. These
// stand-ins answer so for the folders "same-a" and "same-b" (or its Temp).
InformationCall refs_real_information = nullptr;
FileInformationCall refs_real_file_information = nullptr;

int refs_folder(HANDLE h) {
    const std::wstring path = path_of(h);
    if (path.ends_with(L"\\same-a")) return 1;
    if (path.ends_with(L"\\same-b") || path.ends_with(L"\\same-b\\Temp")) return 2;
    return 0;
}

BOOL WINAPI refs_information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID out, DWORD size) {
    if (!refs_real_information(h, kind, out, size)) return FALSE;
    if (const int which = refs_folder(h); which != 0 && kind == FileIdInfo) {
        auto* id = static_cast<FILE_ID_INFO*>(out);
        std::fill(std::begin(id->FileId.Identifier), std::end(id->FileId.Identifier), 0);
        id->FileId.Identifier[0] = 0x42;
        id->FileId.Identifier[15] = static_cast<BYTE>(which);
    }
    return TRUE;
}

BOOL WINAPI refs_file_information(HANDLE h, LPBY_HANDLE_FILE_INFORMATION out) {
    if (!refs_real_file_information(h, out)) return FALSE;
    if (refs_folder(h) != 0) {
        out->nFileIndexHigh = 0;
        out->nFileIndexLow = 0x42;
    }
    return TRUE;
}

TEST(WalkByHandle, FoldersSharingA64BitIndexAreToldApartByTheirFullId) {
    const ImportPatch ex("GetFileInformationByHandleEx",
                         reinterpret_cast<const void*>(&refs_information));
    const ImportPatch plain("GetFileInformationByHandle",
                            reinterpret_cast<const void*>(&refs_file_information));
    ASSERT_TRUE(ex.ok() && plain.ok());
    refs_real_information = ex.original<InformationCall>();
    refs_real_file_information = plain.original<FileInformationCall>();
    {
        // The maintenance run cleans TEMP and LOCALAPPDATA\Temp, each folder once.
        TempFolder base;
        write_file(base / "same-a" / "f", 3);
        write_file(base / "same-b" / "Temp" / "g", 4);
        const FakeEnvironment env(
            {{"TEMP", to_text(base / "same-a")}, {"LOCALAPPDATA", to_text(base / "same-b")}});
        const auto cleaned = qv::care::clean_temp_files(env, qv::platform::system_file_system());
        EXPECT_EQ(cleaned.freed_bytes, 7u);
        EXPECT_EQ(tree_of(base.path()), "same-a/;same-b/;same-b/Temp/;");
    }
    {
        // A folder that only shares the session TEMP's 64-bit index is removed as any other.
        TempFolder base;
        stdfs::create_directories(base / "same-a");
        write_file(base / "L" / "Temp" / "same-b" / "h", 5);
        const FakeEnvironment env(
            {{"TEMP", to_text(base / "same-a")}, {"LOCALAPPDATA", to_text(base / "L")}});
        const auto cleaned =
            qv::care::clean_categories({"local_temp"}, env, qv::platform::system_file_system());
        EXPECT_EQ(cleaned.freed_bytes, 5u);
        EXPECT_EQ(tree_of(base / "L" / "Temp"), "");
    }
}

// The answers of the calls the walk relies on that Wine does not give, through stand-ins.
struct Stand {
    // SetFileInformationByHandle's answer to the extended disposition, 0 for the real one.
    DWORD refuse_extended = 0;
    bool accept_extended = false;  // answer it as Windows does, for files that are not read-only
    int extended_calls = 0;
    int plain_calls = 0;
    // The listing's answer for the folder "odd": its first call, or the call after its first.
    DWORD first_listing = 0;
    DWORD later_listing = 0;
    int odd_listings = 0;
    // NtOpenFile's answer for the name "odd".
    LONG open_status = 0;
    // The folder "odd" reads as a reparse point whose tag cannot be read.
    bool unreadable_tag = false;
} stand;

SetInformationCall stand_real_set = nullptr;
InformationCall stand_real_information = nullptr;

BOOL WINAPI stand_set(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID in, DWORD size) {
    if (kind == kDispositionEx) {
        ++stand.extended_calls;
        if (stand.refuse_extended != 0) {
            SetLastError(stand.refuse_extended);
            return FALSE;
        }
        if (stand.accept_extended) {
            FILE_DISPOSITION_INFO plain{TRUE};
            return stand_real_set(h, FileDispositionInfo, &plain, sizeof plain);
        }
    }
    if (kind == FileDispositionInfo) ++stand.plain_calls;
    return stand_real_set(h, kind, in, size);
}

BOOL WINAPI stand_information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID out, DWORD size) {
    const bool odd = names_folder(path_of(h), L"odd");
    if (odd && is_listing_class(kind)) {
        const DWORD answer = stand.odd_listings++ == 0 ? stand.first_listing : stand.later_listing;
        if (answer != 0) {
            SetLastError(answer);
            return FALSE;
        }
    }
    if (odd && stand.unreadable_tag && kind == FileAttributeTagInfo) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!stand_real_information(h, kind, out, size)) return FALSE;
    if (odd && stand.unreadable_tag && kind == FileBasicInfo)
        static_cast<FILE_BASIC_INFO*>(out)->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return TRUE;
}

struct CountedName {
    USHORT length;
    USHORT maximum_length;
    PWSTR buffer;
};
struct ObjectAttributes {
    ULONG length;
    HANDLE root;
    CountedName* name;
};
using OpenCall = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, void*, void*, ULONG, ULONG);
OpenCall stand_real_open = nullptr;

LONG NTAPI stand_open(PHANDLE h, ACCESS_MASK access, void* attributes, void* io, ULONG share,
                      ULONG options) {
    const CountedName* name = static_cast<ObjectAttributes*>(attributes)->name;
    if (stand.open_status != 0 &&
        std::wstring_view(name->buffer, name->length / sizeof(wchar_t)) == L"odd") {
        return stand.open_status;
    }
    return stand_real_open(h, access, attributes, io, share, options);
}

class Stands {
  public:
    explicit Stands(const Stand& answers)
        : set_("SetFileInformationByHandle", reinterpret_cast<const void*>(&stand_set)),
          information_("GetFileInformationByHandleEx",
                       reinterpret_cast<const void*>(&stand_information)),
          open_("NtOpenFile", reinterpret_cast<const void*>(&stand_open)) {
        stand = answers;
        stand_real_set = set_.original<SetInformationCall>();
        stand_real_information = information_.original<InformationCall>();
        stand_real_open = open_.original<OpenCall>();
    }
    bool ok() const { return set_.ok() && information_.ok() && open_.ok(); }

  private:
    ImportPatch set_;
    ImportPatch information_;
    ImportPatch open_;
};

// The folder Temp below `base` with a plain file, a read-only one and the folder "odd".
void make_tree(const stdfs::path& base) {
    write_file(base / "Temp" / "plain", 1);
    write_file(base / "Temp" / "locked-down", 2);
    SetFileAttributesW((base / "Temp" / "locked-down").c_str(), FILE_ATTRIBUTE_READONLY);
    write_file(base / "Temp" / "odd" / "inner", 4);
    write_file(base / "Temp" / "odd" / "sub" / "deep", 8);
}

std::string clean_text(const stdfs::path& base) {
    const auto cleaned = qv::care::delete_folder_contents(to_text(base / "Temp"),
                                                          qv::platform::system_file_system());
    std::string out = fmt::format("freed {} failed {}", cleaned.freed_bytes, cleaned.failed_count);
    const std::string prefix = to_text(base) + "\\";
    for (auto e : cleaned.errors) {
        if (const auto at = e.find(prefix); at != std::string::npos) e.erase(at, prefix.size());
        out += "; " + e;
    }
    return out;
}

TEST(WalkByHandle, DeletionFallsBackWhereTheVolumeRefusesTheExtendedDisposition) {
    const struct Case {
        const char* what;
        Stand answers;
        std::string expected;
    } cases[] = {
        {"refused as an unknown parameter",
         {.refuse_extended = ERROR_INVALID_PARAMETER},
         "freed 15 failed 0 | left "},
        {"refused as not supported",
         {.refuse_extended = ERROR_NOT_SUPPORTED},
         "freed 15 failed 0 | left "},
        {"refused as an unknown function",
         {.refuse_extended = ERROR_INVALID_FUNCTION},
         "freed 15 failed 0 | left "},
        // A refusal of the deletion itself is not a refusal of the class: nothing is retried.
        {"access denied",
         {.refuse_extended = ERROR_ACCESS_DENIED},
         "freed 0 failed 4 | left locked-down=2;odd/;odd/inner=4;odd/sub/;odd/sub/deep=8;plain=1;"},
        {"accepted", {.accept_extended = true}, "freed 13 failed 1 | left locked-down=2;"},
    };
    for (const auto& c : cases) {
        TempFolder base;
        make_tree(base.path());
        std::string answer;
        Stand seen;
        {
            const Stands stands(c.answers);
            ASSERT_TRUE(stands.ok());
            answer = clean_text(base.path());
            seen = stand;
        }
        answer = answer.substr(0, answer.find(';'));
        SetFileAttributesW((base / "Temp" / "locked-down").c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(answer + " | left " + tree_of(base / "Temp"), c.expected) << c.what;
        if (c.answers.refuse_extended == ERROR_INVALID_PARAMETER) {
            // Asked at most once per folder (three here), not again for every entry.
            EXPECT_LE(seen.extended_calls, 3) << c.what;
        }
        if (c.answers.accept_extended) {
            EXPECT_EQ(seen.plain_calls, 0) << c.what;
        }
    }
}

TEST(WalkByHandle, ListingAndOpeningAnswersOfTheSystem) {
    const struct Case {
        const char* what;
        Stand answers;
        std::string expected;
    } cases[] = {
        // An empty volume root gives no "." entry: its first call finds nothing.
        {"first listing finds nothing",
         {.first_listing = ERROR_FILE_NOT_FOUND},
         "freed 3 failed 0 | left odd/;odd/inner=4;odd/sub/;odd/sub/deep=8;"},
        {"listing refused",
         {.first_listing = ERROR_ACCESS_DENIED},
         "freed 3 failed 1; Cannot read: Temp\\odd | left odd/;odd/inner=4;odd/sub/;odd/sub/"
         "deep=8;"},
        // Failing where it would have said it had no more: the listing ends, nothing is retried.
        {"listing fails after its first batch",
         {.later_listing = ERROR_UNEXP_NET_ERR},
         "freed 15 failed 0 | left "},
        {"entering refused",
         {.open_status = static_cast<LONG>(0xC0000022)},
         "freed 3 failed 1; Cannot read: Temp\\odd | left odd/;odd/inner=4;odd/sub/;odd/sub/"
         "deep=8;"},
        {"gone since listed",
         {.open_status = static_cast<LONG>(0xC0000034)},
         "freed 3 failed 1; Cannot read: Temp\\odd | left odd/;odd/inner=4;odd/sub/;odd/sub/"
         "deep=8;"},
        {"a reparse point without a readable tag",
         {.unreadable_tag = true},
         "freed 3 failed 1; Cannot read: Temp\\odd | left odd/;odd/inner=4;odd/sub/;odd/sub/"
         "deep=8;"},
    };
    for (const auto& c : cases) {
        TempFolder base;
        make_tree(base.path());
        std::string answer;
        {
            const Stands stands(c.answers);
            ASSERT_TRUE(stands.ok());
            answer = clean_text(base.path());
        }
        EXPECT_EQ(answer + " | left " + tree_of(base / "Temp"), c.expected) << c.what;
    }
}

TEST(WalkByHandle, RunningOutOfHandlesCutsTheWalkShortAndSaysWhere) {
    TempFolder base;
    make_tree(base.path());
    const Stands stands({.open_status = static_cast<LONG>(0xC000011F)});
    ASSERT_TRUE(stands.ok());
    const auto totals = qv::care::measure_folder_contents(to_text(base / "Temp"),
                                                          qv::platform::system_file_system());
    ASSERT_TRUE(totals.cut_short);
    EXPECT_EQ(totals.cut_short->folder, to_text(base / "Temp" / "odd"));
    EXPECT_EQ(totals.cut_short->error.code, ERROR_TOO_MANY_OPEN_FILES);
}

// A listing whose names are handed out by the test for the folder "fake", one batch of them.
struct FakeListing {
    std::vector<std::pair<std::wstring, DWORD>> entries;  // name, attributes
    bool given = false;
} fake_listing;
InformationCall fake_real_information = nullptr;

BOOL WINAPI fake_information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID out, DWORD size) {
    if (!is_listing_class(kind) || !names_folder(path_of(h), L"fake"))
        return fake_real_information(h, kind, out, size);
    if (fake_listing.given) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    fake_listing.given = true;
    auto* at = static_cast<BYTE*>(out);
    FILE_FULL_DIR_INFO* last = nullptr;
    for (const auto& [name, attributes] : fake_listing.entries) {
        auto* record = reinterpret_cast<FILE_FULL_DIR_INFO*>(at);
        const DWORD bytes = static_cast<DWORD>(name.size() * sizeof(wchar_t));
        const DWORD length = (offsetof(FILE_FULL_DIR_INFO, FileName) + bytes + 7) & ~7u;
        std::memset(record, 0, length);
        record->FileAttributes = attributes;
        record->EndOfFile.QuadPart = 1;
        record->FileNameLength = bytes;
        std::memcpy(record->FileName, name.data(), bytes);
        if (last != nullptr)
            last->NextEntryOffset = static_cast<DWORD>(at - reinterpret_cast<BYTE*>(last));
        last = record;
        at += length;
    }
    return TRUE;
}

// A name the listing gives is opened below the folder as one name; one that holds a separator or
// a NUL would reach into another folder by path, links on the way followed. Such an entry is
// skipped as a failed one.
TEST(WalkByHandle, AListedNameThatIsNotOneNameIsNeverOpened) {
    const struct Case {
        const char* what;
        std::wstring name;
        DWORD attributes;
    } cases[] = {
        {"a backslash", L"x\\f", FILE_ATTRIBUTE_NORMAL},
        {"a slash", L"x/f", FILE_ATTRIBUTE_NORMAL},
        {"a folder with a backslash", L"x\\sub", FILE_ATTRIBUTE_DIRECTORY},
        {"a NUL after a folder's name", std::wstring(L"x\0y", 3), FILE_ATTRIBUTE_DIRECTORY},
        {"a NUL after a file's name", std::wstring(L"x\\f\0g", 5), FILE_ATTRIBUTE_NORMAL},
    };
    for (const auto& c : cases) {
        TempFolder base;
        write_file(base / "fake" / "x" / "f", 1);
        write_file(base / "fake" / "x" / "sub" / "g", 2);
        const ImportPatch patch("GetFileInformationByHandleEx",
                                reinterpret_cast<const void*>(&fake_information));
        ASSERT_TRUE(patch.ok());
        fake_real_information = patch.original<InformationCall>();
        fake_listing = {{{c.name, c.attributes}}};
        const auto cleaned = qv::care::delete_folder_contents(to_text(base / "fake"),
                                                              qv::platform::system_file_system());
        fake_listing = {{{c.name, c.attributes}}};
        const auto scanned =
            qv::care::scan_directory(to_text(base / "fake"), qv::platform::system_file_system());
        EXPECT_EQ(fmt::format("freed {} failed {}", cleaned.freed_bytes, cleaned.failed_count),
                  "freed 0 failed 0")
            << c.what;
        EXPECT_EQ(tree_of(base / "fake"), "x/;x/f=1;x/sub/;x/sub/g=2;") << c.what;
        ASSERT_TRUE(scanned) << c.what;
        EXPECT_TRUE(scanned->empty()) << c.what;
    }
}

// Without the extended disposition a read-only file's attribute is cleared to delete it; the
// attribute belongs to the file, not to the name, so a file with another name elsewhere keeps it.
TEST(WalkByHandle, DeletingAReadOnlyNameLeavesTheFileReadOnlyUnderItsOtherNames) {
    TempFolder base;
    write_file(base / "elsewhere" / "kept", 3);
    SetFileAttributesW((base / "elsewhere" / "kept").c_str(), FILE_ATTRIBUTE_READONLY);
    stdfs::create_directories(base / "Temp");
    ASSERT_TRUE(CreateHardLinkW((base / "Temp" / "link").c_str(),
                                (base / "elsewhere" / "kept").c_str(), nullptr));
    write_file(base / "Temp" / "alone", 4);
    SetFileAttributesW((base / "Temp" / "alone").c_str(), FILE_ATTRIBUTE_READONLY);
    std::string answer;
    {
        // The path Windows takes where the extended class is refused (Wine refuses it too).
        const Stands stands({.refuse_extended = ERROR_INVALID_PARAMETER});
        ASSERT_TRUE(stands.ok());
        answer = clean_text(base.path());
    }
    const DWORD attributes = GetFileAttributesW((base / "elsewhere" / "kept").c_str());
    SetFileAttributesW((base / "elsewhere" / "kept").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(answer + " | left " + tree_of(base / "Temp"), "freed 7 failed 0 | left ");
    EXPECT_EQ(tree_of(base / "elsewhere"), "kept=3;");
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY);
}

}  // namespace

namespace {

// Listing answers that do not hold together, for the folder "bad": its first batch holds the
// real file "a" and then what the case says.
enum class BadBatch {
    nothing_written_later,  // later calls succeed and write nothing
    nothing_written_first,  // the first call succeeds and writes nothing
    huge_name,              // a second record whose name is far longer than the batch
    next_past_batch,        // the first record points past the batch
    next_misaligned,        // the first record points to an unaligned place
    name_past_end,          // a second record whose name runs past the batch's end
    next_inside_previous,   // the second record starts inside the first one's name
};
struct BadListing {
    BadBatch kind = BadBatch::nothing_written_later;
    int calls = 0;
} bad_listing;
InformationCall bad_real_information = nullptr;

BOOL WINAPI bad_information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID out, DWORD size) {
    if (!is_listing_class(kind) || !names_folder(path_of(h), L"bad"))
        return bad_real_information(h, kind, out, size);
    const int call = bad_listing.calls++;
    // However the walk answers, the stand-in ends the listing at last.
    if (call > 50) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    if (bad_listing.kind == BadBatch::nothing_written_first ||
        (call > 0 && bad_listing.kind == BadBatch::nothing_written_later))
        return TRUE;
    if (call > 0) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    auto* base = static_cast<BYTE*>(out);
    auto* first = reinterpret_cast<FILE_FULL_DIR_INFO*>(base);
    const DWORD header = offsetof(FILE_FULL_DIR_INFO, FileName);
    std::memset(first, 0, header + 8);
    first->FileAttributes = FILE_ATTRIBUTE_NORMAL;
    first->EndOfFile.QuadPart = 1;
    first->FileNameLength = 2;
    first->FileName[0] = L'a';
    const DWORD second_at = (header + 2 + 7) & ~7u;
    auto second_record = [&](DWORD at) {
        auto* second = reinterpret_cast<FILE_FULL_DIR_INFO*>(base + at);
        std::memset(second, 0, header);
        second->FileAttributes = FILE_ATTRIBUTE_NORMAL;
        first->NextEntryOffset = at;
        return second;
    };
    switch (bad_listing.kind) {
        case BadBatch::huge_name:
            second_record(second_at)->FileNameLength = 0x7FFFFFF0;
            break;
        case BadBatch::next_past_batch:
            first->NextEntryOffset = size + 64;
            break;
        case BadBatch::next_misaligned:
            first->NextEntryOffset = second_at + 4;
            break;
        case BadBatch::name_past_end:
            second_record(size - header - 8)->FileNameLength = 64;
            break;
        case BadBatch::next_inside_previous:
            first->FileNameLength = 64;
            second_record(second_at)->FileNameLength = 2;
            break;
        default:
            break;
    }
    return TRUE;
}

// Each answer ends the listing with one failed entry after what it did give: nothing outside
// the batch is read, and nothing is handed out twice.
TEST(WalkByHandle, AListingAnswerThatDoesNotHoldTogetherEndsAsOneFailedEntry) {
    const struct Case {
        const char* what;
        BadBatch kind;
        std::string entries;
    } cases[] = {
        {"a later call writes nothing", BadBatch::nothing_written_later, "a;failed;"},
        {"the first call writes nothing", BadBatch::nothing_written_first, "failed;"},
        {"a name longer than the batch", BadBatch::huge_name, "a;failed;"},
        {"the next record past the batch", BadBatch::next_past_batch, "a;failed;"},
        {"the next record not aligned", BadBatch::next_misaligned, "a;failed;"},
        {"a name that runs past the batch", BadBatch::name_past_end, "a;failed;"},
        // The first name holds a NUL, so it is a failed entry of its own.
        {"a record inside the one before", BadBatch::next_inside_previous, "failed;failed;"},
    };
    for (const auto& c : cases) {
        TempFolder base;
        write_file(base / "bad" / "a", 1);
        const ImportPatch patch("GetFileInformationByHandleEx",
                                reinterpret_cast<const void*>(&bad_information));
        ASSERT_TRUE(patch.ok());
        bad_real_information = patch.original<InformationCall>();
        bad_listing = {c.kind};
        auto opened = qv::platform::system_file_system().open_folder(to_text(base / "bad"));
        ASSERT_TRUE(opened) << c.what;
        std::string entries;
        qv::platform::EntryInfo entry;
        for (int i = 0; i < 200 && (*opened)->next(entry); ++i)
            entries += entry.failed ? "failed;" : (*opened)->current_name() + ";";
        EXPECT_EQ(entries, c.entries) << c.what;

        // The commands end too, the failed entry skipped as any other.
        bad_listing = {c.kind};
        const auto cleaned = qv::care::delete_folder_contents(to_text(base / "bad"),
                                                              qv::platform::system_file_system());
        EXPECT_LE(cleaned.errors.size(), 1u) << c.what;
        bad_listing = {c.kind};
        const auto scanned =
            qv::care::scan_directory(to_text(base / "bad"), qv::platform::system_file_system());
        ASSERT_TRUE(scanned) << c.what;
        EXPECT_LE(scanned->size(), 1u) << c.what;
    }
}

// What Windows answers when a process can open nothing more: its handle table or quota is full
// (STATUS_INSUFFICIENT_RESOURCES, STATUS_QUOTA_EXCEEDED) or memory ran out.
TEST(WalkByHandle, EveryOutOfHandlesAnswerCutsTheWalkShort) {
    const struct Case {
        LONG status;
        DWORD error;
    } cases[] = {
        {static_cast<LONG>(0xC000009A), ERROR_NO_SYSTEM_RESOURCES},
        {static_cast<LONG>(0xC0000044), ERROR_NOT_ENOUGH_QUOTA},
        {static_cast<LONG>(0xC0000017), ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const auto& c : cases) {
        TempFolder base;
        make_tree(base.path());
        const Stands stands({.open_status = c.status});
        ASSERT_TRUE(stands.ok());
        const auto totals = qv::care::measure_folder_contents(to_text(base / "Temp"),
                                                              qv::platform::system_file_system());
        ASSERT_TRUE(totals.cut_short) << c.error;
        EXPECT_EQ(totals.cut_short->folder, to_text(base / "Temp" / "odd")) << c.error;
        EXPECT_EQ(totals.cut_short->error.code, static_cast<int>(c.error));
        const FakeEnvironment env({{"TEMP", to_text(base / "Temp")}});
        const auto step = qv::care::temp_cleanup_step(
            qv::care::clean_temp_files(env, qv::platform::system_file_system()));
        EXPECT_EQ(step.status, "warning") << c.error;
    }
}

// The native calls that make a chain deeper than any path, each level relative to the one above.
struct NativeName {
    USHORT length;
    USHORT maximum_length;
    PWSTR buffer;
};
struct NativeAttributes {
    ULONG length;
    HANDLE root;
    NativeName* name;
    ULONG attributes;
    PVOID security_descriptor;
    PVOID security_quality_of_service;
};
struct NativeStatus {
    LONG status;
    ULONG_PTR information;
};

}  // namespace

extern "C" __declspec(dllimport) LONG NTAPI
    NtCreateFile(PHANDLE, ACCESS_MASK, NativeAttributes*, NativeStatus*, PLARGE_INTEGER, ULONG,
                 ULONG, ULONG, ULONG, PVOID, ULONG);

namespace {

constexpr ULONG kCreate = 2;
constexpr ULONG kOpen = 1;
constexpr ULONG kFolderOptions = 0x21;  // a directory, synchronous
constexpr ULONG kFileOptions = 0x60;    // not a directory, synchronous
constexpr ULONG kDeleteOnClose = 0x1000;

HANDLE native_open(HANDLE parent, std::wstring name, ACCESS_MASK access, ULONG disposition,
                   ULONG options) {
    NativeName counted{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                       name.data()};
    NativeAttributes attributes{sizeof attributes, parent, &counted, 0, nullptr, nullptr};
    NativeStatus io{};
    HANDLE h = nullptr;
    const LONG status = NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     disposition, options, nullptr, 0);
    return status >= 0 ? h : nullptr;
}

// A chain of `levels` folders named `name` below `root`, each holding a file "f" of 1 byte.
void make_chain(const stdfs::path& root, const std::wstring& name, int levels) {
    HANDLE parent = CreateFileW(root.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    for (int i = 0; i < levels && parent != INVALID_HANDLE_VALUE && parent != nullptr; ++i) {
        HANDLE child =
            native_open(parent, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, kCreate, kFolderOptions);
        CloseHandle(parent);
        parent = child;
        if (parent == nullptr) break;
        HANDLE file = native_open(parent, L"f", GENERIC_WRITE, kCreate, kFileOptions);
        DWORD written = 0;
        WriteFile(file, "x", 1, &written, nullptr);
        CloseHandle(file);
    }
    if (parent != nullptr && parent != INVALID_HANDLE_VALUE) CloseHandle(parent);
}

// Removes what is left of such a chain, from its bottom up, each name relative to its parent.
void remove_chain(HANDLE parent, const std::wstring& name) {
    HANDLE folder = native_open(parent, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE | DELETE, kOpen,
                                kFolderOptions);
    if (folder == nullptr) return;
    remove_chain(folder, name);
    CloseHandle(native_open(folder, L"f", DELETE, kOpen, kFileOptions | kDeleteOnClose));
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(folder, FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(folder);
}

// Each open level holds a handle and a buffer: the walk goes as deep as a path can name, and
// what lies below is one folder it could not read.
TEST(WalkByHandle, AChainDeeperThanAnyPathIsWalkedToThePathLimitAndTheRestIsOneFailure) {
    TempFolder base;
    const std::wstring name(255, L'd');
    const int levels = 140;
    make_chain(base.path(), name, levels);
    // The levels whose long-form path ("\\?\" and the folder's path) the system can take.
    const std::size_t top = 4 + base.path().native().size();
    int reachable = 0;
    while (reachable < levels && top + (reachable + 1) * (name.size() + 1) < 32767) ++reachable;
    ASSERT_LT(reachable, levels);

    const auto totals =
        qv::care::measure_folder_contents(base.text(), qv::platform::system_file_system());
    EXPECT_EQ(totals.files, static_cast<std::uint32_t>(reachable));
    EXPECT_FALSE(totals.cut_short);
    const auto scanned = qv::care::scan_directory(base.text(), qv::platform::system_file_system());
    ASSERT_TRUE(scanned);
    ASSERT_EQ(scanned->size(), 1u);
    EXPECT_EQ(scanned->front().size_bytes, static_cast<std::uint64_t>(reachable));

    const auto cleaned =
        qv::care::delete_folder_contents(base.text(), qv::platform::system_file_system());
    EXPECT_EQ(cleaned.freed_bytes, static_cast<std::uint64_t>(reachable));
    ASSERT_EQ(cleaned.errors.size(), 1u);
    EXPECT_TRUE(cleaned.errors.front().starts_with("Cannot read: " + base.text()));
    EXPECT_EQ(cleaned.errors.front().size(), std::string("Cannot read: ").size() +
                                                 base.text().size() +
                                                 (reachable + 1) * (name.size() + 1));

    HANDLE root = CreateFileW(base.path().c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    remove_chain(root, name);
    CloseHandle(root);
}

}  // namespace
