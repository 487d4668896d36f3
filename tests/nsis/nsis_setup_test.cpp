// The Windows setup program under Wine: the real program installed passively for the current
// user and removed again, and an update's setup that waits for the running copy to end.
#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "platform/win32/handle.hpp"
#include "shell/update/platform.hpp"
#include "shell/win32/setup_launch.hpp"

#include "../wait_until.hpp"

namespace qv::shell::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::win32::Handle;

// The setup's uninstall entry lives under this key in HKEY_CURRENT_USER only; every registry
// helper below, and SetUp and TearDown, read or delete exactly this key.
constexpr wchar_t uninstall_key[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvanel PC Care";
// Wine under a loaded machine starts programs slowly: every wait is generous.
constexpr auto patience = 5min;

// Folder holding the running test executable; the setup programs and helper executables named by
// QV_PRODUCT_SETUP, QV_REQUESTER, QV_STANDIN and QV_STANDIN_SETUP are looked up beside it.
fs::path own_folder() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path();
}

// Gives an empty path when the shell cannot resolve the folder; CoTaskMemFree is called on both
// paths, and it accepts the null pointer left when nothing was allocated.
fs::path known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    fs::path result;
    if (SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK) result = path;
    CoTaskMemFree(path);
    return result;
}

// Reads the whole file as bytes; a missing or unreadable file yields an empty string, so the
// polling conditions below simply read "not yet" until a helper has written its file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool wait_for(const std::function<bool()>& condition) {
    return qv::test::wait_until(condition, patience);
}

// Takes the command line by value because CreateProcessW may write into its buffer. A failed start
// is a non-fatal test failure and returns an empty Handle, which finish turns into -2, so an
// ASSERT_EQ against 0 fails as well.
Handle start(std::wstring command_line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        ADD_FAILURE() << "cannot start " << text::narrow(command_line) << ": " << GetLastError();
        return Handle();
    }
    // Only the process handle is needed for waiting and for the exit code, so the thread handle is
    // closed at once.
    CloseHandle(process.hThread);
    return Handle(process.hProcess);
}

// The exit code, or -1 when the program did not end within the limit.
long long finish(const Handle& process) {
    if (!process.valid()) return -2;
    if (WaitForSingleObject(process.get(),
                            static_cast<DWORD>(std::chrono::milliseconds(patience).count())) !=
        WAIT_OBJECT_0) {
        // A process that overran is ended with code 99 so it does not keep running into the
        // following tests.
        TerminateProcess(process.get(), 99);
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return code;
}

// Quoting keeps a path with spaces, such as the scratch folders named "qv nsis ...", as one
// argument on the command line.
std::wstring quoted(const fs::path& path) {
    return L"\"" + path.wstring() + L"\"";
}

// The size passed is in bytes, as RegGetValueW expects. Any failure, including a missing value or
// one that is not REG_SZ, gives nullopt, which the EXPECT_EQ checks then show as an absent value.
std::optional<std::string> registry_text(const wchar_t* name) {
    wchar_t value[2048];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, uninstall_key, name, RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return text::narrow(value);
}

// Works like registry_text but for a REG_DWORD value; a value of another type, or a missing one,
// gives nullopt.
std::optional<DWORD> registry_number(const wchar_t* name) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, uninstall_key, name, RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

// Tests the key itself rather than any value, so it turns false only once the whole entry is gone.
bool uninstall_entry_exists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, uninstall_key, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Both fields come from a file's version resource; product stays empty when the string table has
// no matching entry.
struct FileVersion {
    std::string fixed;    // "1.0.4.0"
    std::string product;  // the "ProductVersion" text
};

std::optional<FileVersion> file_version(const fs::path& file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::string block(size, '\0');
    if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return std::nullopt;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length))
        return std::nullopt;
    FileVersion version;
    version.fixed = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                    std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                    std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                    std::to_string(LOWORD(fixed->dwFileVersionLS));
    wchar_t* product = nullptr;
    // Only the string block named 000004b0 is read; a resource that stores its strings under
    // another language or code page leaves product empty.
    if (VerQueryValueW(block.data(), L"\\StringFileInfo\\000004b0\\ProductVersion",
                       reinterpret_cast<void**>(&product), &length) &&
        product != nullptr)
        version.product = text::narrow(product);
    return version;
}

// Resolves a .lnk through the shell link COM object: IPersistFile loads the file and GetPath reads
// its target. COM must already be initialized on this thread, which SetUp does. If creation,
// loading or GetPath fails, the result is nullopt, and every interface obtained is released before
// returning.
std::optional<fs::path> shortcut_target(const fs::path& link) {
    std::optional<fs::path> target;
    IShellLinkW* shell_link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&shell_link))))
        return target;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        wchar_t path[MAX_PATH] = {};
        if (SUCCEEDED(file->Load(link.c_str(), STGM_READ)) &&
            SUCCEEDED(shell_link->GetPath(path, MAX_PATH, nullptr, 0)))
            target = fs::path(path);
        file->Release();
    }
    shell_link->Release();
    return target;
}

// Ends the stand-in programs of a folder when a test ends, however it ends.
struct StopAtEnd {
    fs::path folder;
    // Writes the file named stop that the helper programs poll for beside themselves.
    ~StopAtEnd() { std::ofstream(folder / "stop").put('\n'); }
};

// Uses the error_code overload, so a missing path gives false instead of throwing. It compares
// file identity rather than spelling, so differences of case or separators between registry,
// shortcut and real paths do not matter.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error);
}

class NsisSetup : public testing::Test {
  protected:
    // Apartment-threaded COM is needed by shortcut_target. The cleanup below means the folder,
    // shortcut and entry the install test finds come from its own run.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        // What an earlier, interrupted run may have left for this user.
        RegDeleteTreeW(HKEY_CURRENT_USER, uninstall_key);
        std::error_code ignored;
        fs::remove_all(default_folder(), ignored);
        fs::remove(shortcut(), ignored);
    }
    // Deletes the entry again, because tests that install into scratch folders may end before
    // their uninstaller has removed it.
    void TearDown() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, uninstall_key);
        CoUninitialize();
    }

    // Where a /P install without /D is expected to land: the per-user programs folder under the
    // local application data folder.
    static fs::path default_folder() {
        return known_folder(FOLDERID_LocalAppData) / "Programs" / "Quorvanel PC Care";
    }
    static fs::path shortcut() { return known_folder(FOLDERID_Programs) / "Quorvanel PC Care.lnk"; }
    // A fresh folder of this test's own under the user's temporary folder.
    static fs::path scratch(const std::string& name) {
        // Anything from an earlier run is removed first, so each test starts with an empty folder
        // whose name contains a space.
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        auto folder = fs::path(temp) / ("qv nsis " + name);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        fs::create_directories(folder);
        return folder;
    }
};

// Passive mode adds /P while basicUi adds nothing. /D comes last and unquoted, with the folder in
// backslashes and its "." and ".." parts resolved, as the second case's folder shows.
TEST_F(NsisSetup, CommandLineAsksToWaitAndNamesTheFolderUnquotedAtTheEnd) {
    struct Case {
        std::string_view mode;
        fs::path folder;
        std::wstring expected;
    };
    const Case cases[] = {
        {"passive", "C:\\Users\\me\\AppData\\Local\\Programs\\Quorvanel PC Care",
         L"\"C:\\pkg\\setup.exe\" /P /WAITPID=42 /WAITSTART=133000000000000000 "
         L"/D=C:\\Users\\me\\AppData\\Local\\Programs\\Quorvanel PC Care"},
        {"basicUi", "C:/Apps/./Quorvanel/../Quorvanel",
         L"\"C:\\pkg\\setup.exe\" /WAITPID=42 /WAITSTART=133000000000000000 "
         L"/D=C:\\Apps\\Quorvanel"},
    };
    for (const auto& c : cases) {
        const SetupLaunch launch{.setup = "C:\\pkg\\setup.exe",
                                 .install_mode = c.mode,
                                 .install_folder = c.folder,
                                 .waited_process = 42};
        EXPECT_EQ(text::narrow(setup_command_line(launch, 133000000000000000ULL)),
                  text::narrow(c.expected))
            << c.mode;
    }
}

TEST_F(NsisSetup, InstallsPassivelyForTheUserAndUninstallsCleanly) {
    const fs::path setup = own_folder() / QV_PRODUCT_SETUP;
    ASSERT_TRUE(fs::exists(setup)) << setup.string();
    // /P runs the real setup passively; with no /D given, the test then expects the files in
    // default_folder.
    ASSERT_EQ(finish(start(quoted(setup) + L" /P")), 0);

    const fs::path folder = default_folder();
    const fs::path program = folder / "quorvanel.exe";
    const fs::path uninstaller = folder / "uninstall.exe";
    ASSERT_TRUE(fs::is_regular_file(program)) << program.string();
    EXPECT_TRUE(fs::is_regular_file(uninstaller));

    const auto version = file_version(program);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->fixed, QV_PRODUCT_VERSION ".0");
    EXPECT_EQ(version->product, QV_PRODUCT_VERSION);

    ASSERT_TRUE(fs::exists(shortcut())) << shortcut().string();
    const auto target = shortcut_target(shortcut());
    ASSERT_TRUE(target);
    EXPECT_TRUE(same_file(*target, program)) << target->string();

    EXPECT_EQ(registry_text(L"DisplayName"), "Quorvanel PC Care");
    EXPECT_EQ(registry_text(L"DisplayVersion"), QV_PRODUCT_VERSION);
    EXPECT_EQ(registry_text(L"DisplayIcon"), text::narrow(program.wstring()) + ",0");
    EXPECT_EQ(registry_text(L"UninstallString"), "\"" + text::narrow(uninstaller.wstring()) + "\"");
    EXPECT_EQ(registry_number(L"NoModify"), 1u);
    EXPECT_EQ(registry_number(L"NoRepair"), 1u);
    const auto location = registry_text(L"InstallLocation");
    ASSERT_TRUE(location);
    EXPECT_TRUE(same_file(fs::path(text::widen(*location)), folder));

    // The installed copy knows its installer; a copy elsewhere does not.
    EXPECT_EQ(installer_kind_of(folder), "nsis");
    EXPECT_EQ(installer_kind_of(own_folder()), std::nullopt);

    // Wine has no WebView2 runtime: the setup says where to get it and still succeeds.
    const std::string log = read_file(folder / "setup.log");
    EXPECT_NE(log.find("The Microsoft Edge WebView2 Runtime is not installed. Quorvanel PC Care "
                       "needs it to show its window: get it from "
                       "https://developer.microsoft.com/microsoft-edge/webview2/"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Quorvanel PC Care " QV_PRODUCT_VERSION " is installed"), std::string::npos)
        << log;

    // The uninstaller hands over to a copy of itself and returns at once: wait for its work.
    ASSERT_EQ(finish(start(quoted(uninstaller) + L" /P")), 0);
    // All three removals must have happened; the message reports which of them are still present.
    EXPECT_TRUE(wait_for([&] {
        return !fs::exists(folder) && !fs::exists(shortcut()) && !uninstall_entry_exists();
    })) << "left behind: folder "
        << fs::exists(folder) << ", shortcut " << fs::exists(shortcut()) << ", uninstall entry "
        << uninstall_entry_exists();
    EXPECT_EQ(installer_kind_of(folder), std::nullopt);
}

TEST_F(NsisSetup, AnUpdateWaitsForTheRunningCopyThenInstallsAndStartsTheNewProgram) {
    // The running copy asks for the update, then restarts and ends, as the program does after
    // "Install & Restart"; the setup replaces its very file.
    const fs::path folder = scratch("update");
    const fs::path program = folder / "quorvanel.exe";
    const std::string old_program = read_file(own_folder() / QV_REQUESTER);
    const std::string new_program = read_file(own_folder() / QV_STANDIN);
    // Both helper executables must be readable, or the later comparisons of the installed file
    // with them would prove nothing.
    ASSERT_FALSE(old_program.empty());
    ASSERT_FALSE(new_program.empty());
    fs::copy_file(own_folder() / QV_REQUESTER, program);
    // However the test ends, the copy ends, and so the setup that waits for it.
    const StopAtEnd stop_at_end{folder};

    // The requester gets the path of QV_STANDIN_SETUP as its one argument and passes it to
    // run_installer in passive mode.
    Handle running = start(quoted(program) + L" " + quoted(own_folder() / QV_STANDIN_SETUP));
    // "ok\n" means run_installer returned success; otherwise the file holds the error text, which
    // is shown on failure.
    ASSERT_TRUE(wait_for([&] { return read_file(folder / "requested.txt") == "ok\n"; }))
        << read_file(folder / "requested.txt");
    // This log line shows the setup has reached its wait for the requester's process.
    ASSERT_TRUE(wait_for([&] {
        return read_file(folder / "setup.log").find("Waiting for the running") != std::string::npos;
    })) << read_file(folder / "setup.log");
    // While the copy runs nothing is replaced.
    EXPECT_EQ(read_file(program), old_program);
    EXPECT_FALSE(fs::exists(folder / "uninstall.exe"));

    // Releases the requester, which then calls restart_program and exits with 0.
    std::ofstream(folder / "stop").put('\n');
    ASSERT_EQ(finish(running), 0);
    EXPECT_EQ(read_file(folder / "requested.txt"), "ok\nrestarted\n");
    // The restart started no copy of its own: the next start is the new program's, by the setup.
    EXPECT_TRUE(wait_for([&] {
        const auto runs = read_file(folder / "runs.txt");
        return std::count(runs.begin(), runs.end(), '\n') >= 2;
    })) << read_file(folder / "runs.txt")
        << read_file(folder / "setup.log");
    const std::string runs = read_file(folder / "runs.txt");
    EXPECT_TRUE(runs.starts_with("requester ")) << runs;
    EXPECT_NE(runs.find("\nstarted "), std::string::npos) << runs;
    // Exactly two lines: a third would mean that restart_program or the setup started a further
    // copy.
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2) << runs;
    EXPECT_EQ(read_file(program), new_program);
    const std::string log = read_file(folder / "setup.log");
    // 1.0.5 is the version installed by QV_STANDIN_SETUP, checked both in its log and in
    // DisplayVersion.
    EXPECT_NE(log.find("Quorvanel PC Care 1.0.5 is installed"), std::string::npos) << log;
    // It waited for the process itself, not merely for its file to be let go.
    EXPECT_EQ(log.find("is still running"), std::string::npos) << log;
    EXPECT_EQ(registry_text(L"DisplayVersion"), "1.0.5");
    EXPECT_EQ(installer_kind_of(folder), "nsis");

    // /S removes silently. Only the registry entry is awaited, and the test then removes the
    // scratch folder itself.
    ASSERT_EQ(finish(start(quoted(folder / "uninstall.exe") + L" /S")), 0);
    EXPECT_TRUE(wait_for([&] { return !uninstall_entry_exists(); }));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

TEST_F(NsisSetup, TheUninstallerWaitsForTheProgramToCloseBeforeRemovingIt) {
    const fs::path folder = scratch("uninstall");
    const fs::path program = folder / "quorvanel.exe";
    // The folder follows /D unquoted even though it contains a space, which is the form checked in
    // the first test.
    ASSERT_EQ(
        finish(start(quoted(own_folder() / QV_STANDIN_SETUP) + L" /P /D=" + folder.wstring())), 0);
    ASSERT_TRUE(fs::exists(program));
    const StopAtEnd stop_at_end{folder};
    Handle running = start(quoted(program));
    ASSERT_TRUE(wait_for([&] { return read_file(folder / "runs.txt").size() > 0; }));

    // The uninstaller's first process returns 0 at once while its copy waits for the program.
    ASSERT_EQ(finish(start(quoted(folder / "uninstall.exe") + L" /P")), 0);
    ASSERT_TRUE(wait_for([&] {
        return read_file(folder / "setup.log").find("is still running; waiting for it to close") !=
               std::string::npos;
    })) << read_file(folder / "setup.log");
    // Nothing is half removed while the program runs.
    EXPECT_TRUE(fs::exists(program));
    EXPECT_TRUE(fs::exists(folder / "uninstall.exe"));
    EXPECT_TRUE(uninstall_entry_exists());

    std::ofstream(folder / "stop").put('\n');
    ASSERT_EQ(finish(running), 0);
    EXPECT_TRUE(wait_for([&] {
        return !fs::exists(program) && !fs::exists(folder / "uninstall.exe") &&
               !uninstall_entry_exists();
    })) << read_file(folder / "setup.log");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

TEST_F(NsisSetup, AProcessNumberNowHeldByAnotherProgramIsNotWaitedFor) {
    // This test's own process, with a start time that is not its own: as if the copy that asked
    // for the update had ended and its number had gone to another program.
    const fs::path folder = scratch("reused");
    // Written before the setup runs, so any copy of the installed program that the setup starts
    // ends at once.
    std::ofstream(folder / "stop").put('\n');
    // The waited-for number is this test's own process id, which stays alive throughout. If the
    // setup waited on it despite the start time, it would never end and finish would return -1.
    const std::wstring command_line = quoted(own_folder() / QV_STANDIN_SETUP) + L" /P /WAITPID=" +
                                      std::to_wstring(GetCurrentProcessId()) +
                                      L" /WAITSTART=1 /D=" + folder.wstring();
    ASSERT_EQ(finish(start(command_line)), 0) << read_file(folder / "setup.log");
    // The new program's file being in place shows the install went ahead without waiting.
    EXPECT_EQ(read_file(folder / "quorvanel.exe"), read_file(own_folder() / QV_STANDIN));

    ASSERT_EQ(finish(start(quoted(folder / "uninstall.exe") + L" /S")), 0);
    EXPECT_TRUE(wait_for([&] { return !uninstall_entry_exists(); }));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

TEST_F(NsisSetup, ASetupThatCannotStartFailsWithAText) {
    // The scratch folder exists but holds no setup file, so starting it must fail.
    auto ran = run_installer(scratch("missing") / "quorvanel-1.0.5-setup.exe", "passive");
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().starts_with("The update installer could not start: ")) << ran.error();
}

}  // namespace
}  // namespace qv::shell::update
