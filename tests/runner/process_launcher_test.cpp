#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#endif

#include "care/runner.hpp"
#include "fake_tool_folder.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/text.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using qv::care::RunResult;
using qv::fake_tool::FakeAnswer;
using qv::fake_tool::FakeToolFolder;
using qv::platform::SystemProcessLauncher;

#ifdef _WIN32
constexpr char path_separator = ';';
#else
constexpr char path_separator = ':';
#endif

// Sets PATH for one test and puts the old value back.
class ScopedPath {
  public:
    explicit ScopedPath(const std::string& value) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        set(value);
    }
    ~ScopedPath() { set(old_); }

  private:
    static void set(const std::string& value) {
#ifdef _WIN32
        SetEnvironmentVariableW(L"PATH", qv::text::widen(value).c_str());
        _putenv_s("PATH", value.c_str());
#else
        ::setenv("PATH", value.c_str(), 1);
#endif
    }
    std::string old_;
};

fs::path own_folder() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return fs::path(buffer).parent_path();
#else
    return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

std::string run_text(SystemProcessLauncher& launcher, std::string_view program,
                     const std::vector<std::string>& args = {}) {
    auto result = qv::care::run_hidden_command(launcher, program, args);
    return result ? *result : "error: " + result.error();
}

TEST(ProcessLauncher, ReadsBothLargeStreamsTogether) {
    FakeToolFolder tools;
    tools.add("tool", FakeAnswer{.standard_output = "0123456789abcdef",
                                 .standard_error = "fedcba9876543210",
                                 .exit_code = 7,
                                 .repeat = 65536});
    auto launcher = tools.launcher();
    const auto output = launcher.run("tool", {});
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit_code, 7u);
    ASSERT_EQ(output->standard_output.size(), 1u << 20);
    ASSERT_EQ(output->standard_error.size(), 1u << 20);
    EXPECT_EQ(output->standard_output.substr((1u << 20) - 16), "0123456789abcdef");
    EXPECT_EQ(output->standard_error.substr(0, 16), "fedcba9876543210");
}

// Half the runs are held open until every other run has finished: a run whose pipe end was
// inherited by a held program would not see the end of its output until that program ends.
TEST(ProcessLauncher, ConcurrentRunsGetTheirOwnOutputAndInheritNoPipes) {
    constexpr int runs = 50;
    FakeToolFolder tools;
    tools.add("fake_tool");
    const auto gate = tools.path() / "gate";
    auto launcher = tools.launcher();

    // The runs start together once all are launched. Not std::latch: this toolchain's library
    // (GCC 12, no futex on Windows) can lose its wake-up, which left a run waiting for ever.
    std::mutex gate_lock;
    std::condition_variable opened;
    bool open = false;
    const auto open_gate = [&] {
        std::lock_guard lock(gate_lock);
        open = true;
        opened.notify_all();
    };
    std::vector<std::future<RunResult>> results;
    try {
        for (int i = 0; i < runs; ++i) {
            const bool held = i % 2 == 1;
            std::vector<std::string> args = {"--stdout", "run " + std::to_string(i), "--stderr",
                                             "noise"};
            if (held) args.insert(args.end(), {"--wait-for", gate.string()});
            results.push_back(std::async(std::launch::async, [&, args] {
                {
                    std::unique_lock lock(gate_lock);
                    opened.wait(lock, [&] { return open; });
                }
                return qv::care::run_hidden_command(launcher, "fake_tool", args);
            }));
        }
    } catch (...) {
        // A thread that could not be made fails the test; the launched ones must still end.
        open_gate();
        std::ofstream(gate).put('1');
        throw;
    }
    open_gate();
    // A generous guard so a fault fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int i = 0; i < runs; i += 2) {
        EXPECT_TRUE(results[i].wait_until(deadline) == std::future_status::ready)
            << "run " << i << " hung";
    }
    std::ofstream(gate).put('1');
    for (int i = 0; i < runs; ++i) {
        const RunResult got = results[i].get();
        EXPECT_EQ(got ? *got : "failed: " + got.error(), "run " + std::to_string(i));
    }
}

TEST(ProcessLauncher, FindsProgramsOnPathButNeverInTheCurrentDirectory) {
    FakeToolFolder on_path, here;
    on_path.add("qv-path-probe", FakeAnswer{.standard_output = "from path"});
    here.add("qv-cwd-probe", FakeAnswer{.standard_output = "from current directory"});
    const auto old_cwd = fs::current_path();
    fs::current_path(here.path());
    {
        // Empty and relative entries both stand for the current directory in other searches.
        ScopedPath path(std::string(1, path_separator) + "." + path_separator +
                        on_path.path().string() + path_separator);
        SystemProcessLauncher launcher;
        EXPECT_EQ(run_text(launcher, "qv-path-probe"), "from path");
        EXPECT_EQ(run_text(launcher, "qv-cwd-probe"),
                  "error: Failed to run qv-cwd-probe: program not found");
    }
    fs::current_path(old_cwd);
}

TEST(ProcessLauncher, SearchesItsOwnFolderBeforePath) {
    FakeToolFolder on_path, beside;
    on_path.add("qv-own-probe", FakeAnswer{.standard_output = "from path"});
    const auto placed =
        beside.add("qv-own-probe", FakeAnswer{.standard_output = "from own folder"});
    // Placed beside the test program for this test only.
    const auto copy = own_folder() / placed.filename();
    auto fixture = copy;
    fixture.replace_extension(".fixture");
    fs::copy_file(placed, copy, fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(placed).replace_extension(".fixture"), fixture,
                  fs::copy_options::overwrite_existing);
    {
        ScopedPath path(on_path.path().string());
        SystemProcessLauncher launcher;
        EXPECT_EQ(run_text(launcher, "qv-own-probe"), "from own folder");
    }
    fs::remove(copy);
    fs::remove(fixture);
}

#ifdef _WIN32
TEST(ProcessLauncher, SearchesTheSystemFolderBeforePath) {
    FakeToolFolder on_path;
    on_path.add("hostname", FakeAnswer{.standard_output = "fake hostname"});
    ScopedPath path(on_path.path().string());
    SystemProcessLauncher launcher;
    const auto found = launcher.resolve("hostname");
    ASSERT_TRUE(found);
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    EXPECT_EQ(found->parent_path(), fs::path(system));
    EXPECT_NE(run_text(launcher, "hostname"), "fake hostname");
}
#endif

TEST(ProcessLauncher, ReportsTheSystemsReasonWhenAProgramWillNotStart) {
    FakeToolFolder tools;
#ifdef _WIN32
    const auto bad = tools.path() / "qv-bad.exe";
#else
    const auto bad = tools.path() / "qv-bad";
#endif
    std::ofstream(bad, std::ios::binary) << "this is not a program\n";
    fs::permissions(bad, fs::perms::owner_all);
    auto launcher = tools.launcher();
    const auto result = qv::care::run_hidden_command(launcher, "qv-bad", {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::regex_match(
        result.error(), std::regex(R"(Failed to run qv-bad: [^\r\n]*\S \(os error [1-9][0-9]*\))")))
        << result.error();
}

#ifndef _WIN32
// A descriptor handed on reaches the program at its own number; another, close-on-exec like
// every descriptor of this process, does not.
TEST(ProcessLauncher, HandsOnOnlyTheDescriptorsItIsGiven) {
    int handed[2], kept[2];
    ASSERT_EQ(::pipe2(handed, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
    qv::platform::SystemProcessLauncher launcher;
    const std::vector<int> on{handed[0]};
    auto ran = launcher.run("sh", {"-c", "ls /proc/$$/fd"}, on);
    ASSERT_TRUE(ran) << ran.error();
    std::vector<std::string> open;
    std::istringstream lines(ran->standard_output);
    for (std::string line; std::getline(lines, line);) open.push_back(line);
    EXPECT_NE(std::ranges::find(open, std::to_string(handed[0])), open.end())
        << ran->standard_output;
    for (const int fd : {handed[1], kept[0], kept[1]})
        EXPECT_EQ(std::ranges::find(open, std::to_string(fd)), open.end()) << fd;
    // Still close-on-exec here: a program started meanwhile without it does not get it.
    EXPECT_NE(::fcntl(handed[0], F_GETFD) & FD_CLOEXEC, 0);
    for (const int fd : {handed[0], handed[1], kept[0], kept[1]}) ::close(fd);
}
#endif

}  // namespace
