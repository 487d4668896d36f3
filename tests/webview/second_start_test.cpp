// The real program's second start under Wine, its web view played by the fake runtime with the
// switches of the test runtime: a slow start-up, a slow close, a page that stays open and a copy
// that stops handling messages. The copies meet through the real mutex and hand-over window.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../single_instance/process_test_support.hpp"
#include "program_run.hpp"
#include "shell/single_instance.hpp"

using namespace std::chrono_literals;
using qv::test::Finished;
using qv::test::ProgramRun;
using qv::test::windows_path;
using ::testing::HasSubstr;

namespace {

constexpr wchar_t main_class[] = L"com.quorvanel.desktop-main";

// The visible windows of the program's main class, of one process or of all.
std::vector<HWND> main_windows(std::optional<DWORD> process = std::nullopt) {
    return qv::test::visible_windows(main_class, process);
}

HWND handover_window() {
    return FindWindowW(L"com.quorvanel.desktop-sic", L"com.quorvanel.desktop-siw");
}

// The fake runtime's control window in a program's process.
HWND control_of(DWORD process) {
    for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, L"qv-fake-runtime-control", nullptr);
         w != nullptr; w = FindWindowExW(HWND_MESSAGE, w, L"qv-fake-runtime-control", nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == process) return w;
    }
    return nullptr;
}

class SecondStart : public qv::test::ProgramFolder {
  protected:
    // The program over the fake runtime, its page left open; `slow` sets switches of it.
    std::unique_ptr<ProgramRun> run(const std::wstring& name,
                                    const std::map<std::wstring, std::wstring>& slow = {}) {
        std::map<std::wstring, std::wstring> env{
            {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", windows_path(QV_FAKE_RUNTIME_FOLDER)},
            {L"QV_FAKE_WEBVIEW_REPORT", folder_.wstring()},
            {L"QV_FAKE_WEBVIEW_MODE", L"stay"}};
        env.insert(slow.begin(), slow.end());
        return std::make_unique<ProgramRun>(folder_, env, name);
    }

    // The program's window once it is on screen.
    static HWND window_of(const ProgramRun& program) {
        HWND found = nullptr;
        qv::test::wait_until(
            [&] {
                const auto windows = main_windows(program.id());
                found = windows.empty() ? nullptr : windows.front();
                return found != nullptr && control_of(program.id()) != nullptr;
            },
            180s);
        return found;
    }
};

// A double-click while the first copy still starts (its web view slow to come): the start is
// taken over and ends at once, and the one window, once made, comes forward.
TEST_F(SecondStart, AStartDuringASlowStartUpEndsAtOnceAndOneWindowRemains) {
    auto first = run(L"first", {{L"QV_FAKE_WEBVIEW_START_MS", L"8000"}});
    ASSERT_TRUE(qv::test::wait_until([] { return handover_window() != nullptr; }, 180s));
    std::this_thread::sleep_for(1500ms);  // the stimulus: the user's second double-click
    ASSERT_TRUE(main_windows().empty()) << "the first copy is no longer starting";
    auto second = run(L"second");
    const Finished end = second->wait(30s);
    EXPECT_EQ(end.exit_code, 0) << "the start waited: " << end.standard_error;
    const HWND window = window_of(*first);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(qv::test::wait_until([&] { return GetForegroundWindow() == window; }));
    EXPECT_EQ(main_windows().size(), 1u);
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(first->wait(120s).exit_code, 0);
}

// The user closes the window and starts the program twice while that copy closes (its web view
// slow to close): both starts are refused, and they end as one copy with one window, quickly.
TEST_F(SecondStart, TwoStartsDuringACloseEndAsOneCopyWithOneWindow) {
    auto closing = run(L"closing", {{L"QV_FAKE_WEBVIEW_CLOSE_MS", L"6000"}});
    const HWND window = window_of(*closing);
    ASSERT_NE(window, nullptr);
    PostMessageW(window, WM_CLOSE, 0, 0);
    std::unique_ptr<ProgramRun> starts[] = {run(L"start-a"), run(L"start-b")};
    EXPECT_EQ(closing->wait(120s).exit_code, 0);

    std::optional<int> ended;
    qv::test::wait_until(
        [&] {
            for (int i = 0; i < 2; ++i)
                if (!starts[i]->running()) ended = i;
            return ended.has_value();
        },
        100s);  // a start left waiting would run on as a copy of its own, never end
    ASSERT_TRUE(ended) << "two copies run after the close; they said:\n"
                       << qv::test::read_file(folder_ / L"start-a.txt") << "\n"
                       << qv::test::read_file(folder_ / L"start-b.txt");
    EXPECT_EQ(starts[*ended]->wait(1s).exit_code, 0);
    const ProgramRun& survivor = *starts[1 - *ended];
    const HWND own = window_of(survivor);
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(survivor.running());
    EXPECT_EQ(main_windows().size(), 1u);
    PostMessageW(own, WM_CLOSE, 0, 0);
    EXPECT_EQ(starts[1 - *ended]->wait(120s).exit_code, 0);
}

// Three double-clicks at once with no copy running: the later starts find the mutex of the one
// that is still making its hand-over window, and hand over to it once it is there.
TEST_F(SecondStart, ThreeStartsAtOnceEndAsOneCopyWithOneWindow) {
    std::unique_ptr<ProgramRun> starts[] = {run(L"start-a"), run(L"start-b"), run(L"start-c")};
    std::vector<int> ended;
    qv::test::wait_until(
        [&] {
            ended.clear();
            for (int i = 0; i < 3; ++i)
                if (!starts[i]->running()) ended.push_back(i);
            return ended.size() == 2;
        },
        100s);
    ASSERT_EQ(ended.size(), 2u) << "copies running: " << 3 - ended.size();
    int survivor = 3 - ended[0] - ended[1];
    for (int i : ended) {
        const Finished end = starts[i]->wait(1s);
        EXPECT_EQ(end.exit_code, 0) << end.standard_error;
    }
    const HWND own = window_of(*starts[survivor]);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(main_windows().size(), 1u);
    PostMessageW(own, WM_CLOSE, 0, 0);
    EXPECT_EQ(starts[survivor]->wait(120s).exit_code, 0);
}

// A copy that stopped handling messages holds a start at most for the hand-over limit; the start
// then says so and ends with an error, never as a second copy.
TEST_F(SecondStart, AStartBesideACopyThatStoppedHandlingMessagesEndsWithAnError) {
    auto hung = run(L"hung");
    ASSERT_NE(window_of(*hung), nullptr);
    PostMessageW(control_of(hung->id()), WM_APP + 3, 0, 0);
    const auto began = std::chrono::steady_clock::now();
    auto next = run(L"next");
    const Finished end = next->wait(90s);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(end.exit_code, 101);
    EXPECT_THAT(end.standard_error, HasSubstr(qv::shell::not_answering_text));
    EXPECT_LT(took, qv::shell::handover_answer_limit + 30s);
    EXPECT_EQ(main_windows().size(), 1u);
}

// The user starts the program again and closes the window that came forward a moment later:
// that close was made after the start was taken over, and ends the program. So does a close
// another program sends: it was never in the queue, and has no time of its own.
TEST_F(SecondStart, ACloseAfterASecondStartClosesTheWindow) {
    for (const bool sent : {false, true}) {
        SCOPED_TRACE(sent ? "sent" : "posted");
        auto first = run(L"first");
        const HWND window = window_of(*first);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(run(L"second")->wait(60s).exit_code, 0);
        std::this_thread::sleep_for(600ms);  // the stimulus: the user's pause before the click
        if (sent) {
            DWORD_PTR answer = 0;
            SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_NORMAL, 60000, &answer);
        } else {
            PostMessageW(window, WM_CLOSE, 0, 0);
        }
        EXPECT_EQ(first->wait(60s).exit_code, 0) << "the window stayed";
    }
}

// The web view cannot start, and the program says so in a box; a start made while the box is
// up is not taken over by the failing copy (it would end, and no window with it): it runs as
// its own copy once the failing one has ended.
TEST_F(SecondStart, AStartDuringAFailedStartUpRunsAsItsOwnCopy) {
    const std::filesystem::path log = folder_ / L"handovers.txt";
    auto failing = run(L"failing", {{L"QV_FAKE_WEBVIEW_ENVIRONMENT", L"fail"},
                                    {L"QV_HANDOVER_LOG", log.wstring()}});
    HWND box = nullptr;
    ASSERT_TRUE(qv::test::wait_until(
        [&] {
            const auto boxes = qv::test::visible_windows(L"#32770", failing->id());
            box = boxes.empty() ? nullptr : boxes.front();
            return box != nullptr;
        },
        180s))
        << "no box: " << failing->wait(1s).standard_error;
    auto next = run(L"next");
    // Refused while the box is up (or, taken over, ended).
    ASSERT_TRUE(qv::test::wait_until(
        [&] { return !next->running() || qv::test::read_file(log).starts_with("refused"); }));
    ASSERT_TRUE(next->running()) << "taken over by the failing copy: " << next->wait(1s).exit_code;
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(failing->wait(120s).exit_code, 101);
    const HWND own = window_of(*next);
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(next->running());
    EXPECT_EQ(main_windows().size(), 1u);
    PostMessageW(own, WM_CLOSE, 0, 0);
    EXPECT_EQ(next->wait(120s).exit_code, 0);
}

// A close the user made while the copy was busy, handled after a start taken over meanwhile:
// the window comes back in place of closing, so the start is not lost. A close made after that
// closes it.
TEST_F(SecondStart, ACloseMadeBeforeAStartWasTakenOverKeepsTheWindow) {
    auto first = run(L"first");
    const HWND window = window_of(*first);
    ASSERT_NE(window, nullptr);
    const HWND control = control_of(first->id());
    PostMessageW(control, WM_APP, 3000, 0);  // busy for 3 s, less than a hung copy's 5
    PostMessageW(window, WM_CLOSE, 0, 0);
    PostMessageW(control, WM_APP + 1, 1, 0);  // handled once the close has been
    DWORD_PTR answer = 0;
    std::string text("C:\\|prog\0", 9);
    COPYDATASTRUCT data{qv::shell::SECOND_INSTANCE_MESSAGE_ID, static_cast<DWORD>(text.size()),
                        text.data()};
    // Sent messages come before posted ones: the start is taken over before the close.
    ASSERT_NE(SendMessageTimeoutW(handover_window(), WM_COPYDATA, 0,
                                  reinterpret_cast<LPARAM>(&data), 0, 60000, &answer),
              0);
    EXPECT_EQ(answer, 1u);
    ASSERT_TRUE(
        qv::test::wait_until([&] { return std::filesystem::exists(folder_ / L"mark-1.txt"); }));
    EXPECT_TRUE(IsWindowVisible(window));
    if (!first->running()) {
        const Finished end = first->wait(1s);
        FAIL() << "the close crossing the start closed the window; the program ended with "
               << end.exit_code << ": " << end.standard_error;
    }

    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(first->wait(60s).exit_code, 0);
}

// Between the program's asking itself to end (the page's exit) and its window's close, a start
// is refused: taken over, it would be left without a window.
TEST_F(SecondStart, AStartAfterTheProgramAskedToEndIsRefused) {
    auto first = run(L"first");
    ASSERT_NE(window_of(*first), nullptr);
    PostMessageW(control_of(first->id()), WM_APP + 2, 0, 0);
    EXPECT_EQ(first->wait(60s).exit_code, 0);
    EXPECT_EQ(qv::test::read_file(folder_ / L"handover-after-exit.txt"), "0\n");
}

}  // namespace
