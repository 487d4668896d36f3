/*
 * Runs an external program found by name or absolute path, gives it no input, and collects its
 * standard output, standard error and exit code. resolve picks the executable. run checks the
 * arguments, makes two pipes, and spawns the child with /dev/null as its input and the pipes'
 * write ends as its output and error. It then closes its own write ends, reads both pipes until
 * each ends, and only then reaps the child. Setup failures come back as error text; a failed read
 * or poll throws after the child has been reaped.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/os_error.hpp"

// Handed to posix_spawn, so the child inherits this process's environment.
extern char** environ;

namespace qv::platform {
namespace {

constexpr std::string_view not_found_text = "program not found";

// Owns one descriptor, -1 when empty; moving hands it over, and reset or destruction closes it, so
// an early return leaks none.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

// Pipe ends land above 2, so mapping them onto the child's 0/1/2 never clobbers one another
// even when the program itself was started with a standard stream closed.
std::expected<Pipe, int> make_pipe() {
    // O_CLOEXEC keeps these ends out of every program this process starts; the child's 1 and 2
    // come from dup2, which clears the flag.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
    Pipe pipe{Fd(ends[0]), Fd(ends[1])};
    for (Fd* end : {&pipe.read, &pipe.write}) {
        if (end->get() > 2) continue;
        // Takes the lowest free number from 3 up; assigning it closes the old low one, so a read
        // end at 0 moves up and 0 is free again.
        const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return std::unexpected(errno);
        *end = Fd(moved);
    }
    return pipe;
}

// stat follows links, so a link to a program counts; folders are refused even though they carry
// execute bits, and X_OK is checked with the effective IDs.
bool is_executable_file(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// This program's own folder comes first, then each absolute PATH entry in order:
// "/usr/bin::bin:/bin" gives /usr/bin and /bin.
std::vector<std::filesystem::path> standard_search_folders() {
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) folders.push_back(self.parent_path());
    // Empty and relative PATH entries would mean the current directory, which is never searched.
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const auto entry = rest.substr(0, colon);
            if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return folders;
}

// Appends what the pipe holds now; false at the end of the stream.
bool append_available(int fd, std::string& sink) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "reading a program's output");
    }
}

// Drains both pipes together, so a program that fills one is never stalled by the other.
void drain(Fd& out, Fd& err, ProcessOutput& output) {
    // poll skips a negative descriptor, so an ended stream is set to -1, and the loop stops once
    // both are; each wait has no time limit.
    std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&output.standard_output, &output.standard_error};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(),
                                    "waiting for a program's output");
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A hung-up pipe sets revents too; its read then returns 0 and ends that stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (!append_available(fds[i].fd, *sinks[i])) fds[i].fd = -1;
        }
    }
}

// Holds the file actions and attributes for one posix_spawn call and destroys them with itself; it
// can be neither copied nor moved.
class SpawnSetup {
  public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Returns 0, or the error number of the first call that fails; the child carries out the
    // actions in the order they are added here.
    int prepare(const Pipe& out, const Pipe& err, std::span<const int> handed_on) {
        // The same number on both sides clears close-on-exec in the child only.
        for (const int fd : handed_on)
            if (int e = ::posix_spawn_file_actions_adddup2(&actions_, fd, fd)) return e;
        // A child that reads its input sees end of file at once instead of waiting.
        if (int e = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0))
            return e;
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, out.write.get(), 1)) return e;
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, err.write.get(), 2)) return e;
        // The caller's thread may block signals (run-time threads do), and an ignored SIGPIPE
        // would otherwise carry over: the child starts as a shell would start it.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        return ::posix_spawnattr_setflags(&attributes_,
                                          POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// A child killed by SIGKILL (9) gives 128 + 9 = 137; any other status is passed on raw.
std::uint32_t exit_figure(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    // Ended by a signal: reported as a shell reports it.
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return static_cast<std::uint32_t>(status);
}

}  // namespace

// A name holding "/" must be an absolute path to an executable file, so "./tool" and "bin/tool"
// are refused. A bare name is tried in each search folder in turn, and the first executable match
// wins. Folders given to the launcher, when present, replace the standard ones, which are worked
// out afresh at each call.
std::optional<std::filesystem::path> SystemProcessLauncher::resolve(
    std::string_view program) const {
    if (program.empty() || program.find('\0') != std::string_view::npos) return std::nullopt;
    if (program.find('/') != std::string_view::npos) {
        const std::filesystem::path path(program);
        if (path.is_absolute() && is_executable_file(path)) return path;
        return std::nullopt;
    }
    for (const auto& folder : search_folders_ ? *search_folders_ : standard_search_folders()) {
        auto candidate = folder / program;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::expected<ProcessOutput, std::string> SystemProcessLauncher::run(
    std::string_view program, const std::vector<std::string>& arguments) {
    return run(program, arguments, {});
}

std::expected<ProcessOutput, std::string> SystemProcessLauncher::run(
    std::string_view program, const std::vector<std::string>& arguments,
    std::span<const int> handed_on) {
    const auto path = resolve(program);
    if (!path) return std::unexpected(std::string(not_found_text));

    // argv[0] is the name as asked, not the resolved path; the two extra slots hold it and the
    // closing null.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    std::string name(program);
    argv.push_back(name.data());
    for (const auto& argument : arguments) {
        // The kernel would cut the argument short at a NUL.
        if (argument.find('\0') != std::string::npos)
            return std::unexpected(describe_os_error(EINVAL));
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    // If the second pipe fails, the first one's ends are closed on return.
    auto out = make_pipe();
    if (!out) return std::unexpected(describe_os_error(out.error()));
    auto err = make_pipe();
    if (!err) return std::unexpected(describe_os_error(err.error()));

    pid_t pid = -1;
    {
        // Scoped so the spawn setup is destroyed as soon as the child has started.
        SpawnSetup setup;
        if (int e = setup.prepare(*out, *err, handed_on)) return std::unexpected(describe_os_error(e));
        if (int e = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attributes(),
                                  argv.data(), environ))
            return std::unexpected(describe_os_error(e));
    }
    // The child now holds its own copies; while these stayed open, neither pipe could reach end of
    // stream and drain would wait forever.
    out->write.reset();
    err->write.reset();

    ProcessOutput output;
    try {
        drain(out->read, err->read, output);
    } catch (...) {
        // Not left behind as a zombie: the child gets its end of output and is reaped.
        out->read.reset();
        err->read.reset();
        int ignored;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        throw;
    }

    int status = 0;
    // Retried on EINTR; any other failure is returned as error text, and the collected output is
    // dropped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(describe_os_error(errno));
    }
    output.exit_code = exit_figure(status);
    return output;
}

ProcessLauncher& system_process_launcher() {
    static SystemProcessLauncher launcher;
    return launcher;
}

}  // namespace qv::platform
