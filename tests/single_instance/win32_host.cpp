// A small Win32 program for the process tests: sets up the single-instance guard first, then
// opens a real window "main" and reports that window's state to a file after each hand-over.
// Usage: win32_host <identifier> <report file> [normal|minimized|hidden|lingering|ending] [more...]
// A lingering host, once asked to close, hides its window and takes no start over until the test
// lets it end (WM_APP + 1), as the program does while its web view closes. An ending host, once
// its message loop has ended, sets the event "<identifier>-loop-ended" and keeps its hand-over
// window until a start's message waits for it, as a copy that ends just as a start finds it.
// Any host stops handling messages for good on WM_APP + 2, as a hung program does.
#include <windows.h>

#include <psapi.h>
#include <shellapi.h>

#include <cstdio>
#include <set>
#include <string>

#include "app/setup.hpp"
#include "host_report.hpp"
#include "platform/text.hpp"
#include "shell/single_instance.hpp"

namespace {

using qv::shell::InstanceRole;
using Result = std::expected<void, std::string>;

// Each operation does one thing, so a missing step in the caller shows in the window's state.
class Win32MainWindow : public qv::shell::Window {
  public:
    explicit Win32MainWindow(HWND w) : hwnd_(w) {}
    Result show() override {
        ShowWindow(hwnd_, SW_SHOW);
        return {};
    }
    Result unminimize() override {
        if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
        return {};
    }
    Result set_focus() override {
        if (!SetForegroundWindow(hwnd_)) return std::unexpected("SetForegroundWindow failed");
        SetFocus(hwnd_);
        return {};
    }
    Result set_icon(const qv::shell::WindowIcon&) override { return {}; }

  private:
    HWND hwnd_;
};

class HostApp : public qv::shell::AppHandle {
  public:
    qv::shell::Window* get_window(std::string_view label) override {
        return label == "main" && main_ ? &*main_ : nullptr;
    }
    std::optional<qv::shell::WindowIcon> default_window_icon() const override {
        return std::nullopt;
    }

    std::optional<Win32MainWindow> main_;
    HWND hwnd = nullptr;
    std::string report_path;
    qv::test::HostReport report;

    void write_state() {
        if (hwnd != nullptr) {
            report.set("visible", qv::test::flag(IsWindowVisible(hwnd)));
            report.set("iconified", qv::test::flag(IsIconic(hwnd)));
            report.set("active", qv::test::flag(GetForegroundWindow() == hwnd));
        }
        // The most memory the host has held so far.
        PROCESS_MEMORY_COUNTERS memory{};
        memory.cb = sizeof memory;
        if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory))
            report.set("peak_kb", std::to_string(memory.PeakWorkingSetSize / 1024));
        qv::test::write_report(report_path, report);
    }
};

HostApp* g_app = nullptr;
bool lingering = false;
bool closing = false;
int refused = 0;
// A refused start asks again every so often: each start is told apart by its report file.
std::set<std::string> refused_starts;

LRESULT CALLBACK main_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_CLOSE && lingering) {
        closing = true;
        ShowWindow(hwnd, SW_HIDE);
        return 0;
    }
    if (msg == WM_APP + 1) {
        DestroyWindow(hwnd);
        return 0;
    }
    if (msg == WM_APP + 2) Sleep(INFINITE);
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    // The test asks for a fresh report through this message.
    if (msg == WM_APP && g_app != nullptr) {
        g_app->write_state();
        return 1;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

int main() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 3) return 2;
    const std::string identifier = qv::text::narrow(argv[1]);
    const std::string initial = argc > 3 ? qv::text::narrow(argv[3]) : "normal";
    lingering = initial == "lingering";

    HostApp app;
    g_app = &app;
    app.report_path = qv::text::narrow(argv[2]);
    LocalFree(argv);

    qv::shell::SingleInstance guard(
        identifier, [&app](std::vector<std::string> args, std::string cwd,
                           const qv::shell::HandoverAnswer& answer) {
            if (closing) {
                app.report.set("refused", std::to_string(++refused));
                if (args.size() > 2) refused_starts.insert(args[2]);
                app.report.set("refused_starts", std::to_string(refused_starts.size()));
                app.write_state();
                return false;
            }
            if (!answer()) return true;
            qv::app::on_second_instance_entry(app, args, cwd);
            qv::test::record_handover(app.report, std::move(args), std::move(cwd));
            app.write_state();
            return true;
        });
    if (guard.role() == InstanceRole::handed_over) return 0;
    if (guard.role() == InstanceRole::not_answering) {
        std::fprintf(stderr, "%s\n", qv::shell::not_answering_text.data());
        return 101;
    }

    qv::test::record_start(app.report, guard.role() == InstanceRole::first, GetCurrentProcessId());

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &main_proc;
    wc.hInstance = instance;
    wc.lpszClassName = L"qv-single-instance-host";
    RegisterClassExW(&wc);
    const std::wstring title = L"host " + qv::text::widen(app.report_path);
    app.hwnd = CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 10, 10, 200,
                               120, nullptr, nullptr, instance, nullptr);
    if (app.hwnd == nullptr) return 3;
    app.main_.emplace(app.hwnd);
    if (auto r = qv::app::setup_app(app); !r) return 101;

    ShowWindow(app.hwnd, initial == "minimized" ? SW_SHOWMINNOACTIVE
                         : initial == "hidden"  ? SW_HIDE
                                                : SW_SHOWNOACTIVATE);
    // Another window takes the foreground, so that focusing "main" is a visible change.
    HWND other =
        CreateWindowExW(0, wc.lpszClassName, L"host other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 300,
                        10, 100, 80, nullptr, nullptr, instance, nullptr);
    SetForegroundWindow(other);

    app.report.set("ready", "1");
    app.write_state();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (initial == "ending") {
        // No message is read any more: one sent now waits until the window goes. The test
        // starts the next copy once told so.
        if (HANDLE ended = OpenEventW(EVENT_MODIFY_STATE, FALSE,
                                      qv::text::widen(identifier + "-loop-ended").c_str())) {
            SetEvent(ended);
            CloseHandle(ended);
        }
        bool waited = false;
        for (const ULONGLONG until = GetTickCount64() + 100'000;
             !waited && GetTickCount64() < until; Sleep(1))
            waited = (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0;
        app.report.set("start_waited", qv::test::flag(waited));
    }
    guard.on_exit();
    app.report.set("exited", "1");
    qv::test::write_report(app.report_path, app.report);
    return 0;
}
