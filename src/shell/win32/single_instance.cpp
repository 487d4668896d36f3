// Windows form of the single-instance guard: a named mutex tells whether an instance runs, and
// a hidden message window of a fixed class and title receives the hand-over as WM_COPYDATA.
#include "shell/single_instance.hpp"

#include <windows.h>

#include <shellapi.h>

#include "platform/text.hpp"
#include "shell/win32/single_instance_calls.hpp"

namespace qv::shell {

namespace {

// How long a start whose hand-over was refused (the running copy is closing) waits for that
// copy to end; ending takes it seconds at most (its web view), on a busy machine more.
constexpr DWORD kClosingInstanceLimitMs = 60'000;

class SystemCalls final : public win32::SingleInstanceCalls {
  public:
    Mutex create_mutex(const std::wstring& name) override {
        Mutex made;
        made.handle = CreateMutexW(nullptr, TRUE, name.c_str());
        made.error = GetLastError();
        return made;
    }
    HWND find_window(const std::wstring& class_name, const std::wstring& title) override {
        return FindWindowW(class_name.c_str(), title.c_str());
    }
    DWORD window_process(HWND window) override {
        DWORD process = 0;
        return GetWindowThreadProcessId(window, &process) != 0 ? process : 0;
    }
    bool allow_set_foreground_window(DWORD process) override {
        return AllowSetForegroundWindow(process) != FALSE;
    }
    Sent send_copy_data(HWND window, const COPYDATASTRUCT& data) override {
        Sent sent;
        SetLastError(ERROR_SUCCESS);
        sent.result = SendMessageW(window, WM_COPYDATA, 0,
                                   reinterpret_cast<LPARAM>(const_cast<COPYDATASTRUCT*>(&data)));
        if (sent.result == 0) sent.error = GetLastError();
        return sent;
    }
    bool allow_message(HWND window, UINT message) override {
        return ChangeWindowMessageFilterEx(window, message, MSGFLT_ALLOW, nullptr) != FALSE;
    }
    bool wait_for_mutex(HANDLE mutex, DWORD milliseconds) override {
        const DWORD waited = WaitForSingleObject(mutex, milliseconds);
        return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
};

std::string current_dir() {
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n > buf.size()) {
        buf.resize(n);
        n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    }
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    // A name with an unpaired surrogate is not valid Unicode: sent as an empty one.
    const std::string utf8 = text::narrow(buf);
    return text::widen(utf8) == buf ? utf8 : std::string{};
}

std::vector<std::string> command_line() {
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return args;
    for (int i = 0; i < count; ++i) args.push_back(text::narrow(argv[i]));
    LocalFree(argv);
    return args;
}

LRESULT CALLBACK handover_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_CREATE: {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            return 0;
        }
        case WM_COPYDATA: {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            if (data == nullptr || data->dwData != SECOND_INSTANCE_MESSAGE_ID) return 1;
            // Only the cbData bytes the system copied for us are ours to read; the text ends at
            // its NUL or there, whichever comes first.
            const std::string_view bytes(static_cast<const char*>(data->lpData),
                                         data->lpData == nullptr ? 0 : data->cbData);
            Handover h = decode_handover(bytes);
            auto* callback =
                reinterpret_cast<SecondInstanceCallback*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            // 0 tells a start that this copy is closing and did not take it over.
            if (callback == nullptr || !*callback) return 1;
            return (*callback)(std::move(h.args), std::move(h.cwd)) ? 1 : 0;
        }
        case WM_DESTROY: {
            delete reinterpret_cast<SecondInstanceCallback*>(
                GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            return 0;
        }
        default:
            return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

enum class HandoverOutcome {
    answered,     // the running copy took the start over
    refused,      // it is closing, or went while the message was on its way
    unreachable,  // the system kept the message from it
};

// The running copy may take the foreground only if we, the foreground process the user just
// started, allow it first; its SetForegroundWindow is refused otherwise.
HandoverOutcome hand_over(win32::SingleInstanceCalls& calls, HWND running) {
    if (const DWORD process = calls.window_process(running); process != 0)
        calls.allow_set_foreground_window(process);
    std::string text = encode_handover(current_dir(), command_line());
    COPYDATASTRUCT data{};
    data.dwData = SECOND_INSTANCE_MESSAGE_ID;
    data.cbData = static_cast<DWORD>(text.size());
    data.lpData = text.data();
    // Returns once the running copy's window procedure has handled it.
    const auto sent = calls.send_copy_data(running, data);
    if (sent.result != 0) return HandoverOutcome::answered;
    // A window of higher integrity that lets no WM_COPYDATA in (an older version of this
    // program run as administrator): waiting for it to end would only delay this start.
    return sent.error == ERROR_ACCESS_DENIED ? HandoverOutcome::unreachable
                                             : HandoverOutcome::refused;
}

// A copy runs when the mutex exists, or when it exists but is not ours to open: a copy run as
// administrator gives callers of lower integrity no MUTEX_ALL_ACCESS to it.
bool another_copy_runs(const win32::SingleInstanceCalls::Mutex& made) {
    return made.error == ERROR_ALREADY_EXISTS || made.error == ERROR_ACCESS_DENIED;
}

// Waits for the closing copy to end. With a handle the mutex is ours once it is released; a
// copy of higher integrity gave us none, so the mutex is asked for again until it is new.
bool wait_for_closing_copy(win32::SingleInstanceCalls& calls, const std::wstring& mutex_name,
                           HANDLE& mutex) {
    if (mutex != nullptr) return calls.wait_for_mutex(mutex, kClosingInstanceLimitMs);
    const ULONGLONG end = GetTickCount64() + kClosingInstanceLimitMs;
    while (GetTickCount64() < end) {
        Sleep(50);
        const auto made = calls.create_mutex(mutex_name);
        if (made.handle != nullptr && made.error != ERROR_ALREADY_EXISTS) {
            mutex = made.handle;
            return true;
        }
        if (made.handle != nullptr) CloseHandle(made.handle);
    }
    return false;
}

}  // namespace

struct SingleInstance::State {
    HANDLE mutex = nullptr;
    HWND window = nullptr;
    std::wstring class_name;
};

SingleInstance::SingleInstance(std::string_view identifier, SecondInstanceCallback on_second)
    : SingleInstance(identifier, std::move(on_second), win32::system_single_instance_calls()) {}

SingleInstance::SingleInstance(std::string_view identifier, SecondInstanceCallback on_second,
                               win32::SingleInstanceCalls& calls)
    : state_(std::make_unique<State>()) {
    const std::string id(identifier);
    const std::wstring mutex_name = text::widen(id + "-sim");
    const std::wstring class_name = text::widen(id + "-sic");
    const std::wstring title = text::widen(id + "-siw");

    const auto made = calls.create_mutex(mutex_name);
    state_->mutex = made.handle;
    if (another_copy_runs(made)) {
        HWND running = calls.find_window(class_name, title);
        if (running == nullptr) {
            // The mutex handle stays open until the process ends; no hand-overs come here.
            role_ = InstanceRole::own_instance;
            return;
        }
        switch (hand_over(calls, running)) {
            case HandoverOutcome::answered:
                role_ = InstanceRole::handed_over;
                return;
            case HandoverOutcome::unreachable:
                role_ = InstanceRole::own_instance;
                return;
            case HandoverOutcome::refused:
                // Ending now would lose the start: no window would come.
                if (!wait_for_closing_copy(calls, mutex_name, state_->mutex)) {
                    role_ = InstanceRole::own_instance;
                    return;
                }
                break;
        }
    }

    role_ = InstanceRole::first;
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &handover_window_proc;
    wc.hInstance = module;
    wc.lpszClassName = class_name.c_str();
    if (RegisterClassExW(&wc) != 0) state_->class_name = class_name;

    auto* callback = new SecondInstanceCallback(std::move(on_second));
    state_->window = CreateWindowExW(
        WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT, class_name.c_str(),
        title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, module, callback);
    if (state_->window == nullptr) {
        // WM_CREATE never stored it, so no WM_DESTROY will free it.
        delete callback;
        return;
    }
    SetWindowLongPtrW(state_->window, GWL_STYLE, WS_POPUP | WS_VISIBLE);
    // A start of lower integrity than ours (we run as administrator) reaches us only through
    // this exception to User Interface Privilege Isolation; the procedure checks the message.
    calls.allow_message(state_->window, WM_COPYDATA);
}

SingleInstance::~SingleInstance() {
    on_exit();
}

void SingleInstance::on_exit() {
    if (!state_) return;
    if (state_->mutex != nullptr) {
        ReleaseMutex(state_->mutex);
        CloseHandle(state_->mutex);
    }
    if (state_->window != nullptr) DestroyWindow(state_->window);
    if (!state_->class_name.empty())
        UnregisterClassW(state_->class_name.c_str(), GetModuleHandleW(nullptr));
    state_.reset();
}

namespace win32 {

SingleInstanceCalls& system_single_instance_calls() {
    static SystemCalls calls;
    return calls;
}

}  // namespace win32

}  // namespace qv::shell
