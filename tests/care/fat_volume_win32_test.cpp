// The folder walks on a FAT32 or exFAT volume (a USB stick, an SD card): their driver refuses the
// attribute-and-tag information class with ERROR_INVALID_PARAMETER, which Wine answers, so the
// test program's own import of the call answers as that driver does.
#include <windows.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../import_patch.hpp"
#include "care/cleanup.hpp"
#include "care/disk.hpp"
#include "care/maintenance.hpp"
#include "folder_fixtures.hpp"

namespace {

using qv::testing::FakeEnvironment;
using qv::testing::ImportPatch;
using qv::testing::TempFolder;
using qv::testing::to_text;
using qv::testing::write_file;
namespace stdfs = std::filesystem;

using InformationCall = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

InformationCall real_information = nullptr;
// The call the listing stand-in answers through: FAT's stand-in when both are in place.
InformationCall listing_information = nullptr;

// A folder of this name stands for a junction on an NTFS volume (which Wine cannot make): it
// reads as a reparse point with a mount-point tag, which only such an entry has to give.
constexpr std::wstring_view kJunction = L"junction";

bool is_junction(HANDLE h) {
    wchar_t path[2048];
    const DWORD n = GetFinalPathNameByHandleW(h, path, 2048, FILE_NAME_NORMALIZED);
    const std::wstring_view name(path, n < 2048 ? n : 0);
    return name.ends_with(kJunction) &&
           name.substr(0, name.size() - kJunction.size()).ends_with(L'\\');
}

BOOL WINAPI fat_information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID out, DWORD size) {
    const bool junction = is_junction(h);
    if (kind == FileAttributeTagInfo && !junction) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!real_information(h, kind, out, size)) return FALSE;
    if (junction && kind == FileBasicInfo) {
        static_cast<FILE_BASIC_INFO*>(out)->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    } else if (junction && kind == FileAttributeTagInfo) {
        auto* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(out);
        tag->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        tag->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    }
    return TRUE;
}

// The junction as Windows lists it: a reparse point whose tag stands in the listing where the
// size of the extended attributes is.
BOOL WINAPI list_with_junctions(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID out, DWORD size) {
    if (!listing_information(h, kind, out, size)) return FALSE;
    if (kind != FileFullDirectoryInfo && kind != FileFullDirectoryRestartInfo) return TRUE;
    for (auto* record = static_cast<BYTE*>(out);;) {
        auto* entry = reinterpret_cast<FILE_FULL_DIR_INFO*>(record);
        if (std::wstring_view(entry->FileName, entry->FileNameLength / sizeof(wchar_t)) ==
            kJunction) {
            entry->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
            entry->EaSize = IO_REPARSE_TAG_MOUNT_POINT;
        }
        if (entry->NextEntryOffset == 0) return TRUE;
        record += entry->NextEntryOffset;
    }
}

// The tag query answering as FAT does, for the life of the object.
class FatVolume {
  public:
    FatVolume()
        : patch_("GetFileInformationByHandleEx", reinterpret_cast<const void*>(&fat_information)) {
        real_information = patch_.original<InformationCall>();
    }
    bool ok() const { return patch_.ok(); }

  private:
    ImportPatch patch_;
};

// The listing giving the junction's reparse attribute and tag, as an NTFS listing does.
class ListedJunctions {
  public:
    ListedJunctions()
        : patch_("GetFileInformationByHandleEx",
                 reinterpret_cast<const void*>(&list_with_junctions)) {
        listing_information = patch_.original<InformationCall>();
    }
    bool ok() const { return patch_.ok(); }

  private:
    ImportPatch patch_;
};

auto& real_fs() {
    return qv::platform::system_file_system();
}

// What is left below a folder: the relative paths in order, each ending with ";".
std::string left_below(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::recursive_directory_iterator(folder))
        names.push_back(e.path().lexically_relative(folder).generic_string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + ";";
    return out;
}

// Each walk over the folder `base`\Temp, with its answer as text.
struct Walk {
    const char* what;
    std::function<std::string(const stdfs::path& base)> run;
};

const Walk kWalks[] = {
    {"scan",
     [](const stdfs::path& base) {
         const auto scanned = qv::care::scan_directory(to_text(base / "Temp"), real_fs());
         if (!scanned) return scanned.error();
         std::string out;
         for (const auto& e : *scanned) {
             out += fmt::format("{} {} {} {};", e.name, e.size_bytes, e.is_dir,
                                e.child_count ? std::to_string(*e.child_count) : "none");
         }
         return out;
     }},
    {"measure",
     [](const stdfs::path& base) {
         const auto totals = qv::care::measure_folder_contents(to_text(base / "Temp"), real_fs());
         return fmt::format("{} bytes {} files {} entries", totals.bytes, totals.files,
                            totals.entries);
     }},
    {"clean",
     [](const stdfs::path& base) {
         const auto cleaned = qv::care::delete_folder_contents(to_text(base / "Temp"), real_fs());
         std::string out =
             fmt::format("freed {} failed {}", cleaned.freed_bytes, cleaned.failed_count);
         // The error texts with the folder's own path left out.
         const std::string prefix = to_text(base) + "\\";
         for (auto e : cleaned.errors) {
             if (const auto at = e.find(prefix); at != std::string::npos)
                 e.erase(at, prefix.size());
             out += "; " + e;
         }
         return out;
     }},
    {"maintenance temp cleanup",
     [](const stdfs::path& base) {
         const FakeEnvironment env({{"LOCALAPPDATA", to_text(base)}});
         const auto cleaned = qv::care::clean_temp_files(env, real_fs());
         return fmt::format("freed {} locked {}", cleaned.freed_bytes, cleaned.locked_files);
     }},
};

TEST(FatVolume, NestedFoldersAreScannedMeasuredAndCleanedAsOnAnyOtherVolume) {
    const std::string whole_tree = "a;a/b;a/b/f2;a/c;a/f1;d;d/e;d/e/f3;top.bin;";
    const std::map<std::string, std::string> expected = {
        {"scan", "a 1100 true 3;top.bin 10 false none;d 7 true 1; | left " + whole_tree},
        {"measure", "1117 bytes 4 files 3 entries | left " + whole_tree},
        {"clean", "freed 1117 failed 0 | left "},
        // Below the top the maintenance run deletes without counting.
        {"maintenance temp cleanup", "freed 10 locked 0 | left "},
    };
    for (const bool fat : {false, true}) {
        for (const auto& walk : kWalks) {
            TempFolder base;
            const stdfs::path temp = base / "Temp";
            write_file(temp / "top.bin", 10);
            write_file(temp / "a" / "f1", 100);
            write_file(temp / "a" / "b" / "f2", 1000);
            stdfs::create_directories(temp / "a" / "c");
            write_file(temp / "d" / "e" / "f3", 7);
            std::string answer;
            {
                std::optional<FatVolume> volume;
                if (fat) {
                    volume.emplace();
                    ASSERT_TRUE(volume->ok());
                }
                answer = walk.run(base.path());
            }
            EXPECT_EQ(answer + " | left " + left_below(temp), expected.at(walk.what))
                << walk.what << (fat ? " on FAT" : "");
        }
    }
}

TEST(FatVolume, AJunctionIsStillRecognisedAndNeverFollowed) {
    const std::string whole_tree = "plain;plain/f;sub;sub/junction;sub/junction/canary;";
    const std::string junction_left = "sub;sub/junction;sub/junction/canary;";
    struct Case {
        bool listed_as_junction;  // false: a folder when listed, swapped for a junction since
        std::map<std::string, std::string> expected;
    } cases[] = {
        {true,
         {{"scan", "plain 5 true 1;sub 0 true 1; | left " + whole_tree},
          {"measure", "5 bytes 1 files 2 entries | left " + whole_tree},
          {"clean", "freed 5 failed 0 | left " + junction_left},
          // Removed as a link on Windows; Wine removes no folder that holds something, and the
          // stand-in junction is a folder holding the canary.
          {"maintenance temp cleanup", "freed 0 locked 0 | left " + junction_left}}},
        {false,
         {{"scan", "plain 5 true 1;sub 0 true 1; | left " + whole_tree},
          {"measure", "5 bytes 1 files 2 entries | left " + whole_tree},
          {"clean", "freed 5 failed 1; Cannot read: Temp\\sub\\junction | left " + junction_left},
          {"maintenance temp cleanup", "freed 0 locked 0 | left " + junction_left}}},
    };
    for (const auto& c : cases) {
        for (const auto& walk : kWalks) {
            TempFolder base;
            const stdfs::path temp = base / "Temp";
            write_file(temp / "plain" / "f", 5);
            write_file(temp / "sub" / "junction" / "canary", 50);
            std::string answer;
            {
                const FatVolume volume;
                ASSERT_TRUE(volume.ok());
                std::optional<ListedJunctions> listing;
                if (c.listed_as_junction) {
                    listing.emplace();
                    ASSERT_TRUE(listing->ok());
                }
                answer = walk.run(base.path());
            }
            const std::string what =
                std::string(walk.what) + (c.listed_as_junction ? ", listed" : ", swapped");
            EXPECT_EQ(answer + " | left " + left_below(temp), c.expected.at(walk.what)) << what;
            EXPECT_EQ(stdfs::file_size(temp / "sub" / "junction" / "canary"), 50u) << what;
        }
    }
}

}  // namespace
