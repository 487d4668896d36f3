/*
 * Test helpers that start the program named by QV_PROGRAM under Wine and inspect what it leaves
 * behind. ProgramRun builds the child's environment from the current one plus overrides, points
 * its standard error at a file in a test folder, and sends its other standard streams to NUL.
 * wait() reads that file only after the child has exited and the run's handle to the file is
 * closed. The destructor kills any child still running. visible_windows finds a run's windows, and
 * ProgramFolder gives each test case a fresh folder.
 */
#pragma once

// The real program started by a Windows test under Wine, with variables of its own and its
// standard error kept.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.hpp"

namespace qv::test {

using qv::text::widen;

// Wine sees the build's Unix paths through its Z: drive.
inline std::wstring windows_path(const std::string& unix_path) {
    std::wstring path = widen(unix_path);
    // Only absolute Unix paths are changed, so "/tmp/a" becomes "Z:\tmp\a". Relative or empty
    // paths come back only widened.
    if (!path.empty() && path.front() == L'/') {
        for (auto& c : path)
            if (c == L'/') c = L'\\';
        path = L"Z:" + path;
    }
    return path;
}

// Reads the whole file as bytes, with no newline translation.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Finished {
    int exit_code = -1;  // -1: still running at the limit
    std::string standard_error;
};

class ProgramRun {
  public:
    // Starts the program with these variables set (an empty value removes one), standard error
    // into a file of the run's folder named after the run.
    ProgramRun(const std::filesystem::path& folder, const std::map<std::wstring, std::wstring>& env,
               const std::wstring& name = L"stderr")
        : error_file_(folder / (name + L".txt")) {
        // The map keeps names sorted and unique, so an override replaces the inherited entry of
        // the same name.
        std::map<std::wstring, std::wstring, std::less<>> block;
        if (wchar_t* strings = GetEnvironmentStringsW()) {
            for (const wchar_t* p = strings; *p; p += wcslen(p) + 1) {
                std::wstring entry(p);
                // The search starts at index 1 so an entry such as "=C:=C:\" keeps its leading '='
                // in the name "=C:" instead of splitting at index 0.
                auto eq = entry.find(L'=', 1);
                if (eq != std::wstring::npos) block[entry.substr(0, eq)] = entry.substr(eq + 1);
            }
            FreeEnvironmentStringsW(strings);
        }
        // Overrides are applied after the inherited copy, so they win, and an empty value deletes
        // the variable.
        for (const auto& [name, value] : env) {
            if (value.empty())
                block.erase(name);
            else
                block[name] = value;
        }
        // Each entry ends in a NUL and one extra NUL ends the block, so {A=1} becomes "A=1\0\0".
        std::wstring flat;
        for (const auto& [name, value] : block) flat += name + L"=" + value + L'\0';
        flat += L'\0';

        // The handles are made inheritable so the child, created with inheritance on, can use them
        // as its standard streams.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        error_ = CreateFileW(error_file_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        null_ =
            CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inherit, OPEN_EXISTING, 0, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = null_;
        startup.hStdOutput = null_;
        startup.hStdError = error_;
        // The path is quoted so spaces in it don't split the command line; CreateProcessW needs a
        // writable buffer, hence data().
        std::wstring command = L"\"" + windows_path(QV_PROGRAM) + L"\"";
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                            CREATE_UNICODE_ENVIRONMENT, flat.data(), nullptr, &startup, &info)) {
            // On failure process_ stays null, so running() is false and wait() returns exit code
            // -1 at once.
            ADD_FAILURE() << "the program could not be started: " << GetLastError();
            return;
        }
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        id_ = info.dwProcessId;
    }
    ~ProgramRun() {
        if (process_ != nullptr) {
            // A child still running at teardown is killed, then waited on for up to ten seconds
            // before its handle is closed.
            TerminateProcess(process_, 9);
            WaitForSingleObject(process_, 10000);
            CloseHandle(process_);
        }
        // error_ may already be closed and reset by wait().
        for (HANDLE h : {error_, null_})
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }

    DWORD id() const { return id_; }
    bool running() const {
        // A zero timeout only polls: WAIT_TIMEOUT means the child has not exited.
        return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
    }

    Finished wait(std::chrono::milliseconds limit) {
        Finished out;
        // On timeout the child is kept, so wait() can be called again; after a successful wait,
        // process_ is null and later calls return -1.
        if (process_ == nullptr ||
            WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            return out;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        process_ = nullptr;
        out.exit_code = static_cast<int>(code);
        // The run's own write handle is closed before the file is read back.
        CloseHandle(error_);
        error_ = INVALID_HANDLE_VALUE;
        out.standard_error = read_file(error_file_);
        return out;
    }

  private:
    std::filesystem::path error_file_;
    HANDLE error_ = INVALID_HANDLE_VALUE, null_ = INVALID_HANDLE_VALUE, process_ = nullptr;
    DWORD id_ = 0;
};

// The visible top-level windows of a class, of one process or of all.
inline std::vector<HWND> visible_windows(const wchar_t* class_name,
                                         std::optional<DWORD> process = std::nullopt) {
    // The callback cannot capture, so the search state travels through the LPARAM.
    struct Search {
        const wchar_t* class_name;
        std::optional<DWORD> process;
        std::vector<HWND> found;
    } search{class_name, process, {}};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            wchar_t name[64] = {};
            // Class names over 63 characters are cut off and so never match a longer class_name.
            GetClassNameW(window, name, 64);
            if (IsWindowVisible(window) && wcscmp(name, s->class_name) == 0 &&
                (!s->process || *s->process == owner))
                s->found.push_back(window);
            // Returning TRUE keeps the enumeration going over every top-level window.
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A folder of the test's own for what the program and the fake runtime write, made empty
// before each case and removed after it.
class ProgramFolder : public testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The folder is named after this process's id, so separate test processes get separate
        // folders, and leftovers from an earlier run are removed first.
        folder_ =
            std::filesystem::path(temp) / (L"qv-webview-" + std::to_wstring(GetCurrentProcessId()));
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }
    std::filesystem::path folder_;
};

}  // namespace qv::test
