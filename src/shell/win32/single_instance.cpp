// Windows form of the single-instance guard: a named mutex tells whether an instance runs, and
// a hidden message window of a fixed class and title receives the hand-over as WM_COPYDATA.
#include "shell/single_instance.hpp"

#include <windows.h>

#include <shellapi.h>

#include "platform/text.hpp"
#include "shell/win32/single_instance_calls.hpp"

namespace qv::shell {

namespace {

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
    Sent send_copy_data(HWND window, const COPYDATASTRUCT& data, DWORD limit_ms) override {
        Sent sent;
        DWORD_PTR answer = 0;
        SetLastError(ERROR_SUCCESS);
        sent.delivered =
            SendMessageTimeoutW(window, WM_COPYDATA, 0,
                                reinterpret_cast<LPARAM>(const_cast<COPYDATASTRUCT*>(&data)),
                                SMTO_ABORTIFHUNG, limit_ms, &answer) != 0;
        if (sent.delivered) {
            sent.result = static_cast<LRESULT>(answer);
        } else {
            // Older systems report a time-out with no error code.
            sent.error = GetLastError();
            if (sent.error == ERROR_SUCCESS) sent.error = ERROR_TIMEOUT;
        }
        return sent;
    }
    bool allow_message(HWND window, UINT message) override {
        return ChangeWindowMessageFilterEx(window, message, MSGFLT_ALLOW, nullptr) != FALSE;
    }
    bool wait_for_mutex(HANDLE mutex, DWORD milliseconds) override {
        const DWORD waited = WaitForSingleObject(mutex, milliseconds);
        return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    void pause(DWORD milliseconds) override { Sleep(milliseconds); }
    ULONGLONG now_ms() override { return GetTickCount64(); }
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
            // Longer than any start sends: any process of the desktop may send it, so it is
            // answered like a message that is not ours and never split.
            if (data->cbData > max_handover_bytes) return 1;
            // Only the cbData bytes the system copied for us are ours to read; the text ends at
            // its NUL or there, whichever comes first.
            const std::string_view bytes(static_cast<const char*>(data->lpData),
                                         data->lpData == nullptr ? 0 : data->cbData);
            Handover h = decode_handover(bytes);
            auto* callback =
                reinterpret_cast<SecondInstanceCallback*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            // 0 tells a start that this copy is closing and did not take it over.
            if (callback == nullptr || !*callback) return 1;
            // The answer is this message's result: the system gives the start no way to take
            // it back.
            return (*callback)(std::move(h.args), std::move(h.cwd), [] { return true; }) ? 1 : 0;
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

// The running copy may take the foreground only if we, the foreground process the user just
// started, allow it first; its SetForegroundWindow is refused otherwise.
Contact hand_over(win32::SingleInstanceCalls& calls, HWND running, const COPYDATASTRUCT& data,
                  std::chrono::milliseconds limit) {
    const DWORD process = calls.window_process(running);
    if (process != 0) calls.allow_set_foreground_window(process);
    const auto sent = calls.send_copy_data(running, data, static_cast<DWORD>(limit.count()));
    if (sent.delivered) return sent.result != 0 ? Contact::answered : Contact::refused;
    switch (sent.error) {
        case ERROR_TIMEOUT:
            return Contact::not_answering;
        case ERROR_ACCESS_DENIED: {
            // Wine fails so a message still waiting when the window went, from the first message
            // of this start on: the window is gone then, or its handle names another process's
            // window. Its copy is ending.
            const DWORD now = calls.window_process(running);
            if (now == 0 || now != process) return Contact::refused;
            // A window of higher integrity that lets no WM_COPYDATA in (an older version of this
            // program run as administrator): the system keeps it there, and waiting for it to
            // end would only delay this start.
            return Contact::unreachable;
        }
        default:
            return Contact::refused;  // the window went while the message was on its way
    }
}

// A copy runs when the mutex exists, or when it exists but is not ours to open: a copy run as
// administrator gives callers of lower integrity no MUTEX_ALL_ACCESS to it.
bool another_copy_runs(const win32::SingleInstanceCalls::Mutex& made) {
    return made.error == ERROR_ALREADY_EXISTS || made.error == ERROR_ACCESS_DENIED;
}

// The mutex once it is ours. With a handle it is ours when released; a copy of higher integrity
// gave us none, so the mutex is asked for again until it is new.
bool take_mutex(win32::SingleInstanceCalls& calls, const std::wstring& mutex_name, HANDLE& mutex,
                std::chrono::milliseconds wait) {
    if (mutex != nullptr) return calls.wait_for_mutex(mutex, static_cast<DWORD>(wait.count()));
    calls.pause(static_cast<DWORD>(wait.count()));
    const auto made = calls.create_mutex(mutex_name);
    if (made.handle != nullptr && made.error != ERROR_ALREADY_EXISTS) {
        mutex = made.handle;
        return true;
    }
    if (made.handle != nullptr) CloseHandle(made.handle);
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

    std::string text;
    COPYDATASTRUCT data{};
    bool asked = false;
    SettleSteps steps;
    steps.take_lock = [&](std::chrono::milliseconds wait) {
        if (asked) return take_mutex(calls, mutex_name, state_->mutex, wait);
        asked = true;
        const auto made = calls.create_mutex(mutex_name);
        state_->mutex = made.handle;
        return !another_copy_runs(made);
    };
    steps.hand_over = [&](std::chrono::milliseconds limit) {
        HWND running = calls.find_window(class_name, title);
        if (running == nullptr) return Contact::missing;
        if (text.empty()) {
            text = encode_handover(current_dir(), command_line());
            data.dwData = SECOND_INSTANCE_MESSAGE_ID;
            data.cbData = static_cast<DWORD>(text.size());
            data.lpData = text.data();
        }
        return hand_over(calls, running, data, limit);
    };
    steps.now_ms = [&] { return static_cast<std::uint64_t>(calls.now_ms()); };
    // A start of its own keeps its mutex handle open until the process ends; no hand-overs come
    // to it.
    role_ = settle_role(steps);
    if (role_ != InstanceRole::first) return;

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
