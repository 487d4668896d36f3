// The single-instance guard between real processes: a GTK host program with a real window is
// started two and three times; each reports its window's state to a file.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process_test_support.hpp"
#include "shell/single_instance.hpp"

// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using qv::test::HostReport;

namespace {

// Hosts need an X display; start a private Xvfb when none is given.
class XvfbEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv("DISPLAY") != nullptr) return;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                     "1024x768x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};

const auto* const kXvfb = testing::AddGlobalTestEnvironment(new XvfbEnvironment);

class SingleInstanceProcesses : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-si-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        runtime_ = root_ / "run";
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        static int counter = 0;
        identifier_ =
            "com.quorvanel.test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        own_tmp_ = "/tmp/" + identifier_ + "-" + std::to_string(::geteuid());
    }

    void TearDown() override {
        for (pid_t pid : running_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
        for (int i = 0; i < 4; ++i) fs::remove_all(tmp_name(i), ec);
    }

    // Where a start keeps its lock when XDG_RUNTIME_DIR will not do: our name under /tmp, or
    // the next ones when that is not ours alone.
    fs::path tmp_name(int i) const {
        return i == 0 ? own_tmp_ : fs::path(own_tmp_.string() + "." + std::to_string(i));
    }

    // The real program's surroundings: its own runtime folder and home. WebKit and GTK keep
    // allocations until exit; they are not these tests' to find.
    std::vector<std::pair<std::string, std::string>> program_env() const {
        const fs::path home = root_ / "home";
        fs::create_directories(home);
        return {{"XDG_RUNTIME_DIR", runtime_.string()},
                {"HOME", home.string()},
                {"XDG_DATA_HOME", ""},
                {"XDG_CACHE_HOME", ""},
                {"ASAN_OPTIONS", "detect_leaks=0"}};
    }

    // The same, and the program writes down every hand-over it received.
    fs::path handover_log() const { return root_ / "handovers.txt"; }
    std::vector<std::pair<std::string, std::string>> logged_program_env() const {
        auto env = program_env();
        env.emplace_back("QV_HANDOVER_LOG", handover_log().string());
        return env;
    }

    std::string report_path(const std::string& name) const {
        return (root_ / (name + ".txt")).string();
    }
    fs::path socket_path() const { return runtime_ / (identifier_ + "-siw"); }
    fs::path lock_path() const { return runtime_ / (identifier_ + "-sim"); }

    // Starts the host; `runtime` empty leaves XDG_RUNTIME_DIR unset.
    pid_t start(const std::string& name, const std::string& initial = "normal",
                std::vector<std::string> extra = {}, std::optional<fs::path> runtime = std::nullopt,
                fs::path cwd = "/", bool remove_cwd = false) {
        std::vector<std::string> args = {QV_HOST, identifier_, report_path(name), initial};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string xdg = runtime ? runtime->string() : runtime_.string();
        return spawn(args, {{"XDG_RUNTIME_DIR", xdg}}, cwd, remove_cwd);
    }

    // Runs a program with the given variables set (an empty value unsets one), and optionally
    // a lower soft limit of open files.
    pid_t spawn(std::vector<std::string> args,
                const std::vector<std::pair<std::string, std::string>>& env, const fs::path& cwd,
                bool remove_cwd = false, std::optional<rlim_t> open_files = std::nullopt,
                std::optional<fs::path> error_file = std::nullopt,
                std::optional<rlim_t> stack = std::nullopt) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (error_file) {
                const int fd = ::open(error_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(124);
            }
            if (open_files) {
                rlimit limit{};
                ::getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = *open_files;
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
            }
            // The stack's limit bounds what the kernel takes as arguments (a quarter of it).
            if (stack) {
                rlimit limit{};
                ::getrlimit(RLIMIT_STACK, &limit);
                limit.rlim_cur = *stack;
                if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(125);
            }
            for (const auto& [name, value] : env) {
                if (value.empty())
                    ::unsetenv(name.c_str());
                else
                    ::setenv(name.c_str(), value.c_str(), 1);
            }
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            if (remove_cwd && ::rmdir(cwd.c_str()) != 0) ::_exit(126);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        running_.push_back(pid);
        return pid;
    }

    // The exit code, or -1 when the process did not end in time.
    int wait_exit(pid_t pid, std::chrono::milliseconds limit = 120s) {
        int status = 0;
        const bool ended =
            qv::test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) return -1;
        std::erase(running_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    HostReport report(const std::string& name) const {
        HostReport r;
        qv::test::read_report(report_path(name), r);
        return r;
    }

    ::testing::AssertionResult reaches(const std::string& name, const qv::test::StateWanted& want) {
        return qv::test::report_reaches(report_path(name), want);
    }

    // The test host's endpoint, or another one.
    int connect_endpoint(std::optional<fs::path> path = std::nullopt) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.value_or(socket_path()).c_str(),
                     sizeof(addr.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
        ::close(fd);
        return -1;
    }

    // A 4-byte id, a 4-byte length, the text; both numbers little-endian.
    static std::string frame(std::uint32_t id, const std::string& text) {
        std::string out;
        for (std::uint32_t v : {id, static_cast<std::uint32_t>(text.size())})
            for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out + text;
    }

    // Sends one message straight to the running instance; true when it was answered.
    bool send_frame(std::uint32_t id, const std::string& text,
                    std::optional<fs::path> endpoint = std::nullopt) const {
        const int fd = connect_endpoint(std::move(endpoint));
        if (fd < 0) return false;
        const std::string bytes = frame(id, text);
        const bool sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(bytes.size());
        char ack = 0;
        const bool answered = sent && ::read(fd, &ack, 1) == 1 && ack == 1;
        ::close(fd);
        return answered;
    }

    fs::path root_, runtime_, own_tmp_;
    std::string identifier_;
    std::vector<pid_t> running_;
};

TEST_F(SingleInstanceProcesses, SecondStartBringsTheWindowBackAndEnds) {
    struct Case {
        const char* initial;
        qv::test::StateWanted before;
    };
    const Case cases[] = {
        {"normal", {{"mapped", "1"}, {"active", "0"}}},
        {"minimized", {{"iconified", "1"}, {"active", "0"}}},
        {"hidden", {{"visible", "0"}, {"mapped", "0"}, {"active", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        const pid_t first = start("first", c.initial);
        auto before = c.before;
        before.emplace_back("ready", "1");
        ASSERT_TRUE(reaches("first", before));

        const fs::path cwd = root_;
        const pid_t second = start("second", "normal", {"x|y", "", "z"}, std::nullopt, cwd);
        ASSERT_EQ(wait_exit(second), 0);
        // The copy answers the start, then acts on it: the start may end first.
        ASSERT_TRUE(reaches("first", {{"count", "1"}}));
        const HostReport handled = report("first");
        EXPECT_EQ(handled.get("cwd"), cwd.string());
        const std::vector<std::string> args = {
            QV_HOST, identifier_, report_path("second"), "normal", "x", "y", "", "z"};
        EXPECT_EQ(handled.args, args);
        EXPECT_FALSE(fs::exists(report_path("second"))) << "the second start opened a window";
        EXPECT_TRUE(reaches(
            "first", {{"visible", "1"}, {"mapped", "1"}, {"iconified", "0"}, {"active", "1"}}));

        ::kill(first, SIGTERM);
        EXPECT_EQ(wait_exit(first), 0);
        EXPECT_EQ(report("first").get("exited"), "1");
        fs::remove(report_path("first"));
    }
}

TEST_F(SingleInstanceProcesses, UnreadableOrNonUnicodeWorkingFolderIsSentEmpty) {
    start("first");
    ASSERT_TRUE(reaches("first", {{"ready", "1"}}));
    struct Case {
        const char* folder;
        bool removed;
    };
    const Case cases[] = {{"gone", true}, {"bad-\xff-name", false}};
    int count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path cwd = root_ / c.folder;
        fs::create_directory(cwd);
        ASSERT_EQ(wait_exit(start("second", "normal", {}, std::nullopt, cwd, c.removed)), 0);
        ASSERT_TRUE(reaches("first", {{"count", std::to_string(++count)}}));
        const HostReport r = report("first");
        EXPECT_EQ(r.get("cwd"), "");
        EXPECT_EQ(r.args.size(), 4u);
    }
}

TEST_F(SingleInstanceProcesses, EndpointIsOwnerOnlyAndGoneAfterExit) {
    const pid_t first = start("first");
    ASSERT_TRUE(reaches("first", {{"ready", "1"}, {"role", "first"}}));
    struct stat st {};
    ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(::lstat(lock_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    ::kill(first, SIGTERM);
    ASSERT_EQ(wait_exit(first), 0);
    EXPECT_FALSE(fs::exists(socket_path()));
    // The lock went with the process: the next start is the first instance again.
    start("next");
    EXPECT_TRUE(reaches("next", {{"ready", "1"}, {"role", "first"}}));
}

TEST_F(SingleInstanceProcesses, RawMessagesAreAnsweredAndOnlyOursActs) {
    start("first", "hidden");
    ASSERT_TRUE(reaches("first", {{"ready", "1"}, {"visible", "0"}}));

    EXPECT_TRUE(send_frame(7, std::string("/tmp|prog\0", 10)));
    EXPECT_EQ(report("first").get("count"), "0");
    EXPECT_EQ(report("first").get("visible"), "0");

    // Invalid UTF-8 is replaced, and only the bytes before the NUL count.
    EXPECT_TRUE(
        send_frame(qv::shell::SECOND_INSTANCE_MESSAGE_ID, std::string("/h\xff|a||b\0|c", 11)));
    // Answered first, then acted on.
    ASSERT_TRUE(reaches("first", {{"count", "1"}}));
    const HostReport r = report("first");
    EXPECT_EQ(r.get("count"), "1");
    EXPECT_EQ(r.get("cwd"), "/h\xEF\xBF\xBD");
    EXPECT_EQ(r.args, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(reaches("first", {{"visible", "1"}, {"active", "1"}}));

    // A peer that gives up half way is dropped unanswered; the instance goes on serving.
    const std::string cut_short[] = {
        frame(1542, "").substr(0, 3),     // half a header
        frame(1542, "/|p").substr(0, 9),  // a header and a part of its text
    };
    for (const std::string& bytes : cut_short) {
        const int fd = connect_endpoint();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        ::shutdown(fd, SHUT_WR);
        char ack = 0;
        EXPECT_EQ(::read(fd, &ack, 1), 0) << bytes.size();
        ::close(fd);
    }
    EXPECT_TRUE(send_frame(qv::shell::SECOND_INSTANCE_MESSAGE_ID, std::string("/|p\0", 4)));
    EXPECT_TRUE(reaches("first", {{"count", "2"}}));
}

// Any process of the user may write to the endpoint: a message longer than a start can send is
// answered as one the instance does not act on, at once and unread, so it holds no more memory
// than before; one exactly at the limit still acts.
TEST_F(SingleInstanceProcesses, OversizedHandOverIsAnsweredUnreadAndOneAtTheLimitActs) {
    const pid_t host = start("first", "hidden");
    ASSERT_TRUE(reaches("first", {{"ready", "1"}, {"visible", "0"}}));
    int polls = 0;
    auto peak_kb = [&] {
        ::kill(host, SIGUSR1);
        EXPECT_TRUE(reaches("first", {{"polled", std::to_string(++polls)}}));
        const std::string kb = report("first").get("peak_kb");
        return kb.empty() ? 0 : std::stol(kb);
    };
    // Writes from a thread of its own, so the answer is read while the text still goes out.
    auto send_large = [&](const std::string& bytes) {
        const int fd = connect_endpoint();
        EXPECT_GE(fd, 0);
        std::thread writer([fd, &bytes] {
            std::string_view left(bytes);
            while (!left.empty()) {
                const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
                if (n <= 0) return;  // the instance has answered and gone
                left.remove_prefix(static_cast<std::size_t>(n));
            }
        });
        char ack = 0;
        const bool answered = ::recv(fd, &ack, 1, 0) == 1 && ack == 1;
        ::shutdown(fd, SHUT_RDWR);
        writer.join();
        ::close(fd);
        return answered;
    };

    const long before = peak_kb();
    ASSERT_GT(before, 0);
    // One piece per "|": split, this text would cost the instance some 200 MB.
    EXPECT_TRUE(send_large(frame(qv::shell::SECOND_INSTANCE_MESSAGE_ID,
                                 std::string(qv::shell::max_handover_bytes + 1, '|'))));
    EXPECT_LT(peak_kb() - before, 32 * 1024) << "kB more at the peak";
    HostReport r = report("first");
    EXPECT_EQ(r.get("count"), "0");
    EXPECT_EQ(r.get("visible"), "0");

    const std::string prefix = "/|prog|";
    std::string longest = prefix;
    longest.append(qv::shell::max_handover_bytes - prefix.size() - 1, 'a');
    longest += '\0';
    ASSERT_EQ(longest.size(), qv::shell::max_handover_bytes);
    EXPECT_TRUE(send_large(frame(qv::shell::SECOND_INSTANCE_MESSAGE_ID, longest)));
    ASSERT_TRUE(reaches("first", {{"count", "1"}}));
    r = report("first");
    EXPECT_EQ(r.get("count"), "1");
    ASSERT_EQ(r.args.size(), 2u);
    EXPECT_EQ(r.args[1].size(), qv::shell::max_handover_bytes - prefix.size() - 1);
    EXPECT_TRUE(reaches("first", {{"visible", "1"}}));

    // At the limit and all "|": taken, at a cost in proportion to the text (the host keeps a
    // copy of the pieces of its own).
    std::string bars(qv::shell::max_handover_bytes - 1, '|');
    bars += '\0';
    const long at_limit = peak_kb();
    EXPECT_TRUE(send_large(frame(qv::shell::SECOND_INSTANCE_MESSAGE_ID, bars)));
    EXPECT_TRUE(reaches("first", {{"count", "2"}}));
    const long grew_kb = peak_kb() - at_limit;
    // The pieces alone would cost some 200 MB split one per "|"; with the host's own copy of
    // them and the sanitizer's quarantine of freed memory, the rest stays well under that.
    EXPECT_LT(grew_kb, 32 * static_cast<long>(bars.size() / 1024)) << "kB more at the peak";
}

TEST_F(SingleInstanceProcesses, AnotherUsersMessageIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    start("first", "hidden");
    ASSERT_TRUE(reaches("first", {{"ready", "1"}, {"visible", "0"}}));
    // Open the way for the other user, so only the instance's own check stands in between.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::others_exec,
                    fs::perm_options::replace);
    fs::permissions(runtime_, fs::perms::owner_all | fs::perms::others_exec,
                    fs::perm_options::replace);
    fs::permissions(socket_path(), fs::perms::all, fs::perm_options::replace);

    const pid_t other = ::fork();
    if (other == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = connect_endpoint();
        if (fd < 0) ::_exit(4);
        const std::string bytes =
            frame(qv::shell::SECOND_INSTANCE_MESSAGE_ID, std::string("/|p\0", 4));
        // The instance may close the connection before anything is written: that refusal
        // shows as a failed send (never as SIGPIPE), the other as no answer byte.
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()))
            ::_exit(0);
        char ack = 0;
        ::_exit(::recv(fd, &ack, 1, 0) == 1 ? 1 : 0);
    }
    running_.push_back(other);
    EXPECT_EQ(wait_exit(other), 0) << "1: answered, 3: no such user, 4: could not connect";
    EXPECT_EQ(report("first").get("count"), "0");
    EXPECT_EQ(report("first").get("visible"), "0");
}

TEST_F(SingleInstanceProcesses, HeldLockWithNobodyListeningRunsOnItsOwnAndAThirdReachesTheFirst) {
    start("first");
    ASSERT_TRUE(reaches("first", {{"ready", "1"}, {"role", "first"}}));
    // The first instance cannot be reached for a moment.
    const fs::path away = runtime_ / "away";
    fs::rename(socket_path(), away);
    const pid_t second = start("second");
    ASSERT_TRUE(reaches("second", {{"ready", "1"}, {"role", "own"}, {"mapped", "1"}}));
    fs::rename(away, socket_path());

    const pid_t third = start("third");
    ASSERT_EQ(wait_exit(third), 0);
    EXPECT_TRUE(reaches("first", {{"count", "1"}}));
    EXPECT_EQ(report("second").get("count"), "0");
    EXPECT_FALSE(fs::exists(report_path("third")));
    // The instance on its own leaves the first one's endpoint alone when it ends.
    ::kill(second, SIGTERM);
    ASSERT_EQ(wait_exit(second), 0);
    EXPECT_TRUE(fs::exists(socket_path()));
}

// The running instance is closing: it takes the connection and drops it without the answer
// byte. The start must neither end (no window would come) nor run beside the closing one.
TEST_F(SingleInstanceProcesses, UnansweredHandOverWaitsForTheLockAndRunsAsTheFirst) {
    for (const bool reads_first : {true, false}) {
        SCOPED_TRACE(reads_first ? "reads the message, then closes" : "closes at once");
        const int lock = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path().c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::listen(listener, 4), 0);

        const pid_t second = start("second");
        pollfd waiting{listener, POLLIN, 0};
        ASSERT_TRUE(qv::test::wait_until([&] { return ::poll(&waiting, 1, 0) == 1; }));
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        if (reads_first) {
            std::string got;
            char chunk[4096];
            ASSERT_TRUE(qv::test::wait_until([&] {
                const ssize_t n = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
                return got.size() >= 8 && got.find('\0', 8) != std::string::npos;
            }));
        }
        ::close(peer);
        EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0) << "the start ended without a window";
        EXPECT_FALSE(fs::exists(report_path("second"))) << "ran beside the running instance";

        // The closing instance ends.
        ::close(listener);
        fs::remove(socket_path());
        ::close(lock);
        ASSERT_TRUE(reaches("second", {{"ready", "1"}, {"role", "first"}, {"mapped", "1"}}));
        ASSERT_EQ(wait_exit(start("third")), 0);
        EXPECT_TRUE(reaches("second", {{"count", "1"}}));
        ::kill(second, SIGTERM);
        ASSERT_EQ(wait_exit(second), 0);
        fs::remove(report_path("second"));
    }
}

// A copy that is closing refuses every start; two and three starts during its close must end
// with exactly one copy: the one that gets the lock runs, the others hand over to it and end,
// quickly and not after the limit of the wait for a closing copy.
TEST_F(SingleInstanceProcesses, TwoAndThreeStartsDuringACloseEndWithOneCopy) {
    for (const int starts : {2, 3}) {
        SCOPED_TRACE(std::to_string(starts) + " starts");
        const int lock = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path().c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::listen(listener, 16), 0);

        std::vector<pid_t> pids;
        for (int i = 0; i < starts; ++i) pids.push_back(start("start" + std::to_string(i)));
        // The closing copy drops every start unanswered until each one has been refused.
        std::set<pid_t> refused;
        ASSERT_TRUE(qv::test::wait_until([&] {
            while (true) {
                const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0) break;
                ucred cred{};
                socklen_t len = sizeof(cred);
                if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
                    refused.insert(cred.pid);
                ::close(peer);
            }
            return refused.size() == static_cast<std::size_t>(starts);
        }));
        for (pid_t pid : pids) EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);

        // The closing copy ends.
        ::close(listener);
        fs::remove(socket_path());
        ::close(lock);
        // All but one end with 0, well before a start waiting for a closing copy gives up.
        std::map<pid_t, int> ended;
        qv::test::wait_until(
            [&] {
                for (pid_t pid : pids) {
                    int status = 0;
                    if (!ended.contains(pid) && ::waitpid(pid, &status, WNOHANG) == pid) {
                        ended[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                        std::erase(running_, pid);
                    }
                }
                return ended.size() >= pids.size() - 1;
            },
            100s);  // a start left waiting would run on as a copy of its own, never end
        ASSERT_EQ(ended.size(), pids.size() - 1) << "copies running after the close";
        for (const auto& [pid, code] : ended) EXPECT_EQ(code, 0) << pid;
        for (int i = 0; i < starts; ++i) {
            const std::string name = "start" + std::to_string(i);
            if (ended.contains(pids[i])) {
                EXPECT_FALSE(fs::exists(report_path(name))) << name << " opened a window";
                continue;
            }
            EXPECT_TRUE(reaches(
                name, {{"role", "first"}, {"mapped", "1"}, {"count", std::to_string(starts - 1)}}));
            ::kill(pids[i], SIGTERM);
            EXPECT_EQ(wait_exit(pids[i]), 0);
            fs::remove(report_path(name));
        }
    }
}

TEST_F(SingleInstanceProcesses, LockHeldByAnotherProgramGivesAFullInstance) {
    const int fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    start("first");
    EXPECT_TRUE(reaches("first", {{"ready", "1"}, {"role", "own"}, {"mapped", "1"}}));
    ::close(fd);
}

// A closing copy removes its socket before it lets go of the lock: a start in that moment finds
// the lock held and nobody listening, and must not run as a copy no later start can reach.
TEST_F(SingleInstanceProcesses, StartBetweenAClosingCopysSocketAndLockRunsAsTheFirst) {
    const int fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const pid_t p = start("first");
    // The start has opened the lock file: it is asking for the lock now (or it has settled).
    ASSERT_TRUE(qv::test::wait_until([&] {
        if (report("first").get("ready") == "1") return true;
        std::error_code error;
        for (const auto& entry :
             fs::directory_iterator(fs::path("/proc") / std::to_string(p) / "fd", error)) {
            if (fs::read_symlink(entry.path(), error) == lock_path()) return true;
        }
        return false;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the copy's last moment
    ::close(fd);
    EXPECT_TRUE(reaches("first", {{"ready", "1"}, {"role", "first"}}));
    EXPECT_TRUE(fs::exists(socket_path()));
    ASSERT_EQ(wait_exit(start("second")), 0);
    EXPECT_TRUE(reaches("first", {{"count", "1"}}));
}

TEST_F(SingleInstanceProcesses, CrashedInstanceLeavesNothingInTheWay) {
    const pid_t crashed = start("crashed");
    ASSERT_TRUE(reaches("crashed", {{"ready", "1"}, {"role", "first"}}));
    ::kill(crashed, SIGKILL);
    wait_exit(crashed);
    ASSERT_TRUE(fs::exists(socket_path())) << "a killed instance leaves its socket";

    start("first");
    ASSERT_TRUE(reaches("first", {{"ready", "1"}, {"role", "first"}}));
    ASSERT_EQ(wait_exit(start("second")), 0);
    EXPECT_TRUE(reaches("first", {{"count", "1"}}));
}

TEST_F(SingleInstanceProcesses, RuntimeFolderMustBeOursAndPrivate) {
    const fs::path open_dir = root_ / "open";
    fs::create_directory(open_dir);
    fs::permissions(open_dir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    // Private, but too long a name for a socket's address beside it.
    const fs::path long_dir = root_ / std::string(100, 'r');
    fs::create_directory(long_dir);
    fs::permissions(long_dir, fs::perms::owner_all, fs::perm_options::replace);
    struct Case {
        const char* what;
        std::optional<fs::path> runtime;
    };
    const Case cases[] = {{"XDG_RUNTIME_DIR readable by others", open_dir},
                          {"XDG_RUNTIME_DIR too long for the endpoint", long_dir},
                          {"XDG_RUNTIME_DIR unset", fs::path()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t first = start("first", "normal", {}, c.runtime);
        ASSERT_TRUE(reaches("first", {{"ready", "1"}, {"role", "first"}}));
        // Falls back to a private folder of our own under /tmp.
        struct stat st {};
        ASSERT_EQ(::lstat(own_tmp_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(fs::exists(own_tmp_ / (identifier_ + "-siw")));
        EXPECT_FALSE(fs::exists(open_dir / (identifier_ + "-siw")));
        EXPECT_TRUE(fs::is_empty(long_dir));
        ASSERT_EQ(wait_exit(start("second", "normal", {}, c.runtime)), 0);
        EXPECT_TRUE(reaches("first", {{"count", "1"}}));
        ::kill(first, SIGTERM);
        ASSERT_EQ(wait_exit(first), 0);
        fs::remove(report_path("first"));
    }

    // Something in place of our folder under /tmp that is not ours alone: a link (never
    // followed), another user's folder, or ours open to others. The starts still meet, in a
    // folder of the next name, and end as one copy.
    const fs::path target = root_ / "target";
    fs::create_directory(target);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
    struct InTheWay {
        const char* what;
        std::function<void()> make;
    };
    const InTheWay in_the_way[] = {
        {"a link", [&] { fs::create_directory_symlink(target, own_tmp_); }},
        {"another user's folder",
         [&] {
             fs::create_directory(own_tmp_);
             fs::permissions(own_tmp_, fs::perms::owner_all, fs::perm_options::replace);
             // Only root can give a folder away; as anyone else, one open to all stands in.
             if (::chown(own_tmp_.c_str(), 65534, 65534) != 0)
                 fs::permissions(own_tmp_, fs::perms::all, fs::perm_options::replace);
         }},
        {"our folder open to all", [&] {
             fs::create_directory(own_tmp_);
             fs::permissions(own_tmp_, fs::perms::all, fs::perm_options::replace);
         }}};
    for (const auto& c : in_the_way) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        for (int i = 0; i < 4; ++i) fs::remove_all(tmp_name(i), ec);
        c.make();
        const pid_t first = start("first", "normal", {}, fs::path());
        ASSERT_TRUE(reaches("first", {{"ready", "1"}, {"role", "first"}}));
        EXPECT_TRUE(fs::is_empty(target));
        EXPECT_FALSE(fs::exists(own_tmp_ / (identifier_ + "-siw")));
        EXPECT_TRUE(fs::exists(tmp_name(1) / (identifier_ + "-siw")));
        ASSERT_EQ(wait_exit(start("second", "normal", {}, fs::path())), 0);
        EXPECT_TRUE(reaches("first", {{"count", "1"}}));
        // Whoever put it there takes it away again: a later start must not make a folder of
        // the first name and run beside the copy in the next one. A start takes at most the
        // wait for a closing copy.
        fs::remove_all(own_tmp_, ec);
        ASSERT_EQ(wait_exit(start("third", "normal", {}, fs::path()), 70s), 0);
        EXPECT_TRUE(reaches("first", {{"count", "2"}}));
        ::kill(first, SIGTERM);
        ASSERT_EQ(wait_exit(first), 0);
        fs::remove(report_path("first"));
    }
}

// A start that gave up (the copy did not answer within the limit, and the user was told so)
// must not take effect once the copy runs again; nor may the tries of a start asked again: a
// start is acted on once, on the try that is answered.
TEST_F(SingleInstanceProcesses, AStartThatGaveUpIsNeverActedOn) {
    const pid_t first = start("first");
    ASSERT_TRUE(reaches("first", {{"ready", "1"}, {"role", "first"}}));
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    EXPECT_EQ(wait_exit(start("second")), 101);
    // Two tries that gave up, each a whole message on a connection closed unanswered, then the
    // one that waits.
    const std::string message = frame(qv::shell::SECOND_INSTANCE_MESSAGE_ID, "/|again\0"s);
    for (int i = 0; i < 2; ++i) {
        const int gave_up = connect_endpoint();
        ASSERT_GE(gave_up, 0);
        ASSERT_EQ(::send(gave_up, message.data(), message.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(message.size()));
        ::close(gave_up);
    }
    const int waiting = connect_endpoint();
    ASSERT_GE(waiting, 0);
    ASSERT_EQ(::send(waiting, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
    ASSERT_EQ(::kill(first, SIGCONT), 0);
    pollfd answer{waiting, POLLIN, 0};
    ASSERT_TRUE(qv::test::wait_until([&] { return ::poll(&answer, 1, 0) == 1; }));
    char ack = 0;
    EXPECT_EQ(::read(waiting, &ack, 1), 1);
    ::close(waiting);
    // One more, which comes after all of those: the copy has dealt with them by its answer.
    ASSERT_TRUE(send_frame(qv::shell::SECOND_INSTANCE_MESSAGE_ID, "/|last\0"s));
    EXPECT_TRUE(reaches("first", {{"count", "2"}}));
    EXPECT_EQ(report("first").args, (std::vector<std::string>{"last"}));
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);
}

// Looks at the program's window from outside, as another X client.
class XClient {
  public:
    // Another client's window can go between listing and asking after it; Xlib's default
    // handler would end the whole test program on that BadWindow.
    XClient() : display_(XOpenDisplay(nullptr)) {
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XClient() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    // The X server's clock now, as a window manager stamps a close the user makes: read from a
    // property change on a window of our own.
    Time server_time() {
        if (clock_window_ == 0) {
            clock_window_ =
                XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
            XSelectInput(display_, clock_window_, PropertyChangeMask);
        }
        const Atom property = XInternAtom(display_, "QV_TEST_CLOCK", False);
        XChangeProperty(display_, clock_window_, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(""), 0);
        XEvent event{};
        XWindowEvent(display_, clock_window_, PropertyChangeMask, &event);
        return event.xproperty.time;
    }
    explicit operator bool() const { return display_ != nullptr; }

    // The first top-level window of that title that is also `wanted`, 0 when there is none.
    ::Window find(const std::string& title, const std::function<bool(::Window)>& wanted = {}) {
        ::Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr, found = 0;
        unsigned count = 0;
        if (XQueryTree(display_, root, &root, &parent, &children, &count) == 0) return 0;
        for (unsigned i = 0; i < count && found == 0; ++i) {
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
                if (title == name && (!wanted || wanted(children[i]))) found = children[i];
                XFree(name);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }
    bool viewable(::Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(display_, w, &a) != 0 && a.map_state == IsViewable;
    }
    // The focus is on the window or one of its own windows.
    bool focused(::Window w) {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        while (focus != 0 && focus != PointerRoot && focus != w) {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (XQueryTree(display_, focus, &root, &parent, &children, &count) == 0) return false;
            if (children != nullptr) XFree(children);
            focus = parent == root ? 0 : parent;
        }
        return focus == w;
    }
    // What a window manager does to minimize a window.
    void minimize(::Window w) {
        XUnmapWindow(display_, w);
        XSync(display_, False);
    }
    // The process a window says it belongs to (_NET_WM_PID), 0 when it says none.
    pid_t pid_of(::Window w) {
        const Atom property = XInternAtom(display_, "_NET_WM_PID", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        pid_t pid = 0;
        if (XGetWindowProperty(display_, w, property, 0, 1, False, XA_CARDINAL, &type, &format,
                               &count, &left, &data) == Success &&
            data != nullptr) {
            if (format == 32 && count == 1)
                pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
            XFree(data);
        }
        return pid;
    }
    // A viewable window of that title and process, 0 when there is none.
    ::Window viewable_window_of(const std::string& title, pid_t pid) {
        return find(title, [&](::Window w) { return pid_of(w) == pid && viewable(w); });
    }
    // What a window manager does when the user closes a window: with the time of the user's
    // click, or none (CurrentTime).
    void close(::Window w, Time made = CurrentTime) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = static_cast<long>(made);
        XSendEvent(display_, w, False, NoEventMask, &e);
        XSync(display_, False);
    }

  private:
    Display* display_;
    ::Window clock_window_ = 0;
};

// The program's window once it is on screen; 0 when none came.
::Window program_window(XClient& x, pid_t program) {
    ::Window window = 0;
    qv::test::wait_until(
        [&] { return (window = x.viewable_window_of("Quorvanel PC Care", program)) != 0; }, 180s);
    return window;
}

// The program itself: a second start hands over to the running one, which brings its window
// back from minimized and focuses it, and ends with 0.
TEST_F(SingleInstanceProcesses, TheProgramHandsOverToItsRunningInstance) {
    const auto env = program_env();
    const fs::path endpoint = runtime_ / "com.quorvanel.desktop-siw";
    const pid_t first = spawn({QV_PROGRAM}, env, root_);
    ASSERT_TRUE(qv::test::wait_until([&] { return fs::exists(endpoint); }, 180s));
    XClient x;
    ASSERT_TRUE(x);
    ::Window main = 0;
    ASSERT_TRUE(qv::test::wait_until(
        [&] {
            main = x.find("Quorvanel PC Care");
            return main != 0 && x.viewable(main);
        },
        180s));
    x.minimize(main);
    ASSERT_FALSE(x.viewable(main));

    const pid_t second = spawn({QV_PROGRAM, "--from-test"}, env, root_);
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the running instance ended";
    EXPECT_TRUE(qv::test::wait_until([&] { return x.viewable(main) && x.focused(main); }));
    EXPECT_TRUE(fs::exists(endpoint));
}

// The user closes the window and starts the program again right after, over and over, at
// delays in small steps from the close request: while the closing copy still holds the guard
// the new start cannot hand over to it, and must still end with a window of its own. The close
// reaches the X server before each start, so the closing copy must never take one over.
TEST_F(SingleInstanceProcesses, TheProgramStartedAgainAsItsWindowClosesAlwaysShowsAWindow) {
    const auto env = program_env();
    XClient x;
    ASSERT_TRUE(x);
    // Started with a low soft limit of open files, which the program raises to the hard one.
    pid_t running = spawn({QV_PROGRAM}, env, root_, false, rlim_t{256});
    ::Window window = program_window(x, running);
    ASSERT_NE(window, 0u);
    rlimit hard{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
    std::ifstream limits("/proc/" + std::to_string(running) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    std::istringstream figures(line.substr(std::string("Max open files").size()));
    std::string soft_limit, hard_limit;
    figures >> soft_limit >> hard_limit;
    const std::string hard_text =
        hard.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(hard.rlim_max);
    EXPECT_EQ(soft_limit, hard_text) << line;
    EXPECT_EQ(hard_limit, hard_text) << line;

    constexpr int kRounds = 2;
    constexpr int kLongestDelayMs = 100, kStepMs = 10;
    for (int round = 1; round <= kRounds; ++round) {
        for (int delay = 0; delay <= kLongestDelayMs; delay += kStepMs) {
            SCOPED_TRACE("round " + std::to_string(round) + ", started " + std::to_string(delay) +
                         " ms after the close");
            x.close(window);
            // The delay is the test's stimulus, not a wait for a result.
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            const pid_t next = spawn({QV_PROGRAM}, env, root_);
            int status = 0;
            bool ended = false;
            ASSERT_TRUE(qv::test::wait_until(
                [&] {
                    if (::waitpid(next, &status, WNOHANG) == next) ended = true;
                    return ended ||
                           (window = x.viewable_window_of("Quorvanel PC Care", next)) != 0;
                },
                180s))
                << "no window came";
            if (ended) std::erase(running_, next);
            ASSERT_FALSE(ended) << "the start ended with " << WEXITSTATUS(status)
                                << " and no window";
            ASSERT_EQ(wait_exit(running), 0);
            running = next;
        }
    }
    x.close(window);
    EXPECT_EQ(wait_exit(running), 0);
}

// A start that comes right after the close request, with no start-up of its own in between (a
// raw hand-over), still finds the close handled first: it gets no answer, and the copy ends.
TEST_F(SingleInstanceProcesses, TheProgramAnswersNoHandOverThatFollowsItsCloseRequest) {
    const auto env = program_env();
    const fs::path endpoint = runtime_ / "com.quorvanel.desktop-siw";
    XClient x;
    ASSERT_TRUE(x);
    for (const int delay : {0, 10, 30}) {
        SCOPED_TRACE("handed over " + std::to_string(delay) + " ms after the close");
        const pid_t running = spawn({QV_PROGRAM}, env, root_);
        const ::Window window = program_window(x, running);
        ASSERT_NE(window, 0u);
        x.close(window);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));  // the stimulus
        EXPECT_FALSE(send_frame(qv::shell::SECOND_INSTANCE_MESSAGE_ID,
                                std::string("/|prog\0", 7), endpoint))
            << "a copy asked to close took the start over";
        ASSERT_EQ(wait_exit(running), 0);
    }
}

// The other order: the user clicks close before a start is taken over, and the window manager's
// request reaches the copy after it. The window comes back in place of closing, so the start is
// not lost; that holds for one close per start, and a close made later is the user's own.
TEST_F(SingleInstanceProcesses, TheProgramKeepsItsWindowWhenACloseCrossesAHandOver) {
    const auto env = program_env();
    const fs::path endpoint = runtime_ / "com.quorvanel.desktop-siw";
    XClient x;
    ASSERT_TRUE(x);
    const pid_t running = spawn({QV_PROGRAM}, env, root_);
    const ::Window window = program_window(x, running);
    ASSERT_NE(window, 0u);
    auto hand_over = [&] {
        return send_frame(qv::shell::SECOND_INSTANCE_MESSAGE_ID, std::string("/|prog\0", 7),
                          endpoint);
    };

    const Time clicked = x.server_time();
    ASSERT_TRUE(hand_over());
    x.close(window, clicked);
    // Answered only once the close before it has been handled, by a copy that kept its window.
    ASSERT_TRUE(hand_over()) << "the close that crossed the hand-over closed the window";
    EXPECT_TRUE(x.viewable(window));
    EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), 0) << "the copy ended";

    // The second start holds back one more such close, and no other.
    x.close(window, clicked);
    x.close(window, clicked);
    EXPECT_EQ(wait_exit(running), 0);
}

// The user starts the program again, and closes the window that came forward a moment later:
// that close was made after the start was taken over, and closes the window.
TEST_F(SingleInstanceProcesses, TheProgramClosesWhenTheUserClosesItAfterASecondStart) {
    const auto env = program_env();
    XClient x;
    ASSERT_TRUE(x);
    for (const bool stamped : {true, false}) {
        SCOPED_TRACE(stamped ? "a close with the time of the click" : "a close with no time");
        const pid_t running = spawn({QV_PROGRAM}, env, root_);
        const ::Window window = program_window(x, running);
        ASSERT_NE(window, 0u);
        ASSERT_EQ(wait_exit(spawn({QV_PROGRAM, "--again"}, env, root_)), 0);
        std::this_thread::sleep_for(600ms);  // the stimulus: the user's pause before the click
        x.close(window, stamped ? x.server_time() : CurrentTime);
        EXPECT_EQ(wait_exit(running, 60s), 0) << "the window stayed";
    }
}

// A second start needs no window system: one with no display hands over to the running copy
// and ends with 0. One whose folder and arguments are more than the copy reads (invalid UTF-8
// grows threefold on the way) is not lost without a word: it ends with an error that says so.
TEST_F(SingleInstanceProcesses, TheProgramsSecondStartWithNoDisplayOrTooLongToHandOver) {
    const auto env = logged_program_env();
    XClient x;
    ASSERT_TRUE(x);
    const pid_t running = spawn({QV_PROGRAM}, env, root_);
    ASSERT_NE(program_window(x, running), 0u);
    auto taken = [&] {
        std::ifstream in(handover_log());
        int lines = 0;
        for (std::string line; std::getline(in, line);) lines += line.starts_with("taken");
        return lines;
    };

    // 20 arguments of 110000 invalid bytes: 6.6 MB once made valid, over what a copy reads.
    const std::string invalid(110'000, '\xFF');
    std::vector<std::string> too_long = {QV_PROGRAM};
    too_long.insert(too_long.end(), 20, invalid);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        int code;
        int taken;
        std::string_view says;
    };
    const Case cases[] = {
        {"no display", {QV_PROGRAM, "--no-display"}, {{"DISPLAY", ""}}, 0, 1, ""},
        {"a Wayland display without a compositor",
         {QV_PROGRAM, "--wayland"},
         {{"DISPLAY", ""}, {"GDK_BACKEND", "wayland"}, {"WAYLAND_DISPLAY", "qv-nobody-here"}},
         0,
         2,
         ""},
        {"too long to hand over", too_long, {}, 101, 2, qv::shell::too_long_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto start_env = env;
        start_env.insert(start_env.end(), c.env.begin(), c.env.end());
        const fs::path errors = root_ / "stderr.txt";
        const pid_t start =
            spawn(c.args, start_env, root_, false, std::nullopt, errors, rlim_t{64} << 20);
        const int code = wait_exit(start);
        std::ifstream in(errors);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        if (code != c.code) {
            ADD_FAILURE() << "ended with " << code << ": " << text;
            continue;
        }
        if (!c.says.empty()) {
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
        }
        EXPECT_TRUE(qv::test::wait_until([&] { return taken() >= c.taken; })) << text;
        EXPECT_EQ(taken(), c.taken);
    }
    EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), 0);
    x.close(program_window(x, running));
    EXPECT_EQ(wait_exit(running), 0);
}

// A copy that stops reading its endpoint (stopped, or hung) leaves a start nobody to hand over
// to: the start ends within the hand-over limit with an error of its own, never as a second copy.
TEST_F(SingleInstanceProcesses, TheProgramBesideACopyThatDoesNotAnswerEndsWithAnError) {
    const auto env = logged_program_env();
    XClient x;
    ASSERT_TRUE(x);
    const pid_t running = spawn({QV_PROGRAM}, env, root_);
    ASSERT_NE(program_window(x, running), 0u);
    ASSERT_EQ(::kill(running, SIGSTOP), 0);
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const fs::path errors = root_ / ("stderr-" + std::to_string(start) + ".txt");
        const auto began = std::chrono::steady_clock::now();
        const pid_t next = spawn({QV_PROGRAM}, env, root_, false, std::nullopt, errors);
        EXPECT_EQ(wait_exit(next, 90s), 101);
        const auto took = std::chrono::steady_clock::now() - began;
        std::ifstream in(errors);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        EXPECT_NE(text.find(qv::shell::not_answering_text), std::string::npos) << text;
        std::cout << "start beside a stopped copy ended after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    }
    // Resumed, the copy acts on neither: both starts told the user they failed. A start now is
    // taken over, after those two.
    ::kill(running, SIGCONT);
    EXPECT_EQ(wait_exit(spawn({QV_PROGRAM, "--resumed"}, env, root_)), 0);
    // The copy logs a start it took after answering it.
    const std::string expected =
        "gone " QV_PROGRAM "\ngone " QV_PROGRAM "\ntaken " QV_PROGRAM " --resumed\n";
    std::string handed;
    qv::test::wait_until([&] {
        std::ifstream in(handover_log());
        handed.assign(std::istreambuf_iterator<char>(in), {});
        return handed.size() >= expected.size();
    });
    EXPECT_EQ(handed, expected);
    x.close(program_window(x, running));
    EXPECT_EQ(wait_exit(running), 0);
}

// The user closes the window and starts the program twice more while that copy closes: both
// starts are refused, and they end as one copy with one window.
TEST_F(SingleInstanceProcesses, TheProgramStartedTwiceAsItsWindowClosesEndsAsOneCopy) {
    const auto env = program_env();
    XClient x;
    ASSERT_TRUE(x);
    pid_t running = spawn({QV_PROGRAM}, env, root_);
    ::Window window = program_window(x, running);
    ASSERT_NE(window, 0u);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        x.close(window);
        const pid_t starts[] = {spawn({QV_PROGRAM}, env, root_), spawn({QV_PROGRAM}, env, root_)};
        ASSERT_EQ(wait_exit(running), 0);
        // One ends with 0, quickly; the other runs with its window.
        int ended = -1;
        ASSERT_TRUE(qv::test::wait_until(
            [&] {
                for (int i = 0; i < 2; ++i)
                    if (::waitpid(starts[i], nullptr, WNOHANG) == starts[i]) ended = i;
                return ended >= 0;
            },
            100s))
            << "both starts still run";
        std::erase(running_, starts[ended]);
        running = starts[1 - ended];
        ASSERT_NE(window = program_window(x, running), 0u);
        EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), 0);
        EXPECT_EQ(x.viewable_window_of("Quorvanel PC Care", starts[ended]), 0u);
    }
    x.close(window);
    EXPECT_EQ(wait_exit(running), 0);
}

}  // namespace
