// Windows form of the single-instance guard: a named mutex tells whether an instance runs, and
// a hidden message window of a fixed class and title receives the hand-over as WM_COPYDATA.
#include "shell/single_instance.hpp"

#include <windows.h>

#include <shellapi.h>

#include "platform/text.hpp"

namespace qv::shell {

namespace {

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
            if (callback != nullptr && *callback) (*callback)(std::move(h.args), std::move(h.cwd));
            return 1;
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

}  // namespace

struct SingleInstance::State {
    HANDLE mutex = nullptr;
    HWND window = nullptr;
    std::wstring class_name;
};

SingleInstance::SingleInstance(std::string_view identifier, SecondInstanceCallback on_second)
    : state_(std::make_unique<State>()) {
    const std::string id(identifier);
    const std::wstring mutex_name = text::widen(id + "-sim");
    const std::wstring class_name = text::widen(id + "-sic");
    const std::wstring title = text::widen(id + "-siw");

    state_->mutex = CreateMutexW(nullptr, TRUE, mutex_name.c_str());
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        if (HWND running = FindWindowW(class_name.c_str(), title.c_str()); running != nullptr) {
            std::string text = encode_handover(current_dir(), command_line());
            COPYDATASTRUCT data{};
            data.dwData = SECOND_INSTANCE_MESSAGE_ID;
            data.cbData = static_cast<DWORD>(text.size());
            data.lpData = text.data();
            // Returns once the running instance's window procedure has handled it.
            SendMessageW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
            role_ = InstanceRole::handed_over;
            return;
        }
        // The mutex handle stays open until the process ends; no hand-overs come here.
        role_ = InstanceRole::own_instance;
        return;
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

}  // namespace qv::shell
