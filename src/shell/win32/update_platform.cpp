// Windows parts of updating: a package is the NSIS setup program, run with /P (passive). The
// running program file cannot be replaced, so the setup waits for this process to end, installs,
// and starts the new program itself; a restart otherwise starts the program file again.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <fmt/format.h>

#include <atomic>

#include "platform/env.hpp"
#include "platform/text.hpp"
#include "shell/update/platform.hpp"
#include "shell/win32/setup_launch.hpp"

namespace qv::shell::update {

std::string_view update_target() {
    return "windows";
}
std::string_view update_arch() {
    return "x86_64";
}
std::optional<std::string> installer_kind() {
    return installer_kind_of(running_program().parent_path());
}

std::expected<std::filesystem::path, std::string> private_download_folder(
    std::string_view identifier) {
    // The per-user local application data folder is closed to other users by default. Read
    // from the process's own environment: the C runtime's wide copy is made from its narrow one,
    // in the ANSI code page, which cannot hold every folder name.
    const auto local = platform::system_environment().text("LOCALAPPDATA");
    if (!local || local->empty())
        return std::unexpected(
            std::string("No folder for the update package: LOCALAPPDATA is not set"));
    const auto folder =
        std::filesystem::path(text::widen(*local)) / text::widen(identifier) / L"updates";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!std::filesystem::is_directory(folder, error) || std::filesystem::is_symlink(folder, error))
        return std::unexpected(
            fmt::format("The folder for the update package {} is not usable", folder.string()));
    return folder;
}

std::expected<std::FILE*, std::string> create_private_file(const std::filesystem::path& path) {
    // CREATE_NEW: a file that exists already, or a link placed there, is never written through.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    std::FILE* file = nullptr;
    if (handle != INVALID_HANDLE_VALUE) {
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        file = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
        if (file == nullptr && fd >= 0) _close(fd);
        if (fd < 0) CloseHandle(handle);
    }
    if (file == nullptr)
        return std::unexpected(
            fmt::format("The update package file {} cannot be created", path.string()));
    return file;
}

std::string package_file_name(std::uint64_t download) {
    return fmt::format("quorvanel-update-{:016x}-setup.exe", download);
}

namespace {
// Set once a setup waits for this process: it starts the new program when it is done.
std::atomic<bool> setup_started{false};
}  // namespace

std::expected<void, std::string> run_installer(const std::filesystem::path& package,
                                               std::string_view install_mode) {
    auto started = start_setup({.setup = package,
                                .install_mode = install_mode,
                                .install_folder = running_program().parent_path(),
                                .waited_process = GetCurrentProcessId()});
    if (started) setup_started.store(true);
    return started;
}

std::filesystem::path running_program() {
    static const std::filesystem::path self = [] {
        std::wstring buffer(32768, L'\0');
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        buffer.resize(length);
        return std::filesystem::path(buffer);
    }();
    return self;
}

std::expected<void, std::string> restart_program(const std::vector<std::string>&) {
    // A copy started now would hold the program file that the waiting setup must replace.
    if (setup_started.load()) return {};
    const auto program = running_program();
    std::wstring command_line = GetCommandLineW();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
        return std::unexpected(fmt::format("{}: error {}", program.string(), GetLastError()));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

}  // namespace qv::shell::update
