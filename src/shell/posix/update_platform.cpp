// Linux parts of updating: a package is a self-extracting shell installer (".run") that
// replaces the program file in its folder, and a restart executes the program file again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/process.hpp"
#include "shell/update/platform.hpp"

namespace qv::shell::update {

std::string_view update_target() {
    return "linux";
}
std::string_view update_arch() {
    return "x86_64";
}
std::optional<std::string> installer_kind() {
    return std::nullopt;
}

std::expected<std::filesystem::path, std::string> private_download_folder(
    std::string_view identifier) {
    std::filesystem::path base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/')
        base = cache;
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        base = std::filesystem::path(home) / ".cache";
    else
        return std::unexpected(std::string("No folder for the update package: HOME is not set"));
    const auto folder = base / identifier / "updates";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    struct stat info {};
    // The folder must be this user's own real folder, closed to everyone else.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(
            fmt::format("The folder for the update package {} is not usable", folder.string()));
    return folder;
}

std::expected<std::FILE*, std::string> create_private_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        return std::unexpected(fmt::format("The update package file {} cannot be created: {}",
                                           path.string(), std::strerror(error)));
    }
    return file;
}

std::string package_file_name(std::uint64_t download) {
    return fmt::format("quorvanel-update-{:016x}-linux-x86_64.run", download);
}

std::expected<void, std::string> run_installer(const std::filesystem::path& package,
                                               std::string_view install_mode) {
    std::vector<std::string> args{package.string()};
    if (install_mode == "passive") args.emplace_back("--passive");
    args.emplace_back("--target");
    args.push_back(running_program().parent_path().string());
    auto ran = platform::system_process_launcher().run("sh", args);
    if (!ran)
        return std::unexpected(
            fmt::format("The update installer could not start: {}", ran.error()));
    if (ran->exit_code != 0) {
        std::string detail = ran->standard_error;
        while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back())))
            detail.pop_back();
        return std::unexpected(fmt::format("The update installer failed with exit code {}{}{}",
                                           ran->exit_code, detail.empty() ? "" : ": ", detail));
    }
    return {};
}

std::filesystem::path running_program() {
    static const std::filesystem::path self = [] {
        std::error_code error;
        auto path = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::filesystem::path() : path;
    }();
    return self;
}

std::expected<void, std::string> restart_program(const std::vector<std::string>& args) {
    const auto program = running_program();
    if (program.empty()) return std::unexpected(std::string("the program's own file is unknown"));
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return std::unexpected(fmt::format("{}: {}", program.string(), std::strerror(errno)));
}

}  // namespace qv::shell::update
