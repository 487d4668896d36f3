// Windows parts of updating: a package is the NSIS setup program, run with /P (passive). The
// running program file cannot be replaced, so the setup waits for this process to end, installs,
// and starts the new program itself; a restart otherwise starts the program file again.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "platform/env.hpp"
#include "platform/os_error.hpp"
#include "platform/win32/handle.hpp"
#include "platform/text.hpp"
#include "shell/update/platform.hpp"
#include "shell/win32/held_package.hpp"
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

std::string unreadable(DWORD error) {
    return fmt::format("The update signature cannot be checked: the package is unreadable ({})",
                       platform::describe_os_error(static_cast<int>(error)));
}

class LockedSetup final : public HeldPackage {
  public:
    LockedSetup(std::filesystem::path file, platform::win32::Handle handle,
                const PackageFileCalls& calls)
        : file_(std::move(file)), handle_(std::move(handle)), calls_(calls) {}

    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> into) override {
        DWORD got = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
        if (!calls_.read(handle_.get(), into.data(), size, &got))
            return std::unexpected(unreadable(GetLastError()));
        return got;
    }
    // The setup is started by its name: the handle keeps that name on these bytes.
    std::filesystem::path run_path() const override { return file_; }

  private:
    std::filesystem::path file_;
    platform::win32::Handle handle_;
    const PackageFileCalls& calls_;
};

}  // namespace

const PackageFileCalls& system_package_file_calls() {
    static const PackageFileCalls calls{
        .open =
            [](const wchar_t* path) {
                return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
            },
        .read = [](HANDLE file, void* into, DWORD size,
                   DWORD* got) { return ReadFile(file, into, size, got, nullptr); },
    };
    return calls;
}

std::expected<std::unique_ptr<HeldPackage>, std::string> hold_package_with(
    const std::filesystem::path& file, const PackageFileCalls& calls) {
    platform::win32::Handle handle(calls.open(file.c_str()));
    if (!handle.valid()) return std::unexpected(unreadable(GetLastError()));
    return std::make_unique<LockedSetup>(file, std::move(handle), calls);
}

std::expected<std::unique_ptr<HeldPackage>, std::string> hold_package(
    const std::filesystem::path& file) {
    return hold_package_with(file, system_package_file_calls());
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
