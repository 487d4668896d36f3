// Roots named by the environment, through the real cleanup, maintenance and score code: on a
// drive letter of the test's own (mapped to a test folder through the prefix's dosdevices, as
// Wine maps every drive), and, for an elevated run, through stand-ins for the token's elevation
// and the final path of a handle, since Wine has neither elevation nor junctions.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../import_patch.hpp"
#include "../wait_until.hpp"
#include "care/cleanup.hpp"
#include "care/health.hpp"
#include "care/maintenance.hpp"
#include "folder_fixtures.hpp"
#include "wine_side.hpp"

namespace {

using qv::testing::FakeEnvironment;
using qv::testing::ImportPatch;
using qv::testing::TempFolder;
using qv::testing::to_text;
using qv::testing::write_file;
namespace stdfs = std::filesystem;
using Vars = std::map<std::string, std::string>;

auto& real_fs() {
    return qv::platform::system_file_system();
}

// A free drive letter mapped to a fresh folder for the life of the object.
class StandInDrive {
  public:
    StandInDrive() {
        wchar_t prefix[1024];
        const DWORD n = GetEnvironmentVariableW(L"WINEPREFIX", prefix, 1024);
        if (n == 0 || n >= 1024 || qv::testing::unix_name_call() == nullptr) return;
        const std::string target = qv::testing::unix_name(folder_.path());
        for (char letter = 'q'; letter <= 'y'; ++letter) {
            const std::string link = qv::text::narrow(prefix) + "/dosdevices/" + letter + ":";
            if (qv::testing::linux_call(qv::testing::kLinuxSymlink, target.c_str(), link.c_str()) ==
                0) {
                link_ = link;
                letter_ = static_cast<char>(letter - 'a' + 'A');
                break;
            }
        }
    }
    // Wine keeps the drives it knows for a moment: the folder is given back only once its own
    // path no longer shows the letter, so no later folder in its place reads as on the drive.
    ~StandInDrive() {
        if (link_.empty()) return;
        qv::testing::linux_call(qv::testing::kLinuxUnlink, link_.c_str());
        const HANDLE h = CreateFileW(folder_.path().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        const std::wstring mapped = std::wstring(L"\\\\?\\") + wchar_t(letter_) + L":";
        qv::test::wait_until([&] {
            wchar_t path[MAX_PATH];
            const DWORD n = GetFinalPathNameByHandleW(h, path, MAX_PATH, FILE_NAME_NORMALIZED);
            return n == 0 || n >= MAX_PATH || !std::wstring_view(path, n).starts_with(mapped);
        });
        CloseHandle(h);
    }
    StandInDrive(const StandInDrive&) = delete;
    StandInDrive& operator=(const StandInDrive&) = delete;

    bool ok() const { return letter_ != 0; }
    // "Q:" for drive Q.
    std::string drive() const { return std::string{letter_, ':'}; }
    const stdfs::path& folder() const { return folder_.path(); }

  private:
    TempFolder folder_;
    std::string link_;
    char letter_ = 0;
};

// The files of the stand-in drive, by their path below its root.
const std::vector<std::pair<std::string, std::size_t>> kDriveFiles = {
    {"top.txt", 1},
    {"Users\\me\\Documents\\thesis.docx", 2},
    {"Users\\me\\AppData\\Local\\Temp\\t.tmp", 4},
    {"Users\\me\\AppData\\Local\\Temp\\2\\s.tmp", 8},
    {"Users\\me\\AppData\\Local\\com.quorvanel.desktop\\state", 16},
    {"Windows\\w.dll", 32},
    {"Program Files\\p.exe", 64},
    {"Temp\\z.tmp", 128},
};
const char* const kLocalTemp = "Users\\me\\AppData\\Local\\Temp";

bool is_below(const std::string& file, const std::string& folder) {
    return !folder.empty() && file.starts_with(folder + "\\");
}

// The files that are gone, except those below the given folders (relative to the root).
std::string lost_files(const StandInDrive& drive, const std::vector<std::string>& emptied) {
    std::string lost;
    for (const auto& [file, size] : kDriveFiles) {
        bool allowed = false;
        for (const auto& folder : emptied) allowed = allowed || is_below(file, folder);
        if (!allowed && !stdfs::exists(drive.folder() / file)) lost += file + ";";
    }
    return lost;
}

// The current folder for the life of the object, so a relative value resolves on the drive.
class CurrentFolder {
  public:
    explicit CurrentFolder(const std::string& folder) {
        GetCurrentDirectoryW(MAX_PATH, was_);
        ok_ = SetCurrentDirectoryW(qv::text::widen(folder).c_str()) != 0;
    }
    ~CurrentFolder() { SetCurrentDirectoryW(was_); }
    // Checked before anything is cleaned: a walk that took "." elsewhere would empty that.
    bool ok() const { return ok_; }

  private:
    wchar_t was_[MAX_PATH] = {};
    bool ok_ = false;
};

// Stand-ins for the token's elevation and for where a handle's folder really lies.
struct Elevation {
    bool elevated = false;
    const wchar_t* linked_name = L"";  // a folder of this name reads as lying elsewhere
    bool final_fails = false;          // the final path of that folder cannot be read
} elevation;

using TokenCall = BOOL(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
using FinalPathCall = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
TokenCall real_token = nullptr;
FinalPathCall real_final_path = nullptr;

BOOL WINAPI stand_token(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID out, DWORD size,
                        PDWORD written) {
    if (kind != TokenElevation || size < sizeof(TOKEN_ELEVATION))
        return real_token(token, kind, out, size, written);
    static_cast<TOKEN_ELEVATION*>(out)->TokenIsElevated = elevation.elevated ? 1 : 0;
    if (written != nullptr) *written = sizeof(TOKEN_ELEVATION);
    return TRUE;
}

DWORD WINAPI stand_final_path(HANDLE h, LPWSTR out, DWORD size, DWORD flags) {
    const DWORD n = real_final_path(h, out, size, flags);
    if (n == 0 || n >= size) return n;
    std::wstring_view path(out, n);
    while (path.ends_with(L'\\')) path.remove_suffix(1);
    if (!path.ends_with(std::wstring(L"\\") + elevation.linked_name)) return n;
    if (elevation.final_fails) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    const std::wstring elsewhere = L"\\\\?\\C:\\Windows\\System32";
    if (size <= elsewhere.size()) return static_cast<DWORD>(elsewhere.size() + 1);
    std::wmemcpy(out, elsewhere.c_str(), elsewhere.size() + 1);
    return static_cast<DWORD>(elsewhere.size());
}

class ElevationStandIns {
  public:
    explicit ElevationStandIns(const Elevation& answers)
        : token_("GetTokenInformation", reinterpret_cast<const void*>(&stand_token)),
          final_path_("GetFinalPathNameByHandleW",
                      reinterpret_cast<const void*>(&stand_final_path)) {
        elevation = answers;
        real_token = token_.original<TokenCall>();
        real_final_path = final_path_.original<FinalPathCall>();
    }
    ~ElevationStandIns() { elevation = {}; }
  private:
    ImportPatch token_;
    ImportPatch final_path_;
};

TEST(EnvironmentRootOnADrive, NoDriveProfileOrSystemFolderIsEmptiedAndTempFoldersAre) {
    const struct Case {
        std::string temp;     // "Q:" stands for the drive's letter
        std::string listed;   // as listed, after the system's own rules for the value
        std::string refusal;  // the reason; "read" for a folder that cannot be read
        std::string emptied;  // the folder below the root that the clean empties
        std::uint64_t bytes, files, score_bytes, maintenance_bytes;
    } cases[] = {
        {"Q:\\", "Q:\\", "the root of a volume", "", 0, 0, 4, 4},
        {"Q:", "Q:", "not a whole path", "", 0, 0, 4, 4},
        {"Q:\\Users\\..", "Q:\\", "the root of a volume", "", 0, 0, 4, 4},
        {".", ".", "not a whole path", "", 0, 0, 4, 4},
        {"Q:\\Users", "Q:\\Users", "the user's profile folder or a folder above it", "", 0, 0, 4,
         4},
        {"Q:\\Users\\me", "Q:\\Users\\me", "the user's profile folder", "", 0, 0, 4, 4},
        {"Q:\\Windows", "Q:\\Windows", "the Windows folder", "", 0, 0, 4, 4},
        {"Q:\\Program Files", "Q:\\Program Files", "the Program Files folder", "", 0, 0, 4, 4},
        {"Q:\\Users\\me\\AppData\\Local", "Q:\\Users\\me\\AppData\\Local",
         "this program's data folder or a folder above it", "", 0, 0, 4, 4},
        // Taken literally: a folder named ".." below Documents, which there is not.
        {"\\\\?\\Q:\\Users\\me\\Documents\\..", "\\\\?\\Q:\\Users\\me\\Documents\\..", "read", "",
         0, 0, 4, 4},
        {"Q:\\Users\\me\\AppData\\Local\\Temp", "Q:\\Users\\me\\AppData\\Local\\Temp", "",
         kLocalTemp, 12, 2, 4, 4},
        {"Q:\\Temp", "Q:\\Temp", "", "Temp", 128, 1, 132, 132},
        {"Q:\\Users\\me\\AppData\\Local\\Temp\\2", "Q:\\Users\\me\\AppData\\Local\\Temp\\2", "",
         "Users\\me\\AppData\\Local\\Temp\\2", 8, 1, 12, 12},
    };
    // Wine runs every program elevated, and its final paths name the drive a folder lies in as
    // it sees fit: the elevated check has a test of its own below.
    const ElevationStandIns not_elevated({.elevated = false});
    for (const auto& c : cases) {
        StandInDrive drive;
        if (!drive.ok()) GTEST_SKIP() << "no prefix to map a drive letter in";
        auto on_drive = [&](std::string text) {
            for (std::size_t at = text.find("Q:"); at != std::string::npos;
                 at = text.find("Q:", at + 2))
                text.replace(at, 2, drive.drive());
            return text;
        };
        const std::string root = drive.drive() + "\\";
        auto make_tree = [&] {
            for (const auto& [file, size] : kDriveFiles) write_file(drive.folder() / file, size);
        };
        const FakeEnvironment env(Vars{{"TEMP", on_drive(c.temp)},
                                       {"USERPROFILE", root + "Users\\me"},
                                       {"SystemRoot", root + "Windows"},
                                       {"ProgramFiles", root + "Program Files"},
                                       {"LOCALAPPDATA", root + "Users\\me\\AppData\\Local"}});
        const std::string what = c.temp;
        const std::string listed = on_drive(c.listed);
        make_tree();
        const CurrentFolder current(root + "Users\\me");
        ASSERT_TRUE(current.ok()) << what;
        {
            const auto categories = qv::care::collect_cleanable_categories(env, real_fs());
            ASSERT_TRUE(categories) << what;
            ASSERT_FALSE(categories->empty()) << what;
            EXPECT_EQ(categories->front().id, "user_temp") << what;
            EXPECT_EQ(categories->front().path, listed) << what;
            EXPECT_EQ(categories->front().size_bytes, c.bytes) << what;
            EXPECT_EQ(categories->front().item_count, c.files) << what;
            const auto cleaned = qv::care::clean_categories({"user_temp"}, env, real_fs());
            std::vector<std::string> errors;
            if (c.refusal == "read") {
                errors.push_back("Cannot read: " + listed);
            } else if (!c.refusal.empty()) {
                errors.push_back("Not cleaned: " + listed + " is " + c.refusal);
            }
            EXPECT_EQ(cleaned.errors, errors) << what;
            EXPECT_EQ(cleaned.freed_bytes, c.bytes) << what;
            EXPECT_EQ(lost_files(drive, {c.emptied}), "") << what;
        }
        make_tree();
        {
            const auto score_bytes = qv::care::measure_temp_files(env, real_fs());
            ASSERT_TRUE(score_bytes) << what;
            EXPECT_EQ(*score_bytes, c.score_bytes) << what;
            const auto maintained = qv::care::clean_temp_files(env, real_fs());
            EXPECT_EQ(maintained.freed_bytes, c.maintenance_bytes) << what;
            EXPECT_EQ(lost_files(drive, {c.emptied, kLocalTemp}), "") << what;
        }
    }
}

TEST(ElevatedRun, ARootReachedThroughALinkIsNotFollowedWhenElevated) {
    const struct Case {
        const char* what;
        Elevation answers;
        const char* category;  // user_temp: TEMP = linked; local_temp: LOCALAPPDATA = L
        std::string refusal;   // "" when cleaned; "{}" stands for the root's path
    } cases[] = {
        {"not elevated: the user's own link is followed", {false, L"linked"}, "user_temp", ""},
        {"elevated, a plain folder", {true, L"elsewhere-never"}, "user_temp", ""},
        {"elevated, TEMP through a link",
         {true, L"linked"},
         "user_temp",
         "Not cleaned: {} leads through a link to C:\\Windows\\System32"},
        {"elevated, LOCALAPPDATA's Temp through a link",
         {true, L"Temp"},
         "local_temp",
         "Not cleaned: {} leads through a link to C:\\Windows\\System32"},
        {"elevated, the final path cannot be read",
         {true, L"linked", true},
         "user_temp",
         "Not cleaned: {} cannot be told apart from a link"},
    };
    for (const auto& c : cases) {
        TempFolder base;
        const bool local = std::string_view(c.category) == "local_temp";
        const stdfs::path root = local ? base / "L" / "Temp" : base / "linked";
        const FakeEnvironment env(local ? Vars{{"LOCALAPPDATA", to_text(base / "L")}}
                                        : Vars{{"TEMP", to_text(root)}});
        const bool cleaned = c.refusal.empty();
        // A walk that never asks for the token or the final path is not patched: it follows.
        const ElevationStandIns stand_ins(c.answers);

        write_file(root / "f", 3);
        const auto categories = qv::care::collect_cleanable_categories(env, real_fs());
        ASSERT_TRUE(categories) << c.what;
        ASSERT_FALSE(categories->empty()) << c.what;
        EXPECT_EQ(categories->front().id, c.category) << c.what;
        EXPECT_EQ(categories->front().size_bytes, cleaned ? 3u : 0u) << c.what;
        const auto result = qv::care::clean_categories({c.category}, env, real_fs());
        EXPECT_EQ(result.freed_bytes, cleaned ? 3u : 0u) << c.what;
        std::vector<std::string> errors;
        if (!cleaned) errors.push_back(fmt::format(fmt::runtime(c.refusal), to_text(root)));
        EXPECT_EQ(result.errors, errors) << c.what;
        EXPECT_EQ(stdfs::exists(root / "f"), !cleaned) << c.what;

        write_file(root / "f", 3);
        const auto score_bytes = qv::care::measure_temp_files(env, real_fs());
        ASSERT_TRUE(score_bytes) << c.what;
        EXPECT_EQ(*score_bytes, cleaned ? 3u : 0u) << c.what;
        EXPECT_EQ(qv::care::clean_temp_files(env, real_fs()).freed_bytes, cleaned ? 3u : 0u)
            << c.what;
        EXPECT_EQ(stdfs::exists(root / "f"), !cleaned) << c.what;
    }
}

}  // namespace
