// The single-instance guard between real processes under Windows' own mutex, window and
// WM_COPYDATA: a Win32 host program with a real window is started two and three times.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "process_test_support.hpp"
#include "shell/single_instance.hpp"

using namespace std::chrono_literals;
using qv::test::HostReport;
using qv::text::narrow;
using qv::text::widen;

namespace {

std::wstring quote(const std::string& arg) {
    return L"\"" + widen(arg) + L"\"";
}

class SingleInstanceProcesses : public testing::Test {
  protected:
    void SetUp() override {
        static int counter = 0;
        identifier_ = "com.quorvanel.test-" + std::to_string(GetCurrentProcessId()) + "-" +
                      std::to_string(++counter);
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        dir_ = narrow(tmp) + identifier_;
        // Wine hands out the same process ids run after run: clear what an earlier run left.
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(widen(dir_)), ec);
        CreateDirectoryW(widen(dir_).c_str(), nullptr);
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::string exe = narrow(self);
        host_ = exe.substr(0, exe.find_last_of("\\/") + 1) + QV_HOST;
    }

    void TearDown() override {
        for (HANDLE p : running_) {
            TerminateProcess(p, 9);
            WaitForSingleObject(p, 5000);
            CloseHandle(p);
        }
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(widen(dir_)), ec);
    }

    std::string report_path(const std::string& name) const { return dir_ + "\\" + name + ".txt"; }
    std::wstring class_name() const { return widen(identifier_ + "-sic"); }
    std::wstring title() const { return widen(identifier_ + "-siw"); }
    HWND handover_window() const { return FindWindowW(class_name().c_str(), title().c_str()); }
    HWND main_window(const std::string& name) const {
        return FindWindowW(L"qv-single-instance-host",
                           (L"host " + widen(report_path(name))).c_str());
    }

    HANDLE start(const std::string& name, const std::string& initial = "normal",
                 std::vector<std::string> extra = {}, const std::string& cwd = {}) {
        std::wstring cmd = quote(host_) + L" " + quote(identifier_) + L" " +
                           quote(report_path(name)) + L" " + quote(initial);
        for (const auto& a : extra) cmd += L" " + quote(a);
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        const std::wstring wcwd = widen(cwd);
        if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            cwd.empty() ? nullptr : wcwd.c_str(), &si, &pi)) {
            ADD_FAILURE() << "cannot start the host: " << GetLastError();
            return nullptr;
        }
        CloseHandle(pi.hThread);
        running_.push_back(pi.hProcess);
        return pi.hProcess;
    }

    int wait_exit(HANDLE p, std::chrono::milliseconds limit = 120s) {
        if (p == nullptr ||
            WaitForSingleObject(p, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(p, &code);
        std::erase(running_, p);
        CloseHandle(p);
        return static_cast<int>(code);
    }

    HostReport report(const std::string& name) const {
        HostReport r;
        qv::test::wait_until([&] { return qv::test::read_report(report_path(name), r); }, 120s);
        return r;
    }

    ::testing::AssertionResult reaches(const std::string& name, const qv::test::StateWanted& want) {
        return qv::test::report_reaches(report_path(name), want, [&] {
            if (HWND w = main_window(name)) SendMessageW(w, WM_APP, 0, 0);
        });
    }

    int close(const std::string& name, HANDLE p) {
        PostMessageW(main_window(name), WM_CLOSE, 0, 0);
        return wait_exit(p);
    }

    std::string identifier_, dir_, host_;
    std::vector<HANDLE> running_;
};

TEST_F(SingleInstanceProcesses, SecondStartBringsTheWindowBackAndEnds) {
    struct Case {
        const char* initial;
        qv::test::StateWanted before;
    };
    const Case cases[] = {
        {"normal", {{"visible", "1"}, {"iconified", "0"}, {"active", "0"}}},
        {"minimized", {{"iconified", "1"}, {"active", "0"}}},
        {"hidden", {{"visible", "0"}, {"active", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        HANDLE first = start("first", c.initial);
        auto before = c.before;
        before.emplace_back("ready", "1");
        ASSERT_TRUE(reaches("first", before));

        const std::string cwd = dir_;
        HANDLE second = start("second", "normal", {"x|y", "", "z"}, cwd);
        ASSERT_EQ(wait_exit(second), 0);
        // SendMessageW returned, so the callback has already run in the first.
        const HostReport handled = report("first");
        EXPECT_EQ(handled.get("count"), "1");
        EXPECT_EQ(handled.get("cwd"), cwd);
        const std::vector<std::string> args = {
            host_, identifier_, report_path("second"), "normal", "x", "y", "", "z"};
        EXPECT_EQ(handled.args, args);
        EXPECT_EQ(GetFileAttributesW(widen(report_path("second")).c_str()), INVALID_FILE_ATTRIBUTES)
            << "the second start opened a window";
        EXPECT_TRUE(reaches("first", {{"visible", "1"}, {"iconified", "0"}, {"active", "1"}}));

        ASSERT_EQ(close("first", first), 0);
        EXPECT_EQ(report("first").get("exited"), "1");
        EXPECT_EQ(handover_window(), nullptr);
        DeleteFileW(widen(report_path("first")).c_str());
    }
}

TEST_F(SingleInstanceProcesses, HandoverWindowTakesOnlyItsOwnMessage) {
    start("first", "hidden");
    ASSERT_TRUE(reaches("first", {{"ready", "1"}, {"visible", "0"}}));
    HWND w = handover_window();
    ASSERT_NE(w, nullptr);
    // The system adds WS_CLIPSIBLINGS to every top-level window on its own.
    const DWORD style =
        static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)) & ~DWORD{WS_CLIPSIBLINGS};
    EXPECT_EQ(style, DWORD{WS_POPUP | WS_VISIBLE});
    const DWORD ex = WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT;
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(w, GWL_EXSTYLE)) & ex, ex);

    auto send = [&](ULONG_PTR id, std::string bytes, DWORD size) {
        COPYDATASTRUCT data{id, size, bytes.data()};
        return SendMessageW(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    };
    const std::string text("C:\\x|prog\0", 10);
    EXPECT_EQ(send(7, text, 10), 1);
    EXPECT_EQ(report("first").get("count"), "0");
    EXPECT_EQ(report("first").get("visible"), "0");

    // Only cbData bytes are read, also when they hold no NUL; invalid UTF-8 is replaced.
    EXPECT_EQ(
        send(qv::shell::SECOND_INSTANCE_MESSAGE_ID, std::string("C:\\h\xff|a||b|unsent\0", 19), 10),
        1);
    const HostReport r = report("first");
    EXPECT_EQ(r.get("count"), "1");
    EXPECT_EQ(r.get("cwd"), "C:\\h\xEF\xBF\xBD");
    EXPECT_EQ(r.args, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(reaches("first", {{"visible", "1"}, {"active", "1"}}));
}

TEST_F(SingleInstanceProcesses, NoHandoverWindowRunsOnItsOwnAndAThirdReachesTheFirst) {
    start("first");
    ASSERT_TRUE(reaches("first", {{"ready", "1"}, {"role", "first"}}));
    HWND w = handover_window();
    ASSERT_NE(w, nullptr);
    // The first instance's window cannot be found for a moment.
    SetWindowTextW(w, L"elsewhere");
    HANDLE second = start("second");
    ASSERT_TRUE(reaches("second", {{"ready", "1"}, {"role", "own"}, {"visible", "1"}}));
    SetWindowTextW(w, title().c_str());

    ASSERT_EQ(wait_exit(start("third")), 0);
    EXPECT_EQ(report("first").get("count"), "1");
    EXPECT_EQ(report("second").get("count"), "0");
    // The instance on its own leaves the first one's window alone when it ends.
    ASSERT_EQ(close("second", second), 0);
    EXPECT_EQ(handover_window(), w);
}

TEST_F(SingleInstanceProcesses, MutexHeldWithoutWindowGivesAFullInstance) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, widen(identifier_ + "-sim").c_str());
    ASSERT_NE(mutex, nullptr);
    HANDLE p = start("first");
    EXPECT_TRUE(reaches("first", {{"ready", "1"}, {"role", "own"}, {"visible", "1"}}));
    EXPECT_EQ(handover_window(), nullptr);
    ASSERT_EQ(close("first", p), 0);
    ReleaseMutex(mutex);
    CloseHandle(mutex);

    // With the mutex gone the next start is the first instance.
    HANDLE next = start("next");
    EXPECT_TRUE(reaches("next", {{"ready", "1"}, {"role", "first"}}));
    EXPECT_NE(handover_window(), nullptr);
    EXPECT_EQ(close("next", next), 0);
}

// The running copy is closing when the start comes: its hand-over window answers 0, and the
// start waits for the copy to end and runs as the first, in place of ending with no window.
TEST_F(SingleInstanceProcesses, StartDuringACloseWaitsAndRunsAsTheFirst) {
    HANDLE first = start("first", "lingering");
    ASSERT_TRUE(reaches("first", {{"ready", "1"}, {"role", "first"}}));
    const HWND closing = main_window("first");
    ASSERT_NE(closing, nullptr);
    PostMessageW(closing, WM_CLOSE, 0, 0);
    ASSERT_TRUE(reaches("first", {{"visible", "0"}}));

    HANDLE second = start("second");
    // A refused start asks again and again: the count of refusals only passes through 1.
    ASSERT_TRUE(reaches("first", {{"refused_starts", "1"}}));
    EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the start ended without a window";
    EXPECT_EQ(GetFileAttributesW(widen(report_path("second")).c_str()), INVALID_FILE_ATTRIBUTES)
        << "ran beside the closing copy";

    PostMessageW(closing, WM_APP + 1, 0, 0);
    ASSERT_EQ(wait_exit(first), 0);
    ASSERT_TRUE(reaches("second", {{"ready", "1"}, {"role", "first"}, {"visible", "1"}}));
    ASSERT_EQ(wait_exit(start("third")), 0);
    EXPECT_EQ(report("second").get("count"), "1");
    EXPECT_EQ(close("second", second), 0);
}

// A start finds the window of a copy that is ending, and its first message waits there until
// the window goes: the copy was not out of reach but gone, and the start runs as the first.
TEST_F(SingleInstanceProcesses, StartWhoseFirstMessageOutlivesTheWindowRunsAsTheFirst) {
    HANDLE loop_ended =
        CreateEventW(nullptr, TRUE, FALSE, widen(identifier_ + "-loop-ended").c_str());
    ASSERT_NE(loop_ended, nullptr);
    HANDLE ending = start("ending", "ending");
    ASSERT_TRUE(reaches("ending", {{"ready", "1"}, {"role", "first"}}));
    PostMessageW(main_window("ending"), WM_APP + 1, 0, 0);
    ASSERT_EQ(WaitForSingleObject(loop_ended, 120'000), WAIT_OBJECT_0);
    CloseHandle(loop_ended);
    HANDLE next = start("next");
    ASSERT_EQ(wait_exit(ending), 0);
    ASSERT_EQ(report("ending").get("start_waited"), "1") << "the start came after the window";

    ASSERT_TRUE(reaches("next", {{"ready", "1"}, {"role", "first"}}));
    ASSERT_EQ(wait_exit(start("third")), 0);
    EXPECT_EQ(report("next").get("count"), "1");
    EXPECT_EQ(close("next", next), 0);
}

// Two and three starts while the running copy closes: each is refused, and once that copy has
// ended exactly one runs; the others hand over to it and end, quickly and not after the limit
// of the wait for a closing copy.
TEST_F(SingleInstanceProcesses, TwoAndThreeStartsDuringACloseEndWithOneCopy) {
    for (const int starts : {2, 3}) {
        SCOPED_TRACE(std::to_string(starts) + " starts");
        HANDLE closing_copy = start("closing", "lingering");
        ASSERT_TRUE(reaches("closing", {{"ready", "1"}, {"role", "first"}}));
        const HWND closing = main_window("closing");
        PostMessageW(closing, WM_CLOSE, 0, 0);
        ASSERT_TRUE(reaches("closing", {{"visible", "0"}}));

        std::vector<HANDLE> handles;
        for (int i = 0; i < starts; ++i) handles.push_back(start("start" + std::to_string(i)));
        // Each start refused at least once; the refusals themselves go on every so often.
        ASSERT_TRUE(reaches("closing", {{"refused_starts", std::to_string(starts)}}));
        PostMessageW(closing, WM_APP + 1, 0, 0);
        ASSERT_EQ(wait_exit(closing_copy), 0);

        // All but one end with 0.
        std::vector<HANDLE> left = handles;
        const bool settled = qv::test::wait_until(
            [&] {
                std::erase_if(left, [&](HANDLE h) {
                    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
                    DWORD code = 1;
                    GetExitCodeProcess(h, &code);
                    EXPECT_EQ(code, 0u);
                    return true;
                });
                return left.size() <= 1;
            },
            100s);  // a start left waiting would run on as a copy of its own, never end
        // What each start that runs on became tells a slow copy from a wrong role.
        std::string reports;
        for (int i = 0; i < starts; ++i) {
            const std::string name = "start" + std::to_string(i);
            if (std::ranges::find(left, handles[i]) == left.end()) continue;
            std::ifstream in(report_path(name));
            reports += name + ": " + std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
        }
        ASSERT_TRUE(settled) << left.size() << " copies running after the close:\n" << reports;
        ASSERT_EQ(left.size(), 1u);
        for (int i = 0; i < starts; ++i) {
            const std::string name = "start" + std::to_string(i);
            if (handles[i] != left[0]) {
                EXPECT_EQ(GetFileAttributesW(widen(report_path(name)).c_str()),
                          INVALID_FILE_ATTRIBUTES)
                    << name << " opened a window";
                continue;
            }
            EXPECT_TRUE(reaches(
                name,
                {{"role", "first"}, {"visible", "1"}, {"count", std::to_string(starts - 1)}}));
            EXPECT_EQ(close(name, handles[i]), 0);
            DeleteFileW(widen(report_path(name)).c_str());
        }
        for (HANDLE h : handles) {
            if (std::erase(running_, h) > 0) CloseHandle(h);
        }
        DeleteFileW(widen(report_path("closing")).c_str());
    }
}

// Any process of the desktop may send to the hand-over window: a message longer than a start
// can send is answered as one the copy does not act on, at once and unread; one at the limit acts.
TEST_F(SingleInstanceProcesses, OversizedHandOverIsAnsweredUnreadAndOneAtTheLimitActs) {
    start("first", "hidden");
    ASSERT_TRUE(reaches("first", {{"ready", "1"}, {"visible", "0"}}));
    const HWND w = handover_window();
    ASSERT_NE(w, nullptr);
    auto peak_kb = [&] {
        const std::string kb = report("first").get("peak_kb");
        return kb.empty() ? 0 : std::stoll(kb);
    };
    ASSERT_TRUE(reaches("first", {{"ready", "1"}}));
    const long long before = peak_kb();
    ASSERT_GT(before, 0);

    // One piece per "|": split, this text would cost the copy some 35 MB. (Wine carries no
    // message of 2 MiB or more between processes: it ends the receiver.)
    std::string bars(std::size_t{1} << 20, '|');
    COPYDATASTRUCT data{qv::shell::SECOND_INSTANCE_MESSAGE_ID, static_cast<DWORD>(bars.size()),
                        bars.data()};
    EXPECT_EQ(SendMessageW(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 1);
    ASSERT_TRUE(reaches("first", {{"visible", "0"}}));
    const HostReport refused = report("first");
    EXPECT_EQ(refused.get("count"), "0");
    // The system's own copy of the message is the most it costs.
    EXPECT_LT(peak_kb() - before, 16 * 1024) << "kB more at the peak";

    const std::string prefix = "C:\\|prog|";
    std::string longest = prefix;
    longest.append(qv::shell::max_handover_bytes - prefix.size() - 1, 'a');
    longest += '\0';
    data = {qv::shell::SECOND_INSTANCE_MESSAGE_ID, static_cast<DWORD>(longest.size()),
            longest.data()};
    EXPECT_EQ(SendMessageW(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 1);
    const HostReport taken = report("first");
    EXPECT_EQ(taken.get("count"), "1");
    ASSERT_EQ(taken.args.size(), 2u);
    EXPECT_EQ(taken.args[1].size(), qv::shell::max_handover_bytes - prefix.size() - 1);
}

// A copy that stops handling messages holds a start at most for the hand-over limit: the start
// then ends with an error of its own and never runs beside it.
TEST_F(SingleInstanceProcesses, StartBesideACopyThatStoppedHandlingMessagesEndsWithAnError) {
    start("hung");
    ASSERT_TRUE(reaches("hung", {{"ready", "1"}, {"role", "first"}}));
    PostMessageW(main_window("hung"), WM_APP + 2, 0, 0);
    const auto began = std::chrono::steady_clock::now();
    HANDLE next = start("next");
    EXPECT_EQ(wait_exit(next, 90s), 101);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    EXPECT_LT(took, qv::shell::handover_answer_limit + 30s);
    EXPECT_EQ(GetFileAttributesW(widen(report_path("next")).c_str()), INVALID_FILE_ATTRIBUTES)
        << "ran beside the copy";
    std::printf("start beside a hung copy ended after %lld ms\n",
                static_cast<long long>(took.count()));
}

}  // namespace
