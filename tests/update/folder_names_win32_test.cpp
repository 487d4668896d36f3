// The program's work with the user's folders and its own folder named in letters outside ASCII,
// which the ANSI code page cannot hold (Wine's is 1252, so no CJK letter, and any UTF-8 text
// read in it is another name). Each name's cases run in a copy of this test program placed in
// such a folder and started with LOCALAPPDATA, TEMP, TMP and APPDATA there, so the C runtime's
// start-up copy of the environment holds them as a user's program would.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "care/cleanup.hpp"
#include "care/runner.hpp"
#include "care/startup.hpp"
#include "fake_tool_folder.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "release_server.hpp"
#include "shell/update/platform.hpp"
#include "shell/update/update_service.hpp"
#include "shell/win32/webview_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using qv::text::narrow;
using qv::text::widen;

// Set only in the environment the parent test gives the placed copy; its presence decides which
// cases a process runs.
constexpr wchar_t child_marker[] = L"QV_FOLDER_NAMES_CHILD";
// Must equal the number of InFoldersOfThatName cases, five here, because the parent looks for the
// line reporting that many passed.
constexpr int child_cases = 5;

// With no buffer, GetEnvironmentVariableW returns the size needed including the terminator, so
// even an empty value counts as set; an unset variable gives 0.
bool in_placed_copy() {
    return GetEnvironmentVariableW(child_marker, nullptr, 0) > 0;
}

// A folder named by a variable, read as the program reads its variables.
fs::path folder_of(const char* variable) {
    // An unset variable gives an empty path.
    const auto value = qv::platform::system_environment().text(variable);
    return value ? fs::path(widen(*value)) : fs::path();
}

std::string text_of(const fs::path& path) {
    return narrow(path.wstring());
}

// _wgetenv as Microsoft documents it for a program that starts at main: its wide copy of the
// environment is made from the narrow one, which holds the values in the ANSI code page. Wine
// makes the wide copy from the system's own, so the test program's import is pointed here.
wchar_t* __cdecl wgetenv_as_windows(const wchar_t* name) {
    // The result points into this buffer, so it stays valid until the same thread calls again.
    static thread_local std::wstring value;
    char narrow_name[256] = {};
    // The name is converted to the ANSI code page; at most 255 bytes are written, so the last byte
    // stays zero.
    WideCharToMultiByte(CP_ACP, 0, name, -1, narrow_name, sizeof narrow_name - 1, nullptr, nullptr);
    const char* narrow_value = std::getenv(narrow_name);
    if (narrow_value == nullptr) return nullptr;
    // The first call returns the length including the terminator, so the string has room for it
    // and value.size() lets the second call write it; letters the ANSI text lost stay lost, as the
    // program would see them.
    value.assign(MultiByteToWideChar(CP_ACP, 0, narrow_value, -1, nullptr, 0), L'\0');
    MultiByteToWideChar(CP_ACP, 0, narrow_value, -1, value.data(), static_cast<int>(value.size()));
    return value.data();
}

// Points this program's own import of msvcrt's _wgetenv, if it has one, at the stand-in.
void answer_wgetenv_as_windows() {
    // The running program's module handle is its loaded image; its DOS header leads to the NT
    // headers, and from there to the import directory.
    auto* const base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const auto& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // Import descriptors end with one whose Name is zero.
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         d->Name != 0; ++d) {
        // Only msvcrt.dll's imports are changed; the name compare ignores case.
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), "msvcrt.dll") != 0) continue;
        // The two arrays run in step: the first holds the import names, the second the addresses
        // the loader filled in and the program calls through.
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal has no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* by_name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), "_wgetenv") != 0)
                continue;
            DWORD old = 0;
            // The slot may be read-only; it is made writable for the one store, and its old
            // protection is put back.
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(&wgetenv_as_windows);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
        }
    }
}

class InFoldersOfThatName : public ::testing::Test {
  protected:
    // Outside the placed copy every case is skipped; inside, _wgetenv is redirected before each
    // case runs.
    void SetUp() override {
        if (!in_placed_copy()) GTEST_SKIP() << "runs in the copy placed under a name";
        answer_wgetenv_as_windows();
    }
    const qv::platform::Environment& env_ = qv::platform::system_environment();
    qv::platform::FileSystem& fs_ = qv::platform::system_file_system();
};

TEST_F(InFoldersOfThatName, AnUpdateDownloadsChecksAndInstalls) {
    const qv::test::ReleaseServer server{fs::path()};
    const std::string name = "folder-names-package.bin";
    std::string bytes(70000, '\0');
    // Values (i * 37 + 11) % 253 change from byte to byte, e.g. 11, 48, 85 for i = 0, 1, 2, so a
    // dropped or altered byte changes the content compared after install.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 37 + 11) % 253);
    qv::test::write_text(server.root() / name, bytes);
    qv::shell::update::Release release;
    release.version = "1.0.5";
    release.url = server.url("/packages/" + name);
    // Signed with the key named trusted, whose public key the settings carry, so the signature
    // check passes.
    release.signature = server.sign(name, "trusted");
    server.routes({{"/packages/" + name, {{"file", name}}}});

    std::string installed;
    std::filesystem::path installed_from;
    qv::shell::update::UpdateSettings settings;
    settings.pubkey = server.pubkey("trusted");
    settings.install_mode = "passive";
    qv::shell::update::UpdateService service(
        settings, qv::shell::update::make_https_client((server.root() / "ca.pem").string()),
        [&](const fs::path& package, std::string_view) {
            installed = qv::test::read_text(package);
            installed_from = package;
            return std::expected<void, std::string>();
        });
    const auto folder = qv::shell::update::private_download_folder("com.quorvanel.desktop");
    ASSERT_TRUE(folder) << folder.error();
    // Compared as wide strings, so a letter changed by a narrow conversion fails the check.
    EXPECT_EQ(folder->wstring(),
              (folder_of("LOCALAPPDATA") / L"com.quorvanel.desktop" / L"updates").wstring());

    const auto package = service.download(
        release, *folder, [](qv::app::Json) {}, [] { return false; });
    ASSERT_TRUE(package) << package.error();
    const auto done = service.install(release, *package);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(installed, bytes);
    EXPECT_EQ(installed_from.parent_path().wstring(), folder->wstring());
}

// TEMP holds 100 bytes plus 50 in a subfolder, 150 in all, and LOCALAPPDATA\Temp holds 30, so
// cleaning both frees 180; TEMP itself must survive, empty.
TEST_F(InFoldersOfThatName, TheCleanupCategoriesMeasureAndClean) {
    const fs::path temp = folder_of("TEMP");
    const fs::path local_temp = folder_of("LOCALAPPDATA") / L"Temp";
    fs::create_directories(temp / L"sub \u674E\u96F7");
    fs::create_directories(local_temp);
    qv::test::write_text(temp / L"Zo\u00EB.tmp", std::string(100, 'a'));
    qv::test::write_text(temp / L"sub \u674E\u96F7" / L"Jos\u00E9.tmp", std::string(50, 'b'));
    qv::test::write_text(local_temp / L"\u674E.log", std::string(30, 'c'));

    const auto categories = qv::care::collect_cleanable_categories(env_, fs_);
    ASSERT_TRUE(categories) << categories.error();
    std::map<std::string, std::pair<std::string, std::uint64_t>> found;
    for (const auto& c : *categories) found[c.id] = {c.path, c.size_bytes};
    // Each category's path is compared with the narrow form of the folder the variable names.
    EXPECT_EQ(found["user_temp"], (std::pair{text_of(temp), std::uint64_t{150}}));
    EXPECT_EQ(found["local_temp"], (std::pair{text_of(local_temp), std::uint64_t{30}}));

    const auto cleaned = qv::care::clean_categories({"user_temp", "local_temp"}, env_, fs_);
    EXPECT_EQ(cleaned.freed_bytes, 180u);
    EXPECT_EQ(cleaned.errors, std::vector<std::string>{});
    EXPECT_TRUE(fs::is_directory(temp));
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_TRUE(fs::is_empty(local_temp));
}

TEST_F(InFoldersOfThatName, TheStartupFolderLists) {
    const fs::path folder =
        folder_of("APPDATA") / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Startup";
    fs::create_directories(folder);
    // One shortcut whose name has letters outside ASCII, so it is found by name only if the
    // conversion keeps them.
    qv::test::write_text(folder / L"Zo\u00EB \u674E\u96F7.lnk", "link");

    const auto items = qv::care::read_startup_folder(env_, fs_);
    ASSERT_EQ(items.size(), 1u);
    // The name is expected as the narrow bytes the program reports, while command and location are
    // the narrow forms of the wide paths.
    EXPECT_EQ(items[0].name, "Zo\xC3\xAB \xE6\x9D\x8E\xE9\x9B\xB7.lnk");
    EXPECT_EQ(items[0].command, text_of(folder / L"Zo\u00EB \u674E\u96F7.lnk"));
    EXPECT_EQ(items[0].location, text_of(folder));
}

TEST_F(InFoldersOfThatName, TheFixedRuntimeFolderOverrideIsFound) {
    // The runtime folder variable, set by the parent to a folder name relative to the program's
    // folder, must lead to the file the parent wrote there.
    const fs::path program_folder = qv::shell::update::running_program().parent_path();
    const auto environment = [](std::wstring_view name) -> std::optional<std::wstring> {
        const auto value = qv::platform::system_environment().text(narrow(name));
        return value ? std::optional(widen(*value)) : std::nullopt;
    };
    // Registry lookups find nothing, so only the variable can locate the library; existence is
    // checked through the wide Windows call.
    const auto nothing_installed = [](qv::shell::win32::RegistryRoot, std::wstring_view,
                                      std::wstring_view) -> std::optional<std::wstring> {
        return std::nullopt;
    };
    const auto exists = [](const fs::path& path) {
        return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    };
    const auto found = qv::shell::win32::find_runtime_library(environment, nothing_installed,
                                                              exists, program_folder);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->fixed_version);
    // equivalent needs the file to exist, so this checks that the found path names the file the
    // parent created under that folder.
    EXPECT_TRUE(fs::equivalent(
        found->path, program_folder / *environment(qv::shell::win32::runtime_folder_variable) /
                         L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll"));
}

TEST_F(InFoldersOfThatName, AToolInTheProgramsOwnFolderRuns) {
    // run_powershell must find the powershell.exe the parent placed beside the program, whose
    // fixture file holds the expected answer.
    EXPECT_EQ(qv::care::run_powershell("Write-Output True"), qv::care::RunResult("True"));
}

// Starts the placed copy with the variables set and waits for it; its output goes to `log`.
DWORD run_placed_copy(const fs::path& program, const std::map<std::wstring, std::wstring>& set,
                      const fs::path& log) {
    // The current environment is read into a map, so the given variables replace existing ones;
    // searching for '=' from index 1 keeps names that begin with '=' whole.
    std::map<std::wstring, std::wstring> block;
    if (wchar_t* strings = GetEnvironmentStringsW()) {
        for (const wchar_t* p = strings; *p; p += wcslen(p) + 1) {
            const std::wstring entry(p);
            if (const auto eq = entry.find(L'=', 1); eq != std::wstring::npos)
                block[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(strings);
    }
    for (const auto& [name, value] : set) block[name] = value;
    std::wstring flat;
    // Each entry ends with a null, and one more null ends the block, the form
    // CREATE_UNICODE_ENVIRONMENT expects; the map writes entries in name order.
    for (const auto& [name, value] : block) flat += name + L"=" + value + L'\0';
    flat += L'\0';

    // An inheritable handle, with inheritance allowed in CreateProcessW, lets the child write its
    // output and errors to the log.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE out = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    std::wstring command =
        L"\"" + program.wstring() + L"\" --gtest_filter=InFoldersOfThatName.* --gtest_brief=1";
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, flat.data(), nullptr, &startup, &info);
    // The parent's copy of the log handle is closed at once; the child keeps its inherited one.
    CloseHandle(out);
    // Adding 1000 to the system error turns a failed start into a nonzero code that carries the
    // error.
    if (!started) return 1000 + GetLastError();
    CloseHandle(info.hThread);
    // 999 stays if the wait times out, and the copy is then ended with that code.
    DWORD code = 999;
    // Generous: a Wine start on a busy machine is slow, and the download is a real transfer.
    if (WaitForSingleObject(info.hProcess, 10 * 60 * 1000) == WAIT_OBJECT_0)
        GetExitCodeProcess(info.hProcess, &code);
    else
        TerminateProcess(info.hProcess, 999);
    CloseHandle(info.hProcess);
    return code;
}

TEST(FolderNames, TheProgramWorksUnderFoldersNamedOutsideAscii) {
    if (in_placed_copy()) GTEST_SKIP() << "the copy runs only its own cases";
    // The buffer is cut to the length GetModuleFileNameW returns.
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    wchar_t temp[MAX_PATH + 1];
    // GetTempPathW returns the count of characters written without the terminator, which sizes the
    // path.
    const fs::path scratch(std::wstring(temp, GetTempPathW(MAX_PATH + 1, temp)));
    // The process id keeps the folders of concurrent runs apart.
    const std::wstring run = std::to_wstring(GetCurrentProcessId());
    SCOPED_TRACE("ANSI code page " + std::to_string(GetACP()));
    int index = 0;
    // Three names with letters outside ASCII; each gets its own tree, copy and log.
    for (const std::wstring name : {L"Jos\u00E9", L"Zo\u00EB", L"\u674E\u96F7"}) {
        SCOPED_TRACE(narrow(name));
        const fs::path base = scratch / (L"qv names " + run + L" " + name);
        std::error_code ignored;
        // Leftovers under this name are removed first; errors are ignored.
        fs::remove_all(base, ignored);
        const fs::path program_folder = base / (L"Programme " + name);
        const fs::path program = program_folder / L"folder_names_test.exe";
        const std::wstring runtime = L"Runtime " + name;
        const fs::path library = program_folder / runtime / L"EBWebView" / L"x64";
        fs::create_directories(library);
        // Only the file's existence is checked, so its content need not be a library.
        qv::test::write_text(library / L"EmbeddedBrowserWebView.dll", "not a library");
        fs::copy_file(fs::path(self), program);
        // A stand-in PowerShell beside the program, found there first, with its answer.
        fs::copy_file(qv::fake_tool::executable(), program_folder / L"powershell.exe");
        qv::test::write_text(program_folder / L"powershell.fixture", "stdout 4\nTrue\n");
        // Local, Roaming and Temp folders whose paths carry the name; the placed copy gets them as
        // LOCALAPPDATA, APPDATA, TEMP and TMP.
        const fs::path local = base / (L"AppData " + name) / L"Local";
        const fs::path roaming = base / (L"AppData " + name) / L"Roaming";
        const fs::path user_temp = base / (L"Temp " + name);
        for (const auto& folder : {local, roaming, user_temp}) fs::create_directories(folder);

        const fs::path log =
            scratch / (L"qv-folder-names-" + run + L"-" + std::to_wstring(index++) + L".txt");
        const DWORD code =
            run_placed_copy(program,
                            {{child_marker, L"1"},
                             {L"LOCALAPPDATA", local.wstring()},
                             {L"APPDATA", roaming.wstring()},
                             {L"TEMP", user_temp.wstring()},
                             {L"TMP", user_temp.wstring()},
                             {std::wstring(qv::shell::win32::runtime_folder_variable), runtime}},
                            log);
        const std::string output = qv::test::read_text(log);
        EXPECT_EQ(code, 0u) << output;
        // A zero exit alone could come from a copy that skipped every case, so the passed count is
        // checked too.
        EXPECT_NE(output.find("[  PASSED  ] " + std::to_string(child_cases) + " tests."),
                  std::string::npos)
            << output;
        fs::remove(log, ignored);
        // The log and the whole tree are removed whatever the result, so the next name starts
        // clean.
        fs::remove_all(base, ignored);
    }
}

}  // namespace
