// The desktop shell on Windows: the event loop, the window with its WebView2 web view, the
// app's own origin served from the built-in assets, and the script bridge.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.hpp"
#include "shell/application.hpp"
#include "shell/asset_serving.hpp"
#include "shell/builtin_operations.hpp"
#include "shell/single_instance.hpp"
#include "shell/update/platform.hpp"
#include "shell/win32/close_request.hpp"
#include "shell/win32/com_handler.hpp"
#include "shell/win32/dpi.hpp"
#include "shell/win32/webview2.hpp"
#include "shell/win32/webview_bridge.hpp"
#include "shell/win32/webview_runtime.hpp"

namespace qv::shell {
namespace {

using namespace webview2;
using win32::ComPtr;
using win32::make_handler;

// Private message that the reply queue posts to this window to wake its thread; handle() answers
// it with deliver_replies(). Being at WM_APP + 1, it cannot collide with a system message.
constexpr UINT replies_waiting = WM_APP + 1;
// Configured sizes are in units of this DPI (96), so a size is multiplied by the real DPI over 96
// to get pixels.
constexpr UINT logical_dpi = USER_DEFAULT_SCREEN_DPI;

using EnvironmentDone = ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
using ControllerDone = ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;

// Frees a text the runtime allocated for us.
std::string take_text(LPWSTR text) {
    // A null text gives an empty string and nothing is freed.
    if (text == nullptr) return {};
    std::string narrow = text::narrow(text);
    CoTaskMemFree(text);
    return narrow;
}

// The first call asks only for the length, terminator included; the second fills the buffer and
// returns the length without it. For a value "abc": size 4, then 3, and the resize drops the
// trailing null. A missing variable gives nullopt.
std::optional<std::wstring> environment_variable(std::wstring_view name) {
    const std::wstring key(name);
    DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    size = GetEnvironmentVariableW(key.c_str(), value.data(), size);
    value.resize(size);
    return value;
}

// Reads only REG_SZ values, from the 32-bit view of the hive. A missing key or value, another
// type, or a size under one wide character gives nullopt.
std::optional<std::wstring> registry_string(win32::RegistryRoot root, std::wstring_view key,
                                            std::wstring_view name) {
    HKEY hive = root == win32::RegistryRoot::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    const std::wstring subkey(key), value_name(name);
    DWORD bytes = 0;
    const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY;
    if (RegGetValueW(hive, subkey.c_str(), value_name.c_str(), flags, nullptr, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        bytes < sizeof(wchar_t))
        return std::nullopt;
    // bytes counts the terminator. A 6-byte value "ab" makes a 3-character buffer, which is
    // trimmed to 2 below.
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(hive, subkey.c_str(), value_name.c_str(), flags, nullptr, value.data(),
                     &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    // Cuts at the first null, dropping the stored terminator and anything after an embedded null.
    value.resize(wcsnlen(value.c_str(), value.size()));
    return value;
}

// True only for something that exists and is not a directory. An unreadable path counts as absent.
bool file_exists(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The user sees the problem even though a windowed program has no console.
void tell_user(const std::string& title, std::string_view message) {
    MessageBoxW(nullptr, text::widen(message).c_str(), text::widen(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// What a completion handler hands back. Shared with the handler, which the runtime may still
// call after the waiting has been given up.
template <class T>
struct Completion {
    // Set last by the handler, after result and object, and read by pump_until() as its stop
    // condition.
    bool done = false;
    // Stays E_FAIL unless the handler or a failing synchronous start writes a code.
    HRESULT result = E_FAIL;
    ComPtr<T> object;
};

// Runs the loop until done is set by a handler. False when the loop was asked to end first;
// the quit message is posted again for the outer loop.
bool pump_until(const bool& done) {
    // A nested message loop. Windows keep getting their messages while an asynchronous web view
    // call completes.
    MSG msg;
    while (!done) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        // GetMessageW has taken WM_QUIT off the queue. Posting it again with the same code lets
        // run()'s loop end as well.
        if (got == 0) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return false;
        }
        // -1 is a GetMessageW error. It returns false with no quit message reposted.
        if (got == -1) return false;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

int scaled(double logical, UINT dpi) {
    // Logical size times DPI over 96, rounded to the nearest pixel. For example, 800 at 144 DPI
    // gives 1200, and 801 at 120 DPI gives 1001.25, which rounds to 1001.
    return static_cast<int>(std::lround(logical * dpi / logical_dpi));
}

class Win32ShellApp;

// One top-level window and its web view. The static window_proc finds the object through
// GWLP_USERDATA and passes messages to handle(). create() makes the window and then
// attach_web_view(), and WM_DESTROY runs closed(), which tells the app.
class Win32ShellWindow final : public Window {
  public:
    Win32ShellWindow(Win32ShellApp& app, const config::WindowConfig& config)
        : app_(app), config_(config) {}
    ~Win32ShellWindow() override;

    std::expected<void, std::string> show() override;
    std::expected<void, std::string> unminimize() override;
    std::expected<void, std::string> set_focus() override;
    std::expected<void, std::string> set_icon(const WindowIcon& icon) override;

    std::expected<void, std::string> create(const wchar_t* window_class);
    const std::string& label() const { return config_.label; }
    // False once closing has started, so get_window() no longer returns a window that is on its
    // way out.
    bool open() const { return hwnd_ != nullptr && webview_ && !closing_; }
    // From any thread: closes the window as the user would.
    void post_close() const {
        // PostMessageW only queues the message. The close then runs on the window's thread through
        // handle(), including the hold-back check.
        if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

  private:
    LRESULT handle(UINT msg, WPARAM wparam, LPARAM lparam);
    std::expected<void, std::string> attach_web_view();
    std::expected<void, std::string> alive() const;
    void fit_web_view();
    void deliver_replies();
    void closed();
    DWORD style() const;

    HRESULT on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args);
    HRESULT on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
    HRESULT on_message(ICoreWebView2WebMessageReceivedEventArgs* args);

    Win32ShellApp& app_;
    config::WindowConfig config_;
    HWND hwnd_ = nullptr;
    bool closing_ = false;  // from the close request on: no start is taken over any more
    HICON icon_ = nullptr;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> webview_;
    // The document counter shared with reply sinks. Reset in closed(), so replies still pending
    // for this window are dropped.
    std::shared_ptr<win32::PageState> page_ = std::make_shared<win32::PageState>();
    // Made in create() once hwnd_ exists, since the queue posts replies_waiting to that handle.
    std::shared_ptr<win32::ReplyQueue> replies_;
};

// Serves both as the Application the caller runs and as the AppHandle given to facilities and the
// setup hook. build() prepares everything up to the window class; run() creates the environment
// and windows and pumps messages until the last window closes or a failure posts quit.
class Win32ShellApp final : public Application, public AppHandle {
  public:
    Win32ShellApp(Builder builder, config::AppContext context, ShellOptions options)
        : facilities_(std::move(builder.facilities)),
          setup_hook_(std::move(builder.setup_hook)),
          commands_(std::move(builder.command_handler)),
          context_(std::move(context)),
          options_(std::move(options)) {}
    ~Win32ShellApp() override;

    std::expected<SetupOutcome, std::string> build();
    std::expected<int, std::string> run() override;

    Window* get_window(std::string_view label) override;
    std::optional<WindowIcon> default_window_icon() const override;

    ScriptBridge& bridge() { return *bridge_; }
    ICoreWebView2Environment* environment() const { return environment_.get(); }
    const config::AssetStore& assets() const { return context_.assets; }
    const win32::DpiCalls& dpi() const { return dpi_; }
    void window_closed();
    // The restart and exit operations end the program the way closing its windows does, so the
    // page's storage is written and the facilities are told; callable from any thread.
    void request_exit(int code) override {
        // The code is stored before the flag is raised. window_closed() posts it as the quit code
        // when the last window goes.
        requested_exit_code_ = code;
        exit_requested_ = true;
        for (const auto& window : windows_) window->post_close();
    }
    void fail(std::string message);
    // Refused once the program ends (an exit it asked for, a failure, its window closed): the
    // start then runs as the first. While the window is still being made the start is taken
    // over, and the window comes forward once it is there.
    bool accepts_handover() override {
        // With no main window after start-up, nothing can come forward, so the start is refused.
        if (exit_requested_ || ending_) return false;
        if (starting_)
            forward_when_made_ = true;
        else if (get_window("main") == nullptr)
            return false;
        // Records when this start was acknowledged, so that a close click queued before then is
        // held back.
        crossing_close_.acknowledged(GetTickCount());
        return true;
    }
    // The close request being handled is the user's, made before a start was taken over; not
    // one the program made itself. Its time is that of the input that caused it; a close sent
    // from another thread or process was never taken from the queue, so the time of the last
    // message that was is not its own, and it has none.
    bool holds_back_close() {
        if (exit_requested_) return false;
        return crossing_close_.holds_back(
            win32::close_request_time(InSendMessageEx(nullptr), GetMessageTime()));
    }

  private:
    // Start-up has failed: no start is taken over from here on (the box below lets hand-overs
    // in), so one made meanwhile runs as the first once this copy has ended.
    void tell_user_of_failure(std::string_view message) {
        // Set before the box is shown, because the box runs its own message loop in which
        // hand-over requests may arrive.
        ending_ = true;
        tell_user(context_.package.name, message);
    }
    std::expected<void, std::string> start_runtime();
    std::expected<void, std::string> create_environment();
    void create_windows_and_setup();

    FacilityList facilities_;
    SetupHook setup_hook_;
    CommandHandler commands_;
    config::AppContext context_;
    ShellOptions options_;
    ShellOperations operations_;
    std::unique_ptr<ScriptBridge> bridge_;
    std::wstring window_class_;
    win32::RuntimeLibrary runtime_;
    // Null until start_runtime() finds the entry point. create_environment() calls it.
    CreateWebViewEnvironmentWithOptionsInternalFn create_environment_ = nullptr;
    ComPtr<ICoreWebView2Environment> environment_;
    std::vector<std::unique_ptr<Win32ShellWindow>> windows_;
    // Counts windows that have started being made. The last one to close posts the quit.
    int open_windows_ = 0;
    // Atomic because request_exit() may run off the window thread.
    std::atomic<int> requested_exit_code_{0};
    std::atomic<bool> exit_requested_{false};
    bool starting_ = true;  // until the windows are made and the setup hook has run
    bool ending_ = false;
    // Set by accepts_handover() during start-up. run() brings the main window forward once
    // start-up is over, unless start-up failed.
    bool forward_when_made_ = false;
    CrossingClose crossing_close_;
    // Holds only the first failure; later messages are dropped. run() returns it as the error.
    std::optional<std::string> failure_;
    win32::DpiCalls dpi_{win32::system_entry_lookup()};
};

Win32ShellWindow::~Win32ShellWindow() {
    // DestroyWindow sends WM_DESTROY at once, so closed() runs while this object is still whole
    // and the app's window count goes down.
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
    if (icon_ != nullptr) DestroyIcon(icon_);
}

std::expected<void, std::string> Win32ShellWindow::alive() const {
    // hwnd_ is cleared in closed(), so every public call on a destroyed window fails with this
    // message.
    if (hwnd_ == nullptr) return std::unexpected(fmt::format("window {} is closed", label()));
    return {};
}

std::expected<void, std::string> Win32ShellWindow::show() {
    if (auto ok = alive(); !ok) return ok;
    ShowWindow(hwnd_, SW_SHOW);
    return {};
}

std::expected<void, std::string> Win32ShellWindow::unminimize() {
    if (auto ok = alive(); !ok) return ok;
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    return {};
}

std::expected<void, std::string> Win32ShellWindow::set_focus() {
    if (auto ok = alive(); !ok) return ok;
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
    return {};
}

std::expected<void, std::string> Win32ShellWindow::set_icon(const WindowIcon& icon) {
    if (auto ok = alive(); !ok) return ok;
    if (auto valid = icon.check(); !valid) return valid;
    // Sides larger than 4096 pixels are refused even if the pixel data is consistent.
    if (icon.width > 4096 || icon.height > 4096)
        return std::unexpected(fmt::format("invalid window icon: {}x{} pixels, {} bytes",
                                           icon.width, icon.height, icon.rgba.size()));
    // A top-down 32-bit DIB in BGRA order, its alpha kept; the mask is unused with alpha.
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = static_cast<LONG>(icon.width);
    // A negative height makes the rows run top-down, in the same order as the RGBA input.
    header.bV5Height = -static_cast<LONG>(icon.height);
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    // In memory these masks put the bytes in the order blue, green, red, alpha, which the loop
    // below writes.
    header.bV5RedMask = 0x00ff0000;
    header.bV5GreenMask = 0x0000ff00;
    header.bV5BlueMask = 0x000000ff;
    header.bV5AlphaMask = 0xff000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                     &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (color == nullptr || bits == nullptr)
        return std::unexpected(std::string("the window icon could not be made"));
    auto* out = static_cast<std::uint8_t*>(bits);
    // Swaps red and blue in each 4-byte pixel. For example, RGBA 255,0,0,128 (half-transparent
    // red) is stored as 0,0,255,128.
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        out[i] = icon.rgba[i + 2];
        out[i + 1] = icon.rgba[i + 1];
        out[i + 2] = icon.rgba[i];
        out[i + 3] = icon.rgba[i + 3];
    }
    HBITMAP mask =
        CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1, 1, nullptr);
    // TRUE makes an icon rather than a cursor, so the hotspot values are ignored.
    ICONINFO info{TRUE, 0, 0, mask, color};
    HICON made = CreateIconIndirect(&info);
    // CreateIconIndirect copies both bitmaps, so they are freed here whether or not the icon was
    // made.
    DeleteObject(color);
    DeleteObject(mask);
    if (made == nullptr) return std::unexpected(std::string("the window icon could not be made"));
    // The same icon is used for both sizes; the system scales it for the title bar and the task
    // bar.
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(made));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(made));
    // The old icon is destroyed only after the window has switched to the new one.
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = made;
    return {};
}

// For example, resizable=false removes both the sizing border and the maximize box.
// decorations=false replaces everything with a borderless popup that can still be resized.
DWORD Win32ShellWindow::style() const {
    DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    if (!config_.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    if (!config_.maximizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
    if (!config_.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
    if (!config_.decorations) style = WS_POPUP | WS_THICKFRAME | WS_CLIPCHILDREN;
    return style;
}

std::expected<void, std::string> Win32ShellWindow::create(const wchar_t* window_class) {
    // The sizes are logical; the window is made for the system's scale and corrected once it
    // knows its monitor's.
    const UINT dpi = app_.dpi().system_dpi();
    // For example, width 800 on a 120-DPI system asks for a 1000-pixel client area. adjust_frame
    // then grows the rectangle by the borders and title bar of this style.
    RECT frame{0, 0, scaled(config_.width, dpi), scaled(config_.height, dpi)};
    app_.dpi().adjust_frame(frame, style(), 0, dpi);
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    // A position is used only when both coordinates are given. It is passed unscaled, as screen
    // pixels.
    if (config_.x && config_.y) {
        x = static_cast<int>(*config_.x);
        y = static_cast<int>(*config_.y);
    }
    // this travels as the creation parameter. window_proc stores it at WM_NCCREATE.
    hwnd_ = CreateWindowExW(config_.always_on_top ? WS_EX_TOPMOST : 0, window_class,
                            text::widen(config_.title).c_str(), style(), x, y,
                            frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
    if (hwnd_ == nullptr)
        return std::unexpected(
            fmt::format("window {} could not be created (error {})", label(), GetLastError()));
    // The window landed on a monitor with another DPI: it is resized for that DPI and keeps its
    // position.
    if (const UINT own = app_.dpi().window_dpi(hwnd_); own != dpi) {
        RECT fixed{0, 0, scaled(config_.width, own), scaled(config_.height, own)};
        app_.dpi().adjust_frame(fixed, style(), 0, own);
        SetWindowPos(hwnd_, nullptr, 0, 0, fixed.right - fixed.left, fixed.bottom - fixed.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    replies_ = std::make_shared<win32::ReplyQueue>(hwnd_, replies_waiting);

    // The web view is attached before the window is shown. Any failure leaves the window hidden
    // and returns to the caller.
    if (auto attached = attach_web_view(); !attached) return attached;

    if (config_.visible) {
        ShowWindow(hwnd_, config_.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
        UpdateWindow(hwnd_);
        if (config_.focus) {
            SetForegroundWindow(hwnd_);
            SetFocus(hwnd_);
        }
    }
    return {};
}

std::expected<void, std::string> Win32ShellWindow::attach_web_view() {
    // The handler holds its own reference to the state. If pump_until() gives up, a late
    // completion still writes into live memory.
    auto state = std::make_shared<Completion<ICoreWebView2Controller>>();
    auto handler =
        make_handler<ControllerDone, IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                     HRESULT, ICoreWebView2Controller*>(
            [state](HRESULT error, ICoreWebView2Controller* controller) {
                state->result = error;
                if (SUCCEEDED(error) && controller != nullptr)
                    state->object = ComPtr<ICoreWebView2Controller>::borrow(controller);
                state->done = true;
                return S_OK;
            });
    HRESULT started = app_.environment()->CreateCoreWebView2Controller(hwnd_, handler.get());
    // A synchronous failure means the handler will never run, so the wait is ended here.
    if (FAILED(started)) state->result = started, state->done = true;
    // While waiting, this window's messages already reach handle(). fit_web_view() does nothing
    // until controller_ is set.
    if (!pump_until(state->done))
        return std::unexpected(std::string("the program was asked to end"));
    const HRESULT result = state->result;
    controller_ = std::move(state->object);
    if (FAILED(result) || !controller_)
        return std::unexpected(
            fmt::format("the web view of window {} could not be created (0x{:08x})", label(),
                        static_cast<unsigned>(result)));
    // The controller alone is not enough: bridge, events and navigation all go through the core
    // web view.
    if (FAILED(controller_->get_CoreWebView2(webview_.put())) || !webview_)
        return std::unexpected(fmt::format("window {} has no web view", label()));

    ComPtr<ICoreWebView2Settings> settings;
    // A failure to get the settings is not fatal; the runtime's defaults then stay.
    if (SUCCEEDED(webview_->get_Settings(settings.put())) && settings) {
        settings->put_IsScriptEnabled(TRUE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_IsZoomControlEnabled(config_.zoom_hotkeys_enabled ? TRUE : FALSE);
    }

    EventRegistrationToken token{};
    auto resources = make_handler<ICoreWebView2WebResourceRequestedEventHandler,
                                  IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2WebResourceRequestedEventArgs*>(
        [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            return on_resource_requested(args);
        });
    webview_->add_WebResourceRequested(resources.get(), &token);
    // Only requests under the app's origin raise WebResourceRequested; any other URL goes to the
    // network without passing through this window.
    const std::wstring own_pages = text::widen(fmt::format("{}/*", app_origin));
    webview_->AddWebResourceRequestedFilter(own_pages.c_str(),
                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);

    auto navigation = make_handler<ICoreWebView2NavigationStartingEventHandler,
                                   IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                   ICoreWebView2NavigationStartingEventArgs*>(
        [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            return on_navigation_starting(args);
        });
    webview_->add_NavigationStarting(navigation.get(), &token);
    // The page number changes where the new document begins: a navigation that is cancelled
    // or fails leaves the document that stays, and the old document's calls until then are its.
    auto loading = make_handler<ICoreWebView2ContentLoadingEventHandler,
                                IID_ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
                                ICoreWebView2ContentLoadingEventArgs*>(
        [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
            // A new document: replies for the old one are dropped.
            if (page_) page_->generation = next_page_number();
            return S_OK;
        });
    // This handler is what makes the generation check in deliver_replies() drop replies meant for
    // a document that has been replaced.
    webview_->add_ContentLoading(loading.get(), &token);

    // The window opens nothing else: a link to another window is dropped.
    auto new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler,
                                   IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                   ICoreWebView2NewWindowRequestedEventArgs*>(
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // Marking the request handled without supplying a new window makes the runtime open
            // nothing.
            return args != nullptr ? args->put_Handled(TRUE) : E_POINTER;
        });
    webview_->add_NewWindowRequested(new_window.get(), &token);

    auto messages = make_handler<ICoreWebView2WebMessageReceivedEventHandler,
                                 IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>(
        [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            return on_message(args);
        });
    webview_->add_WebMessageReceived(messages.get(), &token);

    // The page's script expects the bridge before it runs: the first navigation waits until
    // the runtime has taken the script.
    auto added_state = std::make_shared<Completion<IUnknown>>();
    auto added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                              IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                              HRESULT, LPCWSTR>([added_state](HRESULT error, LPCWSTR) {
        added_state->result = error;
        added_state->done = true;
        return S_OK;
    });
    // The injected script carries this run's bridge key. on_message() checks it before trusting a
    // page token.
    const std::wstring script = text::widen(win32::webview_bridge_script(app_.bridge().key()));
    if (HRESULT adding = webview_->AddScriptToExecuteOnDocumentCreated(script.c_str(), added.get());
        FAILED(adding))
        added_state->result = adding, added_state->done = true;
    if (!pump_until(added_state->done))
        return std::unexpected(std::string("the program was asked to end"));
    if (const HRESULT script_result = added_state->result; FAILED(script_result))
        return std::unexpected(fmt::format("window {} could not get its bridge (0x{:08x})", label(),
                                           static_cast<unsigned>(script_result)));

    // Sized before it is made visible, so the first paint fills the client area.
    fit_web_view();
    controller_->put_IsVisible(TRUE);
    const std::wstring start = text::widen(window_start_uri(config_.url));
    if (HRESULT navigated = webview_->Navigate(start.c_str()); FAILED(navigated))
        return std::unexpected(fmt::format("window {} could not open its page (0x{:08x})", label(),
                                           static_cast<unsigned>(navigated)));
    return {};
}

void Win32ShellWindow::fit_web_view() {
    if (!controller_ || hwnd_ == nullptr) return;
    RECT client{};
    GetClientRect(hwnd_, &client);
    controller_->put_Bounds(client);
}

HRESULT Win32ShellWindow::on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args) {
    if (args == nullptr) return E_POINTER;
    ComPtr<ICoreWebView2WebResourceRequest> request;
    LPWSTR raw_uri = nullptr;
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&raw_uri)))
        return E_FAIL;
    const std::string uri = take_text(raw_uri);
    // Only the app's own origin is ours to answer; anything else goes its own way.
    if (!is_app_origin(uri)) return S_OK;
    auto served = serve_asset(app_.assets(), uri);
    int status = 200;
    const wchar_t* reason = L"OK";
    std::string body, media_type;
    if (served) {
        body = std::move(served->body);
        media_type = std::move(served->media_type);
    } else {
        status = served.error().status;
        // Only 404 gets its own reason phrase; every other error status is sent with "Internal
        // Server Error".
        reason = status == 404 ? L"Not Found" : L"Internal Server Error";
        body = served.error().message;
        media_type = "text/plain";
    }
    // SHCreateMemStream copies the bytes, so body may go out of scope before the runtime reads the
    // stream.
    ComPtr<IStream> content(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                              static_cast<UINT>(body.size())));
    if (!content) return E_OUTOFMEMORY;
    // The media type is the only header: no content security policy.
    const std::wstring headers = text::widen(fmt::format("Content-Type: {}", media_type));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    HRESULT made = app_.environment()->CreateWebResourceResponse(content.get(), status, reason,
                                                                 headers.c_str(), response.put());
    if (FAILED(made) || !response) return FAILED(made) ? made : E_FAIL;
    return args->put_Response(response.get());
}

// The window shows only the app's own pages: a dropped file or a link elsewhere would replace
// the app's page with no way back.
HRESULT Win32ShellWindow::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    if (args == nullptr) return E_POINTER;
    LPWSTR raw_uri = nullptr;
    // A URI that cannot be read is checked as an empty string.
    const std::string uri = SUCCEEDED(args->get_Uri(&raw_uri)) ? take_text(raw_uri) : std::string();
    if (!is_app_origin(uri)) return args->put_Cancel(TRUE);
    return S_OK;
}

HRESULT Win32ShellWindow::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (args == nullptr || !webview_) return E_POINTER;
    LPWSTR raw_source = nullptr, raw_json = nullptr;
    const std::string source =
        SUCCEEDED(args->get_Source(&raw_source)) ? take_text(raw_source) : std::string();
    const std::string text =
        SUCCEEDED(args->get_WebMessageAsJson(&raw_json)) ? take_text(raw_json) : std::string();
    try {
        // Parsing with exceptions off yields a discarded value for bad JSON. That value is
        // replaced by null, so the bridge always gets a well-formed value.
        app::Json message = app::Json::parse(text, nullptr, false);
        if (message.is_discarded()) message = app::Json();
        app::Json id = message.is_object() && message.contains("id") ? message["id"] : app::Json();
        // The document that posted it, told by its bridge's token; only a call carrying this
        // run's key names a document.
        std::string token;
        // Without a matching key, the reply is tied to whatever document is current now.
        std::uint64_t generation = page_ ? page_->generation.load() : 0;
        if (auto page = message.find("page"); page_ && page != message.end() && page->is_string()) {
            token = page->get<std::string>();
            auto key = message.find("key");
            // A page token is believed only with this run's key. document_of then maps the token
            // to the document that posted the message, even if a new one has since begun loading.
            if (key != message.end() && key->is_string() &&
                app_.bridge().key().matches(key->get_ref<const std::string&>()))
                generation = page_->document_of(token);
        }
        // The sink carries everything needed to answer later, possibly from another thread. Its
        // reply goes into replies_, which wakes this window with replies_waiting.
        app::ReplyHandle reply(std::make_unique<win32::WebViewReplySink>(
            replies_, page_, generation, std::move(id), std::move(token)));
        app_.bridge().receive(std::move(message), source, std::move(reply));
    } catch (const std::exception& failure) {
        // The sink, if made, has answered on its way out.
        std::fprintf(stderr, "a script message could not be handled: %s\n", failure.what());
    }
    return S_OK;
}

void Win32ShellWindow::deliver_replies() {
    // take() empties the queue, so each reply is delivered at most once.
    for (auto& pending : replies_->take()) {
        auto page = pending.page.lock();
        // Skips replies whose window has closed, whose document has been replaced since the call,
        // or whose web view is gone.
        if (!page || page->generation != pending.generation || !webview_) continue;
        const std::wstring json =
            text::widen(win32::reply_message(pending.id, pending.reply, pending.token));
        webview_->PostWebMessageAsJson(json.c_str());
    }
}

// Runs on WM_DESTROY and tears down in order. Dropping the page state discards pending replies,
// detaching the queue stops posts to the dead handle, and the controller is closed before the
// references go.
void Win32ShellWindow::closed() {
    closing_ = true;  // closing the web view below may let a hand-over in
    page_.reset();
    if (replies_) replies_->detach();
    if (controller_) controller_->Close();
    webview_.reset();
    controller_.reset();
    hwnd_ = nullptr;
    // Last, because for the final window this posts the quit that ends run()'s loop.
    app_.window_closed();
}

LRESULT CALLBACK Win32ShellWindow::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // WM_NCCREATE is the first message that carries the creation parameter. Messages sent before
    // it find no object and go to DefWindowProcW.
    if (msg == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* window = reinterpret_cast<Win32ShellWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // hwnd_ is assigned only after CreateWindowExW returns and is cleared by closed(). Messages
    // during creation, and any after WM_DESTROY, therefore get default handling.
    if (window == nullptr || window->hwnd_ == nullptr)
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    // An exception must not unwind through the system's dispatch. It becomes an app failure, which
    // posts quit code 101.
    try {
        return window->handle(msg, wparam, lparam);
    } catch (const std::exception& failure) {
        window->app_.fail(failure.what());
        return 0;
    }
}

LRESULT Win32ShellWindow::handle(UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_SIZE:
            // Keeps the web view covering the whole client area. This also follows the resize done
            // for WM_DPICHANGED.
            fit_web_view();
            return 0;
        case WM_MOVE:
        case WM_MOVING:
            // Lets the runtime reposition anything it draws outside the web view's bounds; the
            // message still gets default handling.
            if (controller_) controller_->NotifyParentWindowPositionChanged();
            break;
        case WM_GETMINMAXINFO: {
            // Configured limits are logical client sizes. They are scaled to the window's DPI and
            // grown by the frame, because the tracking sizes cover the whole window.
            auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
            const UINT dpi = app_.dpi().window_dpi(hwnd_);
            if (config_.min_width || config_.min_height) {
                // For example, min_width 400 at 144 DPI becomes a 600-pixel client width plus the
                // borders. An axis left unset keeps the system's value.
                RECT frame{0, 0, scaled(config_.min_width.value_or(0), dpi),
                           scaled(config_.min_height.value_or(0), dpi)};
                app_.dpi().adjust_frame(frame, style(), 0, dpi);
                if (config_.min_width) limits->ptMinTrackSize.x = frame.right - frame.left;
                if (config_.min_height) limits->ptMinTrackSize.y = frame.bottom - frame.top;
            }
            if (config_.max_width || config_.max_height) {
                RECT frame{0, 0, scaled(config_.max_width.value_or(0), dpi),
                           scaled(config_.max_height.value_or(0), dpi)};
                app_.dpi().adjust_frame(frame, style(), 0, dpi);
                if (config_.max_width) limits->ptMaxTrackSize.x = frame.right - frame.left;
                if (config_.max_height) limits->ptMaxTrackSize.y = frame.bottom - frame.top;
            }
            return 0;
        }
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            // Takes the rectangle the system suggests for the new DPI. The WM_SIZE that follows
            // refits the web view.
            SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SETFOCUS:
            // Focus given to the frame is passed on to the page.
            if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case replies_waiting:
            deliver_replies();
            return 0;
        case WM_CLOSE:
            // A queued click on close is handled only after a hand-over sent meanwhile: the
            // start it acknowledged would be left without a window.
            if (app_.holds_back_close()) {
                // The close is dropped, and the window comes forward for the start that was just
                // acknowledged.
                bring_forward();
                return 0;
            }
            // Default handling then destroys the window, and WM_DESTROY runs closed().
            closing_ = true;
            break;
        case WM_DESTROY:
            closed();
            return 0;
        default:
            break;
    }
    return DefWindowProcW(hwnd_, msg, wparam, lparam);
}

Win32ShellApp::~Win32ShellApp() {
    // Windows go first: their destruction closes their web views while the environment still
    // exists.
    windows_.clear();
    environment_.reset();
}

std::expected<SetupOutcome, std::string> Win32ShellApp::build() {
    // Sizes stay logical on every monitor; the system scales nothing behind our back.
    win32::make_process_dpi_aware(win32::system_entry_lookup());

    add_builtin_operations(operations_, context_.package);
    // A fresh key for each run, known to the bridge and later embedded in each page's script.
    bridge_ = std::make_unique<ScriptBridge>(InvocationKey::generate(), operations_,
                                             context_.permissions, "main", commands_);

    // The second-start check comes first: a second start hands over without a web view.
    SetupContext setup{*this, context_.config.identity.identifier, operations_, &context_};
    auto outcome = facilities_.setup_all(setup);
    // Both a failure and end_process stop here, with no runtime loaded and no window class
    // registered.
    if (!outcome || *outcome == SetupOutcome::end_process) return outcome;

    if (auto started = start_runtime(); !started) return std::unexpected(started.error());

    // A class name built from the app identifier, so different apps do not share one.
    window_class_ = text::widen(context_.config.identity.identifier + "-main");
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = Win32ShellWindow::window_proc;
    window_class.hInstance = instance;
    // Both icons come from resource 1 of the program. The small one is loaded at the system's
    // small-icon size.
    window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    window_class.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                         GetSystemMetrics(SM_CXSMICON),
                                                         GetSystemMetrics(SM_CYSMICON), 0));
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The system convention is a color index plus one.
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = window_class_.c_str();
    if (RegisterClassExW(&window_class) == 0)
        return std::unexpected(
            fmt::format("the window class could not be registered (error {})", GetLastError()));
    // Returns the facilities' outcome, which at this point asks the process to go on.
    return outcome;
}

std::expected<void, std::string> Win32ShellApp::start_runtime() {
    // The lookup is given access to the environment, the registry and the file system, plus the
    // program's own folder for a runtime shipped beside it.
    auto found = win32::find_runtime_library(environment_variable, registry_string, file_exists,
                                             update::running_program().parent_path());
    HMODULE library = nullptr;
    if (found) {
        runtime_ = *found;
        // Dependencies of the runtime library are searched in the library's own folder.
        library = LoadLibraryExW(runtime_.path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    if (library != nullptr)
        create_environment_ = reinterpret_cast<CreateWebViewEnvironmentWithOptionsInternalFn>(
            reinterpret_cast<void*>(GetProcAddress(library, environment_entry_name)));
    // A runtime that cannot be found, loaded or asked for its entry point all give the same
    // message, shown in a box and returned.
    if (create_environment_ == nullptr) {
        const std::string message(win32::missing_runtime_text);
        tell_user_of_failure(message);
        return std::unexpected(message);
    }
    return {};
}

std::expected<void, std::string> Win32ShellApp::create_environment() {
    // The web view's storage lives with the user, so local storage survives restarts and updates.
    PWSTR local = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local)))
        return std::unexpected(std::string("no per-user data folder: LOCALAPPDATA is unknown"));
    // For example, LocalAppData\<identifier>\EBWebView. Two apps with distinct identifiers keep
    // separate storage.
    std::filesystem::path data = std::filesystem::path(local) /
                                 text::widen(context_.config.identity.identifier) / L"EBWebView";
    CoTaskMemFree(local);
    std::error_code error;
    // The error_code form never throws, and an existing folder is not an error.
    std::filesystem::create_directories(data, error);
    if (error)
        return std::unexpected(fmt::format("the web view's data folder {} could not be made: {}",
                                           text::narrow(data.wstring()), error.message()));

    auto state = std::make_shared<Completion<ICoreWebView2Environment>>();
    auto handler = make_handler<EnvironmentDone,
                                IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                HRESULT, ICoreWebView2Environment*>(
        [state](HRESULT error_code, ICoreWebView2Environment* environment) {
            state->result = error_code;
            if (SUCCEEDED(error_code) && environment != nullptr)
                state->object = ComPtr<ICoreWebView2Environment>::borrow(environment);
            state->done = true;
            return S_OK;
        });
    // Runtime kind: 0 an installed Evergreen runtime, 1 a fixed-version folder.
    HRESULT started = create_environment_(true, runtime_.fixed_version ? 1 : 0, data.c_str(),
                                          nullptr, handler.get());
    if (FAILED(started)) state->result = started, state->done = true;
    // Blocks start-up until the environment exists, pumping messages meanwhile.
    if (!pump_until(state->done))
        return std::unexpected(std::string("the program was asked to end"));
    const HRESULT result = state->result;
    environment_ = std::move(state->object);
    if (FAILED(result) || !environment_) {
        const std::string message =
            fmt::format("{} (the web view could not start: 0x{:08x})", win32::missing_runtime_text,
                        static_cast<unsigned>(result));
        tell_user_of_failure(message);
        return std::unexpected(message);
    }
    return {};
}

std::expected<int, std::string> Win32ShellApp::run() {
    // COM on this thread in the apartment the web view's objects expect.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    try {
        // Failures inside start-up are recorded, not thrown. A recorded failure skips the main
        // loop.
        create_windows_and_setup();
    } catch (const std::exception& failure) {
        fail(failure.what());
    }
    // Cleared before the forward check. From here on, accepts_handover() needs a main window that
    // is open.
    starting_ = false;
    if (Window* main = get_window("main"); main != nullptr && forward_when_made_ && !failure_)
        main->bring_forward();
    int exit_code = 0;
    if (!failure_) {
        MSG msg;
        BOOL got;
        // Ends on WM_QUIT, posted by the last window's close or by fail(), or on a GetMessageW
        // error, which leaves exit code 0.
        while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0 && got != -1) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (got == 0) exit_code = static_cast<int>(msg.wParam);
    }
    // Windows, then the environment, then the facilities: facilities are told of the exit only
    // after every web view is gone.
    windows_.clear();
    environment_.reset();
    facilities_.exit_all();
    if (SUCCEEDED(com)) CoUninitialize();
    if (failure_) return std::unexpected(*failure_);
    return exit_code;
}

void Win32ShellApp::create_windows_and_setup() {
    // Windows need the environment, so its failure stops start-up before any window is made.
    if (auto made = create_environment(); !made) return fail(made.error());
    for (const auto& config : context_.config.windows) {
        if (!config.create) continue;
        // Labels must be unique among open windows, since get_window() returns the first match.
        if (get_window(config.label) != nullptr)
            return fail(fmt::format("a window labelled {} exists already", config.label));
        auto window = std::make_unique<Win32ShellWindow>(*this, config);
        // Counted before creation, so a window that fails after its handle exists is still
        // balanced when its destruction runs closed().
        ++open_windows_;
        auto made = window->create(window_class_.c_str());
        // Kept even on failure, so run() destroys it with the rest.
        windows_.push_back(std::move(window));
        if (!made) return fail(made.error());
    }
    // Runs only after every configured window has been made, so the hook can find them through
    // get_window().
    if (setup_hook_) {
        if (auto done = setup_hook_(*this); !done)
            return fail(fmt::format("error encountered during setup hook: {}", done.error()));
    }
}

void Win32ShellApp::fail(std::string message) {
    // Stops any further hand-over. The start that tried then runs as the first.
    ending_ = true;
    if (!failure_) failure_ = std::move(message);
    // Exit code 101 ends the loop. run() returns the failure message instead of this code.
    PostQuitMessage(101);
}

void Win32ShellApp::window_closed() {
    // With two windows open, the first close leaves one and returns. The second posts the quit
    // with the requested code, which is 0 unless request_exit() set one.
    if (--open_windows_ > 0) return;
    ending_ = true;
    // After a failure the quit has already been posted with 101, so none is added.
    if (!failure_) PostQuitMessage(requested_exit_code_);
}

Window* Win32ShellApp::get_window(std::string_view label) {
    for (auto& window : windows_)
        if (window->label() == label && window->open()) return window.get();
    return nullptr;
}

std::optional<WindowIcon> Win32ShellApp::default_window_icon() const {
    if (!context_.default_window_icon) return std::nullopt;
    const auto& icon = *context_.default_window_icon;
    // The pixel data is copied into a new WindowIcon.
    return WindowIcon{icon.rgba, icon.width, icon.height};
}

}  // namespace

std::expected<BuiltApplication, std::string> build_application(Builder builder,
                                                               config::AppContext context,
                                                               ShellOptions options) {
    auto app =
        std::make_unique<Win32ShellApp>(std::move(builder), std::move(context), std::move(options));
    auto outcome = app->build();
    if (!outcome) return std::unexpected(outcome.error());
    // A start that handed over to a running copy gets no application; the caller ends the process.
    if (*outcome == SetupOutcome::end_process) return BuiltApplication{nullptr};
    return BuiltApplication{std::move(app)};
}

}  // namespace qv::shell
