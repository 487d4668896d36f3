/*
 * Starts a downloaded Windows setup and reads the current user's record of the installed copy.
 * start_setup reads the creation time of the process to be waited for, builds the setup's command
 * line with it through setup_command_line, and starts the setup from its own folder without
 * waiting for it. installer_kind_of reads two values of the uninstall record and gives the
 * installer kind only when the recorded location is the folder passed in.
 */
#include "shell/win32/setup_launch.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/text.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/process_command_line.hpp"

namespace qv::shell::update {
namespace {

// Where the setup records the installed copy for the current user.
constexpr wchar_t installed_copy_key[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvanel PC Care";

// The first read asks only for the size in bytes; a missing key or value, a value that is not a
// string, or a failing read gives nullopt.
std::optional<std::wstring> installed_copy_value(const wchar_t* name) {
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, installed_copy_key, name, RRF_RT_REG_SZ, nullptr, nullptr,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    // One character is added to the reported size: 10 bytes give 6 characters.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CURRENT_USER, installed_copy_key, name, RRF_RT_REG_SZ, nullptr,
                     value.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The string is cut at its first null, since the size read counts the terminator.
    value.resize(wcsnlen(value.c_str(), value.size()));
    return value;
}

}  // namespace

// Only the mode "passive" adds /P. With process 1234 started at 5678, /WAITPID=1234 and
// /WAITSTART=5678 go to build_command_line with the setup's path. The install folder, normalised
// with backslashes, is appended after /D=.
std::wstring setup_command_line(const SetupLaunch& launch, std::uint64_t waited_start_time) {
    std::vector<std::wstring> arguments;
    if (launch.install_mode == "passive") arguments.emplace_back(L"/P");
    arguments.push_back(L"/WAITPID=" + std::to_wstring(launch.waited_process));
    arguments.push_back(L"/WAITSTART=" + std::to_wstring(waited_start_time));
    std::wstring line = platform::win32::build_command_line(launch.setup.wstring(), arguments);
    // The setup reads the folder to its end as it stands, blanks included: never quoted.
    line += L" /D=";
    line += launch.install_folder.lexically_normal().make_preferred().wstring();
    return line;
}

std::expected<void, std::string> start_setup(const SetupLaunch& launch) {
    const auto failed = [](std::string why) {
        return std::unexpected(fmt::format("The update installer could not start: {}", why));
    };
    // If the waited process cannot be opened or its times read, no setup starts and the system
    // error is reported.
    platform::win32::Handle waited(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, launch.waited_process));
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!waited.valid() || !GetProcessTimes(waited.get(), &created, &exited, &kernel, &user))
        return failed(platform::describe_os_error(static_cast<int>(GetLastError())));
    // FILETIME's high half is shifted 32 bits left and its low half or-ed in, giving one 64-bit
    // count.
    const std::uint64_t start =
        (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;

    std::wstring command_line = setup_command_line(launch, start);
    // Started from its own folder: the folder it installs into may be replaced.
    const std::wstring folder = launch.setup.parent_path().wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // An empty parent folder passes nullptr, so the setup inherits this process's current folder;
    // no handles are inherited.
    if (!CreateProcessW(launch.setup.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &process))
        return failed(platform::describe_os_error(static_cast<int>(GetLastError())));
    // Both handles are closed at once: the setup is never waited for, so success means only that
    // it started.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

std::optional<std::string> installer_kind_of(const std::filesystem::path& folder) {
    const auto kind = installed_copy_value(L"InstallerKind");
    const auto location = installed_copy_value(L"InstallLocation");
    if (!kind || kind->empty() || !location || location->empty()) return std::nullopt;
    // The record is the current user's one installation: it speaks for this copy only when it
    // names this copy's folder.
    std::error_code error;
    // A comparison that fails, for instance on a location that no longer exists, returns false and
    // gives nullopt, as a different folder does.
    if (!std::filesystem::equivalent(std::filesystem::path(*location), folder, error))
        return std::nullopt;
    return text::narrow(*kind);
}

}  // namespace qv::shell::update
