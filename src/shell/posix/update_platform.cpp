// Linux parts of updating: a package is a self-extracting shell installer (".run") that
// replaces the program file in its folder, and a restart executes the program file again.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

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

// The base is XDG_CACHE_HOME when it is an absolute path, else HOME/.cache, and a relative value
// counts as unset: with HOME=/home/u and identifier qv the folder is /home/u/.cache/qv/updates.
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
    // A failure to create the folders is not reported here; the lstat check below then fails and
    // gives the one error message.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // lstat rather than stat, so a symbolic link in the folder's place is refused; chmod narrows a
    // folder that already existed with a wider mode.
    struct stat info {};
    // The folder must be this user's own real folder, closed to everyone else.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(
            fmt::format("The folder for the update package {} is not usable", folder.string()));
    return folder;
}

std::expected<std::FILE*, std::string> create_private_file(const std::filesystem::path& path) {
    // O_EXCL with O_NOFOLLOW fails when anything, a link included, already has this name, so the
    // file returned was always made by this call and is readable only by this user.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        // errno is kept first because close may change it.
        const int error = errno;
        if (fd >= 0) ::close(fd);
        return std::unexpected(fmt::format("The update package file {} cannot be created: {}",
                                           path.string(), std::strerror(error)));
    }
    return file;
}

// The download number fills 16 zero-padded hex digits: 255 gives a name ending in
// -00000000000000ff-linux-x86_64.run.
std::string package_file_name(std::uint64_t download) {
    return fmt::format("quorvanel-update-{:016x}-linux-x86_64.run", download);
}

namespace {

constexpr std::string_view own_descriptors = "/proc/self/fd/";

// A copy of the package in a memory file sealed against every change: sh reads its script as
// it runs, so it must read bytes that nobody can rewrite once they are checked. The copy is
// sealed before the check reads it.
class SealedCopy final : public HeldPackage {
  public:
    explicit SealedCopy(int fd) : fd_(fd) {}
    ~SealedCopy() override { ::close(fd_); }
    SealedCopy(const SealedCopy&) = delete;
    SealedCopy& operator=(const SealedCopy&) = delete;

    // pread keeps its own offset_, starting at 0, so the check reads from the first byte although
    // copying left the descriptor's file offset at the end; it returns 0 at the end of the copy.
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> into) override {
        for (;;) {
            const ssize_t got = ::pread(fd_, into.data(), into.size(), offset_);
            if (got >= 0) {
                offset_ += got;
                return static_cast<std::size_t>(got);
            }
            if (errno != EINTR) return std::unexpected(unreadable(errno));
        }
    }
    // For descriptor 7 this is /proc/self/fd/7, a path that reaches the memory file although it
    // has no name on disk.
    std::filesystem::path run_path() const override {
        return fmt::format("{}{}", own_descriptors, fd_);
    }

    static std::string unreadable(int error) {
        return fmt::format("The update signature cannot be checked: the package is unreadable ({})",
                           std::strerror(error));
    }

  private:
    int fd_;
    off_t offset_ = 0;
};

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// The descriptor a run path names, when it names one of this process's own.
std::optional<int> own_descriptor(const std::filesystem::path& path) {
    // Only the prefix followed by digits alone is taken: /proc/self/fd/7 gives 7, while
    // /proc/self/fd/, /proc/self/fd/7a or any other path gives nothing.
    const std::string text = path.string();
    if (!text.starts_with(own_descriptors)) return std::nullopt;
    int fd = -1;
    const char* begin = text.data() + own_descriptors.size();
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), fd);
    if (error != std::errc() || end != text.data() + text.size() || end == begin) return std::nullopt;
    return fd;
}

}  // namespace

// The package is copied in 1 MiB reads and sealed only after the last byte, so the check and the
// run both use that copy and later changes to the file on disk cannot reach them.
std::expected<std::unique_ptr<HeldPackage>, std::string> hold_package(
    const std::filesystem::path& file) {
    // Not held up by a pipe put at the package's name: opened without waiting, refused below.
    const int in = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return std::unexpected(SealedCopy::unreadable(errno));
    // Closes the opened package on every return, the successful one included; the memory file
    // belongs to held from its creation, so any early return closes it as well.
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{in};
    struct stat info {};
    // A pipe, device or anything else but a regular file is refused.
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(SealedCopy::unreadable(EINVAL));
    // Close-on-exec: only the installer's own start hands it on, to that one process.
    const int copy = ::memfd_create("quorvanel-update", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0)
        return std::unexpected(fmt::format("The update package cannot be held for its check: {}",
                                           std::strerror(errno)));
    auto held = std::make_unique<SealedCopy>(copy);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(SealedCopy::unreadable(errno));
        if (got == 0) break;
        // When errno is 0 after a failed write, ENOSPC is named instead.
        if (!write_all(copy, buffer.data(), static_cast<std::size_t>(got)))
            return std::unexpected(
                fmt::format("The update package cannot be held for its check: {}",
                            std::strerror(errno != 0 ? errno : ENOSPC)));
    }
    // The write, shrink and grow seals fix the bytes and the size; F_SEAL_SEAL forbids any later
    // change to the seals.
    if (::fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return std::unexpected(fmt::format("The update package cannot be sealed for its check: {}",
                                           std::strerror(errno)));
    return held;
}

std::expected<void, std::string> run_installer(const std::filesystem::path& package,
                                               std::string_view install_mode) {
    // For a passive install of a program in /opt/app the call becomes sh <package> --passive
    // --target /opt/app.
    std::vector<std::string> args{package.string()};
    if (install_mode == "passive") args.emplace_back("--passive");
    args.emplace_back("--target");
    args.push_back(running_program().parent_path().string());
    std::vector<int> handed_on;
    // Only a package path naming one of this process's own descriptors puts that descriptor in the
    // list given to the launcher; a plain file path gives an empty list.
    if (auto fd = own_descriptor(package)) handed_on.push_back(*fd);
    platform::SystemProcessLauncher launcher;
    auto ran = launcher.run("sh", args, handed_on);
    if (!ran)
        return std::unexpected(
            fmt::format("The update installer could not start: {}", ran.error()));
    // Trailing whitespace is trimmed from the installer's error output; exit code 2 with output
    // gives "...exit code 2: text", and without output just "...exit code 2".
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
    // The link is read once and kept for the life of the process; when it cannot be read the path
    // is empty, which restart_program refuses.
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
    // args becomes the whole argv, its first entry included; with no args the program path alone
    // becomes argv[0].
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // execv returns only when it fails, so reaching here means the program was not replaced and
    // errno holds the reason.
    return std::unexpected(fmt::format("{}: {}", program.string(), std::strerror(errno)));
}

}  // namespace qv::shell::update
