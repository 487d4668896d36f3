// The single-instance guard over made-up Windows calls: the rules Wine does not enforce (the
// foreground grant, a mutex of higher integrity, User Interface Privilege Isolation) are checked
// by which calls the guard makes, with which arguments, in which order.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "shell/single_instance.hpp"
#include "shell/win32/single_instance_calls.hpp"

using qv::shell::InstanceRole;
using qv::shell::SingleInstance;
using qv::shell::win32::SingleInstanceCalls;

namespace {

const HWND kRunning = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x4242));
constexpr DWORD kRunningProcess = 4321;

std::string hex(const void* p) {
    return std::to_string(reinterpret_cast<INT_PTR>(p));
}

// Records every call; the mutex it hands out is a real one without a name, which the guard
// releases and closes as it would the named one.
class FakeCalls final : public SingleInstanceCalls {
  public:

    // The answers of successive create_mutex calls; the last one repeats.
    struct Answer {
        bool handle;
        DWORD error;
    };
    std::vector<Answer> mutex_answers{{true, ERROR_SUCCESS}};
    HWND running = kRunning;
    // The answers of successive find_window calls, the last one repeating; none: `running`.
    std::vector<HWND> windows;
    DWORD running_process = kRunningProcess;
    // The answers of successive window_process calls, the last one repeating (0: the window has
    // gone); none: `running_process`.
    std::vector<DWORD> processes;
    // The answers of successive hand-overs; the last one repeats. A time-out that `takes_limit`
    // lets the whole limit pass.
    std::vector<Sent> sends{{true, 1, ERROR_SUCCESS}};
    bool takes_limit = true;
    // The wait for the mutex that gets it (1: the first); 0: it never comes free.
    int mutex_free_on_wait = 1;
    std::vector<std::string> log;
    HWND filtered = nullptr;
    ULONGLONG clock = 0;

    Mutex create_mutex(const std::wstring& name) override {
        log.push_back("create_mutex " + qv::text::narrow(name));
        const Answer a = mutex_answers[std::min(created_++, mutex_answers.size() - 1)];
        Mutex m;
        if (a.handle) m.handle = CreateMutexW(nullptr, FALSE, nullptr);
        m.error = a.error;
        return m;
    }
    HWND find_window(const std::wstring& class_name, const std::wstring& title) override {
        log.push_back("find_window " + qv::text::narrow(class_name) + " " +
                      qv::text::narrow(title));
        if (windows.empty()) return running;
        return windows[std::min(found_++, windows.size() - 1)];
    }
    DWORD window_process(HWND window) override {
        log.push_back("window_process " + hex(window));
        if (processes.empty()) return running_process;
        return processes[std::min(asked_++, processes.size() - 1)];
    }
    bool allow_set_foreground_window(DWORD process) override {
        log.push_back("allow_set_foreground_window " + std::to_string(process));
        return true;
    }
    Sent send_copy_data(HWND window, const COPYDATASTRUCT& data, DWORD limit_ms) override {
        const std::string text(static_cast<const char*>(data.lpData), data.cbData);
        log.push_back("send_copy_data " + hex(window) + " " + std::to_string(data.dwData) +
                      (text.ends_with('\0') && text.find('|') != std::string::npos ? " text"
                                                                                    : " bad") +
                      " within " + std::to_string(limit_ms));
        const Sent sent = sends[std::min(sent_++, sends.size() - 1)];
        if (!sent.delivered && sent.error == ERROR_TIMEOUT && takes_limit) clock += limit_ms;
        return sent;
    }
    bool allow_message(HWND window, UINT message) override {
        log.push_back("allow_message " + std::to_string(message));
        filtered = window;
        return true;
    }
    bool wait_for_mutex(HANDLE mutex, DWORD milliseconds) override {
        log.push_back(std::string("wait_for_mutex ") + (mutex != nullptr ? "handle" : "none") +
                      " " + std::to_string(milliseconds));
        clock += milliseconds;
        return ++waited_ == mutex_free_on_wait;
    }
    void pause(DWORD milliseconds) override {
        log.push_back("pause " + std::to_string(milliseconds));
        clock += milliseconds;
    }
    ULONGLONG now_ms() override { return clock; }

  private:
    std::size_t created_ = 0, sent_ = 0, found_ = 0, asked_ = 0;
    int waited_ = 0;
};

class SingleInstanceCallsTest : public testing::Test {
  protected:
    void SetUp() override {
        static int counter = 0;
        id_ = "com.quorvanel.calls-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(++counter);
    }
    std::string name(const char* suffix) const { return id_ + suffix; }
    HWND own_handover_window() const {
        return FindWindowW(qv::text::widen(name("-sic")).c_str(),
                           qv::text::widen(name("-siw")).c_str());
    }
    std::vector<std::string> handed_over() const {
        return {"create_mutex " + name("-sim"),
                "find_window " + name("-sic") + " " + name("-siw"),
                "window_process " + hex(kRunning),
                "allow_set_foreground_window " + std::to_string(kRunningProcess),
                "send_copy_data " + hex(kRunning) + " 1542 text within 10000"};
    }
    // A later round: the hand-over again, within what is left of the wait.
    std::vector<std::string> again(const std::string& within) const {
        auto round = handed_over();
        round.erase(round.begin());
        round.back() = "send_copy_data " + hex(kRunning) + " 1542 text within " + within;
        return round;
    }
    static qv::shell::SecondInstanceCallback takes(bool answer) {
        return [answer](std::vector<std::string>, std::string, const qv::shell::HandoverAnswer&) {
            return answer;
        };
    }

    std::string id_;
    FakeCalls calls_;
};

// The foreground goes to the running copy's process, granted before the message that asks it
// to come forward; a window that has gone in between gets no grant.
TEST_F(SingleInstanceCallsTest, ForegroundIsGrantedToTheRunningCopyBeforeTheHandOver) {
    calls_.mutex_answers = {{true, ERROR_ALREADY_EXISTS}};
    {
        SingleInstance guard(id_, takes(true), calls_);
        EXPECT_EQ(guard.role(), InstanceRole::handed_over);
    }
    EXPECT_EQ(calls_.log, handed_over());

    calls_.log.clear();
    calls_.running_process = 0;
    SingleInstance guard(id_, takes(true), calls_);
    EXPECT_EQ(guard.role(), InstanceRole::handed_over);
    auto expected = handed_over();
    expected.erase(expected.begin() + 3);
    EXPECT_EQ(calls_.log, expected);
}

// A copy run as administrator denies us its mutex; that, too, means a copy runs.
TEST_F(SingleInstanceCallsTest, MutexAnswers) {
    struct Case {
        const char* what;
        FakeCalls::Answer answer;
        bool window_found;
        InstanceRole role;
        bool looked_for_window;
    };
    const Case cases[] = {
        {"created", {true, ERROR_SUCCESS}, true, InstanceRole::first, false},
        {"exists", {true, ERROR_ALREADY_EXISTS}, true, InstanceRole::handed_over, true},
        {"exists, no window", {true, ERROR_ALREADY_EXISTS}, false, InstanceRole::own_instance,
         true},
        {"denied", {false, ERROR_ACCESS_DENIED}, true, InstanceRole::handed_over, true},
        {"denied, no window", {false, ERROR_ACCESS_DENIED}, false, InstanceRole::own_instance,
         true},
        {"another failure", {false, ERROR_INVALID_HANDLE}, true, InstanceRole::first, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCalls calls;
        calls.mutex_answers = {c.answer};
        if (!c.window_found) {
            // The copy that holds the mutex never makes its window: a copy of its own, after
            // the wait for a copy that is still starting.
            calls.running = nullptr;
            calls.mutex_free_on_wait = 0;
        }
        SingleInstance guard(id_, takes(true), calls);
        EXPECT_EQ(guard.role(), c.role);
        if (!c.window_found) {
            EXPECT_GE(calls.clock,
                      static_cast<ULONGLONG>(qv::shell::handover_answer_limit.count()));
        }
        const bool looked = calls.log.size() > 1 && calls.log[1].starts_with("find_window");
        EXPECT_EQ(looked, c.looked_for_window);
        // Only a first copy has a hand-over window, and only it lets the message in.
        EXPECT_EQ(own_handover_window() != nullptr, c.role == InstanceRole::first);
        EXPECT_EQ(calls.filtered != nullptr, c.role == InstanceRole::first);
        guard.on_exit();
    }
}

// Starts of lower integrity reach an elevated copy only through the filter of its hand-over
// window, and only WM_COPYDATA is let through.
TEST_F(SingleInstanceCallsTest, HandoverWindowLetsInOnlyWmCopydata) {
    SingleInstance guard(id_, takes(true), calls_);
    ASSERT_EQ(guard.role(), InstanceRole::first);
    const HWND own = own_handover_window();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(calls_.filtered, own);
    EXPECT_EQ(calls_.log, (std::vector<std::string>{"create_mutex " + name("-sim"),
                                                    "allow_message " +
                                                        std::to_string(WM_COPYDATA)}));
}

// A copy that is closing answers 0: the start waits for it to end and begins again, until the
// mutex is its own or the copy running by then takes the start over. A message the system held
// back (an elevated copy that lets none in) is not waited for; one that waited for a window that
// went meanwhile is the closing copy's, met for the first time or not.
TEST_F(SingleInstanceCallsTest, RefusedHandOverBeginsAgainUntilTheMutexOrACopyTakesIt) {
    const SingleInstanceCalls::Sent refused{true, 0, ERROR_SUCCESS};
    const SingleInstanceCalls::Sent answered{true, 1, ERROR_SUCCESS};
    const SingleInstanceCalls::Sent denied{false, 0, ERROR_ACCESS_DENIED};
    const std::string filter = "allow_message " + std::to_string(WM_COPYDATA);
    const std::string asked = "window_process " + hex(kRunning);
    constexpr DWORD gone = 0, elevated = 7777;
    struct Case {
        const char* what;
        std::vector<SingleInstanceCalls::Sent> sends;
        // What window_process answers, call after call; none: the running copy's process.
        std::vector<DWORD> processes;
        int mutex_free_on_wait;
        InstanceRole role;
        std::vector<std::vector<std::string>> after_send;
    };
    const Case cases[] = {
        {"the copy ends", {refused}, {}, 1, InstanceRole::first,
         {{"wait_for_mutex handle 50", filter}}},
        {"the copy ends after a while", {refused}, {}, 2, InstanceRole::first,
         {{"wait_for_mutex handle 50"}, again("10000"), {"wait_for_mutex handle 50", filter}}},
        {"another start got the mutex and takes this one", {refused, answered}, {}, 0,
         InstanceRole::handed_over, {{"wait_for_mutex handle 50"}, again("10000")}},
        {"held back by the system", {denied}, {}, 1, InstanceRole::own_instance, {{asked}}},
        {"the window went on the way", {{false, 0, ERROR_INVALID_WINDOW_HANDLE}}, {}, 1,
         InstanceRole::first, {{"wait_for_mutex handle 50", filter}}},
        // Wine's answer for a message that waited for the window of a copy that is ending.
        {"the closing copy's window goes while the message waits", {refused, denied},
         {kRunningProcess, kRunningProcess, gone}, 2, InstanceRole::first,
         {{"wait_for_mutex handle 50"},
          again("10000"),
          {asked, "wait_for_mutex handle 50", filter}}},
        {"the ending copy's window, met for the first time, goes while the message waits",
         {denied}, {kRunningProcess, gone}, 1, InstanceRole::first,
         {{asked, "wait_for_mutex handle 50", filter}}},
        {"the window went and its handle now names another process's", {denied},
         {kRunningProcess, elevated}, 1, InstanceRole::first,
         {{asked, "wait_for_mutex handle 50", filter}}},
        // The handle of the closing copy's window now names an elevated copy's, which is there.
        {"the handle that refused now names a window the system holds back", {refused, denied},
         {kRunningProcess, elevated}, 0, InstanceRole::own_instance,
         {{"wait_for_mutex handle 50", "find_window " + name("-sic") + " " + name("-siw"), asked,
           "allow_set_foreground_window " + std::to_string(elevated),
           "send_copy_data " + hex(kRunning) + " 1542 text within 10000", asked}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCalls calls;
        calls.mutex_answers = {{true, ERROR_ALREADY_EXISTS}};
        calls.sends = c.sends;
        calls.processes = c.processes;
        calls.mutex_free_on_wait = c.mutex_free_on_wait;
        SingleInstance guard(id_, takes(true), calls);
        EXPECT_EQ(guard.role(), c.role);
        auto expected = handed_over();
        for (const auto& part : c.after_send)
            expected.insert(expected.end(), part.begin(), part.end());
        EXPECT_EQ(calls.log, expected);
        guard.on_exit();
    }

    // After the closing copy, the next window is one of higher integrity: not waited for.
    {
        const HWND next = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x4343));
        FakeCalls calls;
        calls.mutex_answers = {{true, ERROR_ALREADY_EXISTS}};
        calls.windows = {kRunning, next};
        calls.sends = {refused, {false, 0, ERROR_ACCESS_DENIED}};
        calls.mutex_free_on_wait = 0;
        SingleInstance guard(id_, takes(true), calls);
        EXPECT_EQ(guard.role(), InstanceRole::own_instance);
        ASSERT_GE(calls.log.size(), 2u);
        EXPECT_EQ(calls.log[calls.log.size() - 2],
                  "send_copy_data " + hex(next) + " 1542 text within 10000");
    }

    // A copy that never ends: the start gives up at the limit, and runs no copy beside it.
    {
        FakeCalls calls;
        calls.mutex_answers = {{true, ERROR_ALREADY_EXISTS}};
        calls.sends = {refused};
        calls.mutex_free_on_wait = 0;
        SingleInstance guard(id_, takes(true), calls);
        EXPECT_EQ(guard.role(), InstanceRole::not_answering);
        EXPECT_GE(calls.clock, 60'000u);
        EXPECT_LE(calls.clock, 61'000u);
        EXPECT_EQ(own_handover_window(), nullptr);
    }

    // Denied the elevated copy's mutex, the start asks for it again until it is new.
    calls_.mutex_answers = {{false, ERROR_ACCESS_DENIED},
                            {false, ERROR_ACCESS_DENIED},
                            {true, ERROR_SUCCESS}};
    calls_.sends = {refused};
    SingleInstance guard(id_, takes(true), calls_);
    EXPECT_EQ(guard.role(), InstanceRole::first);
    auto expected = handed_over();
    for (const auto& part : {std::vector<std::string>{"pause 50", "create_mutex " + name("-sim")},
                             again("10000"),
                             {"pause 50", "create_mutex " + name("-sim"), filter}})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(calls_.log, expected);
}

// A copy that does not answer (it stopped handling messages) holds the start at most for the
// limit; then the start ends with an error of its own, never as a copy beside it. The system may
// say at once that the copy is hung: the start asks again until the limit, in case it ends.
TEST_F(SingleInstanceCallsTest, HandOverNobodyAnswersEndsAtTheLimit) {
    const SingleInstanceCalls::Sent timed_out{false, 0, ERROR_TIMEOUT};
    struct Case {
        const char* what;
        bool takes_limit;
        int mutex_free_on_wait;
        InstanceRole role;
        ULONGLONG at_least, at_most;
    };
    const Case cases[] = {
        {"the limit passes", true, 0, InstanceRole::not_answering, 10'000, 10'100},
        {"hung, said at once", false, 0, InstanceRole::not_answering, 10'000, 10'100},
        {"hung, then it ends", false, 20, InstanceRole::first, 1'000, 1'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCalls calls;
        calls.mutex_answers = {{true, ERROR_ALREADY_EXISTS}};
        calls.sends = {timed_out};
        calls.takes_limit = c.takes_limit;
        calls.mutex_free_on_wait = c.mutex_free_on_wait;
        SingleInstance guard(id_, takes(true), calls);
        EXPECT_EQ(guard.role(), c.role);
        EXPECT_GE(calls.clock, c.at_least);
        EXPECT_LE(calls.clock, c.at_most);
        EXPECT_EQ(own_handover_window() != nullptr, c.role == InstanceRole::first);
        ASSERT_GE(calls.log.size(), 5u);
        EXPECT_EQ(calls.log[4], handed_over().back()) << "the first hand-over has the whole limit";
        guard.on_exit();
    }
}

// The hand-over window's answer: 1 when the copy took the start over, 0 when it is closing.
TEST_F(SingleInstanceCallsTest, HandoverWindowAnswersZeroWhileClosingAndLeavesOversizedUnread) {
    for (const bool takes_it : {true, false}) {
        SCOPED_TRACE(takes_it ? "running" : "closing");
        SingleInstance guard(id_, takes(takes_it), qv::shell::win32::system_single_instance_calls());
        ASSERT_EQ(guard.role(), InstanceRole::first);
        std::string text("C:\\|prog\0", 9);
        COPYDATASTRUCT data{qv::shell::SECOND_INSTANCE_MESSAGE_ID, 9, text.data()};
        const HWND own = own_handover_window();
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(SendMessageW(own, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)),
                  takes_it ? 1 : 0);
        // Another message id is answered as before, whatever the copy's state.
        data.dwData = 7;
        EXPECT_EQ(SendMessageW(own, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 1);
        guard.on_exit();
    }

    // Longer than a start sends: answered as a message that is not ours, and not read.
    int taken = 0;
    SingleInstance guard(
        id_,
        [&](std::vector<std::string> args, std::string, const qv::shell::HandoverAnswer&) {
            ++taken;
            return args.size() == 2;
        },
        qv::shell::win32::system_single_instance_calls());
    const HWND own = own_handover_window();
    ASSERT_NE(own, nullptr);
    for (const std::size_t size :
         {qv::shell::max_handover_bytes + 1, qv::shell::max_handover_bytes}) {
        SCOPED_TRACE(size);
        std::string text = "C:\\|prog|";
        text.append(size - text.size() - 1, 'a');
        text += '\0';
        COPYDATASTRUCT data{qv::shell::SECOND_INSTANCE_MESSAGE_ID, static_cast<DWORD>(size),
                            text.data()};
        EXPECT_EQ(SendMessageW(own, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 1);
        EXPECT_EQ(taken, size > qv::shell::max_handover_bytes ? 0 : 1);
    }
}

}  // namespace
