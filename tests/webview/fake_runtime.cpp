// A stand-in for the WebView2 runtime's embedded-browser library, for tests only. Found by the
// program through the fixed-runtime folder override, it implements the declared interfaces and
// plays the web view and its page: it asks for the page and what the page pulls in, runs calls
// through the bridge as the page script would, tries to leave the page and to open a window,
// measures the window, writes what it saw to QV_FAKE_WEBVIEW_REPORT\report.json and closes the
// window. Switches of the test runtime (stay_open, below) make it slow or leave the page open.
#include <windows.h>

#include <shlwapi.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "shell/win32/webview2.hpp"

using namespace qv::webview2;
using Json = nlohmann::ordered_json;

namespace {

// Converts UTF-16 to UTF-8 in two passes: a measuring call with no output buffer, then a call that
// fills a string of exactly that size. The early return keeps a zero length away from the
// conversion call. For example, L"é" measures 2 bytes and yields a two-byte string.
std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    // An explicit length is passed rather than -1, so the count covers only the characters given
    // and no terminating zero ends up inside the result.
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    // The string is sized to the measured byte count, so the second call writes into the string's
    // own storage and nothing needs trimming afterwards.
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// The reverse of narrow, with the same two passes: measure the UTF-16 units needed, then convert
// into a string of that size.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// A text handed to the caller, who frees it with CoTaskMemFree as the runtime's texts are.
LPWSTR hand_out(std::string_view text) {
    // Builds the text in UTF-16 first, because the COM getters hand out wide strings while this
    // file keeps all its texts as UTF-8.
    const std::wstring wide = widen(text);
    // One extra wchar_t for the terminator. CoTaskMemAlloc matches the CoTaskMemFree a caller
    // uses, as control_proc does after get_Source.
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
    if (out == nullptr) return nullptr;
    std::copy(wide.begin(), wide.end(), out);
    out[wide.size()] = L'\0';
    return out;
}

// Wide, so a report folder of any name is written where the test reads it.
std::filesystem::path report_folder() {
    // The buffer is zeroed so that a failed lookup leaves no stray characters behind.
    wchar_t buffer[MAX_PATH] = {};
    DWORD n = GetEnvironmentVariableW(L"QV_FAKE_WEBVIEW_REPORT", buffer, MAX_PATH);
    // GetEnvironmentVariableW returns 0 when the variable is unset and the size it needs, MAX_PATH
    // or more, when it does not fit; both give an empty path, so the files named below resolve
    // against the current directory.
    return n > 0 && n < MAX_PATH ? std::filesystem::path(std::wstring(buffer, n))
                                 : std::filesystem::path();
}

// Work for later, run by the program's own message loop (thread timers), as the runtime runs
// its events.
std::map<UINT_PTR, std::function<void()>>& scheduled() {
    // Maps each thread-timer id to the work queued under it. Timers and their callbacks all run on
    // the thread whose message loop dispatches them, so the map is used from one thread only.
    static std::map<UINT_PTR, std::function<void()>> work;
    return work;
}

void CALLBACK run_scheduled(HWND, UINT, UINT_PTR id, DWORD) {
    // Killing the timer first makes every scheduled piece of work run once, not again at each
    // period.
    KillTimer(nullptr, id);
    auto it = scheduled().find(id);
    if (it == scheduled().end()) return;
    // The work is moved out and its entry erased before it runs, because the work may call later()
    // itself; the system may hand out the same id again once this timer is gone, and a new entry
    // must not be erased after the call returns.
    auto work = std::move(it->second);
    scheduled().erase(it);
    work();
}

void later(std::function<void()> work, UINT delay_ms = 0) {
    // With no window and an id of 0, SetTimer makes a thread timer and returns an id chosen by the
    // system. Delays below USER_TIMER_MINIMUM, 0 included, are raised to that minimum, so work
    // never runs inside the call that queues it.
    UINT_PTR id = SetTimer(nullptr, 0, delay_ms, run_scheduled);
    // If SetTimer fails it returns 0 and the work is dropped without running.
    if (id != 0) scheduled()[id] = std::move(work);
}

// Gives a single COM interface its IUnknown part. QueryInterface answers only IUnknown and Iid.
// The count starts at 1, so whoever writes new owns the first reference and ends it with Release,
// as request(), navigation_cancelled() and the others do.
template <class Interface, const GUID& Iid>
class Object : public Interface {
  public:
    virtual ~Object() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        // Follows the COM rules: a null out pointer is refused, and on a failed query the out
        // pointer is set to null.
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
            *out = static_cast<Interface*>(this);
            // A successful query hands out a new reference, so the caller must Release it.
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The count is atomic, so AddRef and Release keep a correct count even if they are called from
    // more than one thread.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --references_;
        // Deleting through the virtual destructor runs the derived destructors, which release what
        // those objects hold, such as Response::content.
        if (left == 0) delete this;
        return left;
    }

  private:
    std::atomic<ULONG> references_{1};
};

// Members the program is not expected to use fail with E_NOTIMPL, so a call to one shows up as a
// failing HRESULT instead of doing nothing.
#define QV_NOT_USED return E_NOTIMPL

// A response the program builds through Environment::CreateWebResourceResponse and attaches with
// put_Response. request() reads its fields straight from this struct to report them.
struct Response final
    : Object<ICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
    // One reference on the stream is held from CreateWebResourceResponse until the destructor
    // releases it; null when there is no body.
    IStream* content = nullptr;
    int status = 0;
    std::string reason, headers;
    ~Response() override {
        if (content) content->Release();
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
        // The caller gets a reference of its own; a missing body comes back as null with S_OK.
        if (content) content->AddRef();
        *out = content;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE get_Headers(IUnknown**) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
        *out = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int value) override {
        status = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
        *out = hand_out(reason);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR value) override {
        // The reason phrase is kept in UTF-8 so that request() can put it into the JSON report as
        // it stands.
        reason = narrow(value);
        return S_OK;
    }
};

// The request of one resource. Only the address varies, set by request(); the method is always GET
// and there is never a body.
struct Request final
    : Object<ICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
    std::string uri;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = hand_out(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override {
        *out = hand_out("GET");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
        *out = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE get_Headers(IUnknown**) override { QV_NOT_USED; }
};

// The arguments of one resource event, built in request() and released there once the program's
// handler has returned.
struct ResourceArgs final : Object<ICoreWebView2WebResourceRequestedEventArgs,
                                   IID_ICoreWebView2WebResourceRequestedEventArgs> {
    // Created with a count of 1; that reference belongs to this object and the destructor releases
    // it.
    Request* request = new Request;
    Response* response = nullptr;
    ~ResourceArgs() override {
        request->Release();
        if (response) response->Release();
    }
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        // The getter adds a reference, since a caller of a COM getter releases what it receives.
        request->AddRef();
        *out = request;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
        if (response) response->AddRef();
        *out = response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
        // Only our own responses come back here.
        auto* ours = static_cast<Response*>(value);
        // The new response gets its reference before the old one is released, so setting the same
        // response twice does not free it in between.
        if (ours) ours->AddRef();
        if (response) response->Release();
        response = ours;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(IUnknown**) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
        *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
        return S_OK;
    }
};

// The arguments of one navigation. The program's handler can set cancel through put_Cancel, and
// navigation_cancelled reads it back once the handler returns. Every navigation is reported as
// started by the user, not redirected, and with id 1.
struct NavigationArgs final : Object<ICoreWebView2NavigationStartingEventArgs,
                                     IID_ICoreWebView2NavigationStartingEventArgs> {
    std::string uri;
    BOOL cancel = FALSE;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = hand_out(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
        *out = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override {
        *out = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown**) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
        *out = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        cancel = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
        *out = 1;
        return S_OK;
    }
};

// The start of a new document; never an error page, and it carries the same navigation id 1 as
// NavigationArgs.
struct ContentLoadingArgs final
    : Object<ICoreWebView2ContentLoadingEventArgs, IID_ICoreWebView2ContentLoadingEventArgs> {
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* out) override {
        *out = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
        *out = 1;
        return S_OK;
    }
};

// The arguments of a request for a new window. report() records whether the handler marked it
// handled and whether it supplied a web view of its own; get_NewWindow always reports none.
struct NewWindowArgs final : Object<ICoreWebView2NewWindowRequestedEventArgs,
                                    IID_ICoreWebView2NewWindowRequestedEventArgs> {
    std::string uri;
    BOOL handled = FALSE;
    bool new_window_given = false;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = hand_out(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) override {
        // Only whether a web view was given is kept; the pointer itself is neither stored nor
        // referenced.
        new_window_given = value != nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override {
        *out = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
        *out = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
        *out = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(IUnknown**) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(IUnknown**) override { QV_NOT_USED; }
};

// A message posted by the page: source holds the sender's address and json the message text.
struct MessageArgs final : Object<ICoreWebView2WebMessageReceivedEventArgs,
                                  IID_ICoreWebView2WebMessageReceivedEventArgs> {
    std::string source, json;
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
        *out = hand_out(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
        *out = hand_out(json);
        return S_OK;
    }
    // Only the JSON form is available; asking for a plain string always fails with E_INVALIDARG.
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR*) override { return E_INVALIDARG; }
};

// Every setting starts TRUE and keeps whatever the program puts; play_page reports three of them
// after the program has had its chance to change them.
struct Settings final : Object<ICoreWebView2Settings, IID_ICoreWebView2Settings> {
    BOOL script = TRUE, messages = TRUE, dialogs = TRUE, status_bar = TRUE, dev_tools = TRUE,
         menus = TRUE, host_objects = TRUE, zoom = TRUE, error_page = TRUE;
// Each use writes a getter and a setter that read and write one BOOL field.
#define QV_FLAG(Name, field)                                    \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* out) override {  \
        *out = field;                                           \
        return S_OK;                                            \
    }                                                           \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override { \
        field = value;                                          \
        return S_OK;                                            \
    }
    QV_FLAG(IsScriptEnabled, script)
    QV_FLAG(IsWebMessageEnabled, messages)
    QV_FLAG(AreDefaultScriptDialogsEnabled, dialogs)
    QV_FLAG(IsStatusBarEnabled, status_bar)
    QV_FLAG(AreDevToolsEnabled, dev_tools)
    QV_FLAG(AreDefaultContextMenusEnabled, menus)
    QV_FLAG(AreHostObjectsAllowed, host_objects)
    QV_FLAG(IsZoomControlEnabled, zoom)
    QV_FLAG(IsBuiltInErrorPageEnabled, error_page)
#undef QV_FLAG
};

class Environment;
class Controller;

// The shared record of one run, written out at the end.
struct Run {
    // An ordered_json, so report.json lists its keys in the order they were first written.
    Json report = Json::object();
    Environment* environment = nullptr;
};
Run& run() {
    // Built on first use and kept for the life of the process, so everything written into the
    // report survives until finish() writes it out.
    static Run state;
    return state;
}

// The web view and its page in one. Each add_ call keeps one handler per event, and a later add
// replaces the earlier one; scripts and filters are recorded as the program gives them; replies
// collects what the program posts back, by id.
class WebView final : public Object<ICoreWebView2, IID_ICoreWebView2> {
  public:
    explicit WebView(HWND parent) : parent_(parent) {}
    ~WebView() override;

    // Created with a count of 1, owned by the web view and released in its destructor.
    Settings* settings = new Settings;
    ICoreWebView2WebResourceRequestedEventHandler* on_resource = nullptr;
    ICoreWebView2NavigationStartingEventHandler* on_navigation = nullptr;
    ICoreWebView2ContentLoadingEventHandler* on_content_loading = nullptr;
    ICoreWebView2NewWindowRequestedEventHandler* on_new_window = nullptr;
    ICoreWebView2WebMessageReceivedEventHandler* on_message = nullptr;
    // In the order the program added them; run_bridge and control_proc read the key from the first
    // script only.
    std::vector<std::string> scripts, filters;
    // A vector per id, so more than one reply to the same id is kept and shows up in the report.
    std::map<long long, std::vector<Json>> replies;
    HWND parent_;

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        settings->AddRef();
        *out = settings;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
        *out = hand_out(source_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                     EventRegistrationToken* token) override {
        // The raw pointer stays in on_navigation, where navigation_cancelled finds it.
        return keep(on_navigation, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override {
        // Removal is accepted but clears nothing: the handler stays held until the destructor.
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                                 EventRegistrationToken* token) override {
        return keep(on_content_loading, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown*, EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
        ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown*,
                                                           EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown*, EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown*, EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        // The script text is stored so run_bridge can later search it for the key and for the
        // texts it checks.
        scripts.push_back(narrow(script));
        if (handler) {
            // The reference keeps the handler alive until the deferred completion runs, which
            // releases it.
            handler->AddRef();
            // Completion is reported later, through the program's loop, never within this call.
            // Every script is given the same id, script-1.
            later([handler] {
                handler->Invoke(S_OK, L"script-1");
                handler->Release();
            });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, IUnknown*) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, IUnknown*) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE Reload() override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        // Parsed without exceptions: bad JSON gives a discarded value, which is not an object, so
        // it is filed under -1.
        Json message = Json::parse(narrow(json), nullptr, false);
        // message["id"] on a non-const object inserts a null id when none exists, so a reply
        // without an id is stored under -1 carrying "id": null. For example, {"id":3,"ok":true}
        // goes under 3.
        long long id = message.is_object() && message["id"].is_number_integer()
                           ? message["id"].get<long long>()
                           : -1;
        replies[id].push_back(std::move(message));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventRegistrationToken* token) override {
        return keep(on_message, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* out) override {
        *out = GetCurrentProcessId();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* out) override {
        *out = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* out) override {
        *out = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GoBack() override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE GoForward() override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE Stop() override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                     EventRegistrationToken* token) override {
        return keep(on_new_window, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown*,
                                                       EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE
    add_ContainsFullScreenElementChanged(IUnknown*, EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE
    remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* out) override {
        *out = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
        ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* token) override {
        return keep(on_resource, h, token);
    }
    HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        filters.push_back(narrow(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    RemoveWebResourceRequestedFilter(LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(IUnknown*,
                                                       EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override {
        QV_NOT_USED;
    }

  private:
    template <class H>
    HRESULT keep(H*& slot, H* handler, EventRegistrationToken* token) {
        if (handler == nullptr) return E_INVALIDARG;
        handler->AddRef();
        if (slot) slot->Release();
        slot = handler;
        // Every registration gets the same token, 1; the remove_ methods ignore tokens anyway.
        if (token) token->value = 1;
        return S_OK;
    }
    std::string source_;
};

// Releases the settings object and each event handler still held; no handler is ever dropped
// earlier, since the remove_ methods clear nothing.
WebView::~WebView() {
    settings->Release();
    for (IUnknown* h : std::initializer_list<IUnknown*>{
             on_resource, on_navigation, on_content_loading, on_new_window, on_message})
        if (h) h->Release();
}

// The window-side object of the web view. It owns the first reference on its WebView; view()
// returns that pointer without a new reference. The bounds and visibility the program sets are
// kept for play_page to report, and focus moves and position notices are only counted.
class Controller final : public Object<ICoreWebView2Controller, IID_ICoreWebView2Controller> {
  public:
    // The WebView is created with a count of 1, and the destructor releases that reference.
    explicit Controller(HWND parent) : parent_(parent), view_(new WebView(parent)) {}
    ~Controller() override { view_->Release(); }
    WebView* view() const { return view_; }
    RECT bounds{};
    BOOL visible = FALSE;
    int focus_moves = 0;
    int position_notes = 0;

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override {
        *out = visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
        visible = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
        *out = bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
        bounds = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* out) override {
        *out = 1.0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT value, double) override {
        bounds = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        ++focus_moves;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { QV_NOT_USED; }
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*,
                                                        EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
        *out = parent_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND value) override {
        parent_ = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        ++position_notes;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override;
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        // A reference for the caller, who releases it as with any COM getter.
        view_->AddRef();
        *out = view_;
        return S_OK;
    }

  private:
    HWND parent_;
    WebView* view_;
};

// Set before the program's completion handler is invoked, so anything the program does from that
// handler already finds it. play_page reads it without checking for null, so a page is played only
// after a controller has been made.
Controller* the_controller = nullptr;

class Environment final : public Object<ICoreWebView2Environment, IID_ICoreWebView2Environment> {
  public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        // The handler is required; it is called later, not within this call.
        if (handler == nullptr) return E_INVALIDARG;
        handler->AddRef();
        // Whether the parent is a window is recorded at the time of the call, before any deferred
        // work runs.
        run().report["controller_parent_is_window"] = IsWindow(parent) != FALSE;
        later([parent, handler] {
            // The count starts at 1; the AddRef below raises it to 2, and the Release after the
            // handler has run leaves the one reference that the_controller keeps.
            auto* controller = new Controller(parent);
            controller->AddRef();  // kept for the measurements, for the life of the process
            the_controller = controller;
            // The handler runs in a timer callback of the program's loop, as an asynchronous
            // completion would.
            handler->Invoke(S_OK, controller);
            handler->Release();
            controller->Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** out) override {
        // The count starts at 1, and that reference goes to the caller through out; put_Response
        // takes one of its own.
        auto* response = new Response;
        // The response holds its own reference on the stream, so the program may release its copy
        // once the response is built.
        if (content) content->AddRef();
        response->content = content;
        response->status = status;
        // A null reason or headers becomes an empty text rather than being passed to narrow.
        response->reason = reason ? narrow(reason) : "";
        response->headers = headers ? narrow(headers) : "";
        *out = response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
        *out = hand_out("0.0.0.0 fake");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnknown*,
                                                             EventRegistrationToken*) override {
        QV_NOT_USED;
    }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
        QV_NOT_USED;
    }
};

// Reads a whole stream into a string. An empty string is returned for a null stream, so an empty
// body and a missing one report the same size, 0.
std::string read_all(IStream* stream) {
    std::string out;
    if (stream == nullptr) return out;
    LARGE_INTEGER zero{};
    // Rewinds first, since a stream the program has just written may be positioned at its end.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    char buffer[65536];
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) out.append(buffer, got);
    return out;
}

// One request as the web view makes it; the body goes to a file of its own.
Json request(WebView* view, const std::string& uri, int index, std::string* body_out) {
    Json seen = {{"uri", uri}};
    auto* args = new ResourceArgs;
    args->request->uri = uri;
    // Without a registered handler nothing is invoked and E_FAIL is recorded, so the report tells
    // a missing handler apart from one that failed.
    HRESULT invoked = view->on_resource ? view->on_resource->Invoke(view, args) : E_FAIL;
    seen["handler_result"] = static_cast<long>(invoked);
    if (args->response) {
        std::string body = read_all(args->response->content);
        seen["status"] = args->response->status;
        seen["reason"] = args->response->reason;
        seen["headers"] = args->response->headers;
        seen["size"] = body.size();
        const auto file = report_folder() / (L"asset-" + std::to_wstring(index) + L".bin");
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the report names it.
        std::ofstream(file, std::ios::binary) << body;
        seen["file"] = narrow(file.wstring());
        if (body_out) *body_out = std::move(body);
    } else {
        // A null status in the report means the handler attached no response.
        seen["status"] = nullptr;
    }
    // Releases the arguments, which release their request and any response, and the response
    // releases its stream.
    args->Release();
    return seen;
}

// Offers a navigation to the program's handler and reports whether it cancelled it; with no
// handler registered the answer is false.
bool navigation_cancelled(WebView* view, const std::string& uri) {
    auto* args = new NavigationArgs;
    args->uri = uri;
    if (view->on_navigation) view->on_navigation->Invoke(view, args);
    bool cancelled = args->cancel != FALSE;
    args->Release();
    return cancelled;
}

// The new document of a navigation begins (before any of its scripts run).
void content_loading(WebView* view) {
    auto* args = new ContentLoadingArgs;
    if (view->on_content_loading) view->on_content_loading->Invoke(view, args);
    args->Release();
}

// The message is serialised, as the page's script would send it, and delivered at once to the
// handler registered for web messages, if any.
void post_from_page(WebView* view, const std::string& source, const Json& message) {
    auto* args = new MessageArgs;
    args->source = source;
    args->json = message.dump();
    if (view->on_message) view->on_message->Invoke(view, args);
    args->Release();
}

// Measures the program's window as a user would see it: title, client size, frame style,
// visibility, focus, DPI, icon and the smallest client area it allows.
Json window_facts(HWND window) {
    Json facts;
    wchar_t title[256] = {};
    // At most 255 characters plus a terminator fit; a longer title is cut off.
    GetWindowTextW(window, title, 256);
    facts["title"] = narrow(title);
    RECT client{};
    GetClientRect(window, &client);
    facts["client"] = {client.right - client.left, client.bottom - client.top};
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    // WS_CAPTION is two style bits, so both must be set for a title bar.
    facts["caption"] = (style & WS_CAPTION) == WS_CAPTION;
    facts["resizable"] = (style & WS_THICKFRAME) != 0;
    facts["maximize_box"] = (style & WS_MAXIMIZEBOX) != 0;
    facts["minimize_box"] = (style & WS_MINIMIZEBOX) != 0;
    facts["visible"] = IsWindowVisible(window) != FALSE;
    facts["foreground"] = GetForegroundWindow() == window;
    facts["dpi"] = GetDpiForWindow(window);
    facts["per_monitor_aware"] =
        GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(window)) ==
        DPI_AWARENESS_PER_MONITOR_AWARE;
    // Either a large icon set on the window or an icon on its class counts.
    facts["icon"] = SendMessageW(window, WM_GETICON, ICON_BIG, 0) != 0 ||
                    GetClassLongPtrW(window, GCLP_HICON) != 0;
    MINMAXINFO limits{};
    // Sent to the program's own window procedure, whose WM_GETMINMAXINFO handling supplies
    // ptMinTrackSize.
    SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    // The least client area the frame allows.
    RECT frame{0, 0, 0, 0};
    // On an empty rectangle, AdjustWindowRectExForDpi yields just the frame: negative left and
    // top, positive right and bottom, at the window's own DPI, with no menu.
    AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(style), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)),
                             GetDpiForWindow(window));
    // Subtracts the frame from the least outer size. For example, a least track size of 816 by 639
    // with a frame of 16 by 39 gives a least client area of 800 by 600.
    facts["min_client"] = {limits.ptMinTrackSize.x - (frame.right - frame.left),
                           limits.ptMinTrackSize.y - (frame.bottom - frame.top)};
    return facts;
}

// Ends a played run: adds the replies, writes report.json and asks the program's window to close.
void finish(WebView* view) {
    Json& report = run().report;
    Json replies = Json::object();
    // JSON object keys are strings, so each id is written in decimal; replies filed under -1
    // appear under "-1".
    for (const auto& [id, messages] : view->replies) replies[std::to_string(id)] = messages;
    report["replies"] = replies;
    // Pretty-printed with two spaces; the temporary stream is closed at the end of the statement,
    // before the window is asked to close.
    std::ofstream(report_folder() / L"report.json") << report.dump(2);
    // Posted, not sent, so the window closes after this timer callback has returned to the
    // program's loop.
    PostMessageW(view->parent_, WM_CLOSE, 0, 0);
}

// Polls for a condition through the program's loop with a generous limit; records whether it
// held in time, then goes on either way.
void wait_for(const std::string& name, std::function<bool()> done, std::function<void()> next) {
    // The deadline is fixed once, when waiting starts; polls come about every 20 ms until it
    // passes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    // The step is shared so that it can queue itself again; the lambda captures step by value, so
    // it holds a reference to itself.
    auto step = std::make_shared<std::function<void()>>();
    *step = [=] {
        const bool held = done();
        if (!held && std::chrono::steady_clock::now() < deadline) {
            // Each retry queues a copy of the same function, which holds the same shared step.
            later(*step, 20);
            return;
        }
        // The report records whether the condition held in time, and the next stage runs either
        // way, so one stage's failure does not stop the ones after it.
        run().report[name] = held;
        next();
        // Clearing the step inside its own call would destroy the lambda while it is running, so
        // it is cleared by one more timer once the call has returned.
        later([step] { step->operator=(nullptr); });  // breaks the cycle once it has run
    };
    // The first check is also deferred, so the condition is never tested inside the call that
    // started the wait.
    later(*step, 20);
}

// The page's calls: what each is, and the ids of those still unanswered are watched.
void run_bridge(WebView* view, const std::string& origin) {
    // Plays the page's script against the bridge in four stages, each waited for before the next
    // starts, and then leaves the page.
    Json& report = run().report;
    std::smatch found;
    const std::string script = view->scripts.empty() ? std::string() : view->scripts.front();
    std::string key;
    // The key is taken from the first injected script by searching for var key = "..." with hex
    // digits; only its length goes into the report.
    if (std::regex_search(script, found, std::regex("var key = \"([0-9a-f]+)\""))) key = found[1];
    report["key_length"] = key.size();
    // Looks for the script's check of the exact origin the page was loaded from, built from the
    // origin given here.
    report["script_guards_origin"] =
        script.find("window.location.origin !== \"" + origin + "\"") != std::string::npos;
    report["script_defines_ipc"] = script.find("__QUORVANEL_IPC__") != std::string::npos;

    const std::string page = origin + "/index.html";
    // Each document's bridge sends a token of its own; ids start at 1 in every document.
    auto call = [&](long long id, const std::string& cmd, Json args, const std::string& with_key,
                    const std::string& document = "first-document") {
        return Json{{"id", id},
                    {"page", document},
                    {"cmd", cmd},
                    {"key", with_key},
                    {"args", std::move(args)}};
    };
    // Call 1 is a normal call with the right key; 2 names an unknown command; 3 carries 64 zeros
    // instead of the key; 4 comes from another site; 5 changes the window title.
    post_from_page(view, page, call(1, "plugin:app|version", Json::object(), key));
    post_from_page(view, page, call(2, "no_such_command", Json::object(), key));
    post_from_page(view, page, call(3, "plugin:app|version", Json::object(), std::string(64, '0')));
    post_from_page(view, "https://example.com/",
                   call(4, "plugin:app|version", Json::object(), key));
    post_from_page(view, page, call(5, "plugin:window|set_title", {{"title", "x"}}, key));
    // A thousand calls, ids 1000 to 1999, each scanning a folder that does not exist;
    // first_calls_answered holds only once all of them have replies.
    for (long long id = 1000; id < 2000; ++id)
        post_from_page(view, page,
                       call(id, "scan_directory", {{"path", "C:\\qv-no-such-folder\\x"}}, key));
    // A navigation that starts and ends in no new document (cancelled or failed) leaves the
    // document: its calls from before and after it are answered.
    auto abandon = [view, page, call, key] {
        post_from_page(view, page, call(6, "plugin:app|version", Json::object(), key));
        // The result of this navigation is recorded; call 6 is made before it and call 9 after it,
        // and abandoned_answered waits for both.
        run().report["abandoned_cancelled"] = navigation_cancelled(view, page);
        post_from_page(view, page, call(9, "plugin:app|version", Json::object(), key));
    };
    // Then a reply for a document that has gone is dropped, and the next document's arrives.
    // The old document still posts after the navigation has started, with the id the new
    // document's first call has; both are answered after that call has been made.
    auto reload = [view, page, call, key] {
        post_from_page(view, page, call(7, "plugin:app|version", Json::object(), key));
        // Call 7 comes before the navigation; the old document's call 8 after it, before
        // content_loading, is the one whose reply is dropped.
        run().report["reload_cancelled"] = navigation_cancelled(view, page);
        post_from_page(view, page, call(8, "no_such_command", Json::object(), key));
        content_loading(view);
        // The new document's call with the same id 8; reload_answered waits only for a reply to 8.
        post_from_page(view, page,
                       call(8, "plugin:app|version", Json::object(), key, "second-document"));
    };
    // A document that makes its first call only after the next navigation has started: the
    // call is still its own, and goes with it when the next document begins.
    auto late_first_call = [view, page, call, key] {
        // Two navigations start; content_loading between them begins the quiet document, which
        // makes its first call, 10, only after the second has started.
        navigation_cancelled(view, page);
        content_loading(view);
        navigation_cancelled(view, page);
        post_from_page(view, page,
                       call(10, "plugin:app|version", Json::object(), key, "quiet-document"));
        // The last document begins, and its call 11 is the one late_call_answered waits for.
        content_loading(view);
        post_from_page(view, page,
                       call(11, "plugin:app|version", Json::object(), key, "last-document"));
    };
    auto leave = [view] {
        // Leaving the page, or opening another window, is refused.
        Json away = Json::object();
        // A foreign site, a local file and a host that only begins with quorvanel.localhost; each
        // entry is true when the program cancelled that navigation.
        for (const char* uri : {"https://example.com/", "file:///C:/Windows/win.ini",
                                "http://quorvanel.localhost.example.com/"})
            away[uri] = navigation_cancelled(view, uri);
        run().report["navigation_away_cancelled"] = away;
        auto* args = new NewWindowArgs;
        args->uri = "https://example.com/popup";
        // With no handler for new windows, handled and window_given both stay false in the report.
        if (view->on_new_window) view->on_new_window->Invoke(view, args);
        run().report["new_window"] = {{"handled", args->handled != FALSE},
                                      {"window_given", args->new_window_given}};
        args->Release();
        // The last stage: the report is written and the window closed.
        finish(view);
    };
    auto first_calls_answered = [view] {
        bool all = true;
        // Ids 1 to 5 must all have replies, refused calls included.
        for (long long id : {1, 2, 3, 4, 5}) all = all && view->replies.contains(id);
        // The loop condition stops at the first of the thousand ids without a reply.
        for (long long id = 1000; all && id < 2000; ++id) all = view->replies.contains(id);
        return all;
    };
    auto abandoned_answered = [view] {
        return view->replies.contains(6) && view->replies.contains(9);
    };
    auto reload_answered = [view] { return view->replies.contains(8); };
    auto late_call_answered = [view] { return view->replies.contains(11); };
    // The stages run in order, each only after the previous wait has ended, whether its condition
    // held or not; leave runs last and closes the window through finish.
    wait_for("first_calls_answered", first_calls_answered, [=] {
        abandon();
        wait_for("abandoned_answered", abandoned_answered, [=] {
            reload();
            wait_for("reload_answered", reload_answered, [=] {
                late_first_call();
                wait_for("late_call_answered", late_call_answered, leave);
            });
        });
    });
}

// Plays the first page: starts the navigation, fetches the page and what it names, measures the
// window and then drives the bridge.
void play_page(WebView* view, const std::string& start) {
    Json& report = run().report;
    report["navigate"] = start;
    // The program's own start page must not be cancelled; this records whether it was.
    report["start_cancelled"] = navigation_cancelled(view, start);
    const std::string origin = start.substr(0, start.find('/', start.find("//") + 2));
    report["origin"] = origin;
    report["filters"] = view->filters;
    report["scripts"] = view->scripts.size();
    report["settings"] = {{"script", view->settings->script != FALSE},
                          {"web_messages", view->settings->messages != FALSE},
                          {"zoom_control", view->settings->zoom != FALSE}};

    // The page, then what it names, then the logo its script shows.
    Json requests = Json::array();
    std::string page, script;
    // The page body is kept so its script and stylesheet paths can be read from it.
    requests.push_back(request(view, start, 0, &page));
    std::smatch found;
    std::string script_path, style_path, logo_path;
    // Only paths under /assets/ count; if none matches, the path stays empty and the request goes
    // to the bare origin.
    if (std::regex_search(page, found, std::regex("src=\"(/assets/[^\"]+\\.js)\"")))
        script_path = found[1];
    if (std::regex_search(page, found, std::regex("href=\"(/assets/[^\"]+\\.css)\"")))
        style_path = found[1];
    requests.push_back(request(view, origin + script_path, 1, &script));
    requests.push_back(request(view, origin + style_path, 2, nullptr));
    // The logo path is read from the script's text, not from the page.
    if (std::regex_search(script, found, std::regex("(/assets/[A-Za-z0-9_-]+\\.png)")))
        logo_path = found[1];
    requests.push_back(request(view, origin + logo_path, 3, nullptr));
    // A file that does not exist, and then the page again with a query and a fragment, show how
    // the program answers both.
    requests.push_back(request(view, origin + "/assets/no-such-file.js", 4, nullptr));
    requests.push_back(request(view, origin + "/index.html?v=2#top", 5, nullptr));
    report["requests"] = requests;

    HWND window = view->parent_;
    report["window"] = window_facts(window);
    // the_controller is read without a null check, so it must have been made before the page is
    // played.
    report["bounds_before"] = {the_controller->bounds.right - the_controller->bounds.left,
                               the_controller->bounds.bottom - the_controller->bounds.top};
    report["web_view_visible"] = the_controller->visible != FALSE;
    // The web view follows the window's size.
    SetWindowPos(window, nullptr, 0, 0, 1000, 700, SWP_NOMOVE | SWP_NOZORDER);
    RECT client{};
    GetClientRect(window, &client);
    report["resized_client"] = {client.right - client.left, client.bottom - client.top};
    report["bounds_after"] = {the_controller->bounds.right - the_controller->bounds.left,
                              the_controller->bounds.bottom - the_controller->bounds.top};
    // The bridge stages run from timers after this returns, and the last of them writes the
    // report.
    run_bridge(view, origin);
}

// The switches, from the environment: QV_FAKE_WEBVIEW_START_MS (the environment takes that long
// to be made), QV_FAKE_WEBVIEW_CLOSE_MS (closing the web view takes that long, the program's loop
// running meanwhile), QV_FAKE_WEBVIEW_MODE=stay (the page is not played and the window stays
// open, driven by the test through a control window) and QV_FAKE_WEBVIEW_ENVIRONMENT=fail (the
// environment cannot be made).
UINT switch_ms(const wchar_t* name) {
    // Sixteen characters are enough for any millisecond value; a longer value reads as 0.
    wchar_t buffer[16] = {};
    const DWORD n = GetEnvironmentVariableW(name, buffer, 16);
    // _wtoi gives 0 for text that is not a number, so an unset or odd value means no delay.
    return n > 0 && n < 16 ? static_cast<UINT>(_wtoi(buffer)) : 0;
}

bool environment_fails() {
    wchar_t buffer[8] = {};
    const DWORD n = GetEnvironmentVariableW(L"QV_FAKE_WEBVIEW_ENVIRONMENT", buffer, 8);
    // The returned length excludes the terminator, so only a value of exactly four characters can
    // match; the comparison is case-sensitive.
    return n == 4 && std::wstring_view(buffer, 4) == L"fail";
}

bool stays_open() {
    wchar_t buffer[8] = {};
    const DWORD n = GetEnvironmentVariableW(L"QV_FAKE_WEBVIEW_MODE", buffer, 8);
    // As in environment_fails: only the exact text stay turns this mode on.
    return n == 4 && std::wstring_view(buffer, 4) == L"stay";
}

// Runs the program's messages for a while, as a runtime does that waits for its processes.
void run_messages_for(UINT ms) {
    // GetTickCount64 does not wrap, so the deadline stays valid however long the machine has been
    // running.
    const ULONGLONG end = GetTickCount64() + ms;
    while (GetTickCount64() < end) {
        // Sleeps until input arrives or the time is up, then dispatches everything waiting, timer
        // work included.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - GetTickCount64()),
                                  QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // A quit seen here is posted again so the program's own loop still receives it and
            // ends, then waiting stops early.
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                return;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

// What the test asks of an open page, through a message-only window of this class in the
// program's process: WM_APP keeps the program busy for wParam ms; WM_APP + 1 writes
// mark-<wParam>.txt; WM_APP + 2 asks the program to exit from the page and, in the same turn,
// hands a start over to it, writing its answer to handover-after-exit.txt; WM_APP + 3 stops
// the program's message handling for good.
constexpr wchar_t control_class[] = L"qv-fake-runtime-control";

// Serves the test's requests while the page stays open. The web view pointer comes from the
// window's user data; until open_control_window sets it, it is null, and messages arriving before
// then go to the default handling.
LRESULT CALLBACK control_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto* view = reinterpret_cast<WebView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
        case WM_APP:
            // Blocks the program's thread for wParam milliseconds, so its windows handle nothing
            // meanwhile.
            Sleep(static_cast<DWORD>(wparam));
            return 0;
        case WM_APP + 1:
            // The mark file shows the test that this message, with this number, has been handled.
            std::ofstream(report_folder() / (L"mark-" + std::to_wstring(wparam) + L".txt"))
                << "handled\n";
            return 0;
        case WM_APP + 2: {
            wchar_t source[256] = {};
            LPWSTR raw = nullptr;
            // The page's address is the one Navigate stored; at most 255 characters are copied
            // into the zeroed buffer, so it stays terminated.
            if (SUCCEEDED(view->get_Source(&raw)) && raw != nullptr) {
                wcsncpy(source, raw, 255);
                CoTaskMemFree(raw);
            }
            std::smatch found;
            const std::string script = view->scripts.empty() ? std::string() : view->scripts[0];
            // The key is read from the first injected script as run_bridge does; an empty key is
            // sent if none is found.
            const std::string key =
                std::regex_search(script, found, std::regex("var key = \"([0-9a-f]+)\""))
                    ? std::string(found[1])
                    : std::string();
            // Sent as the page would send it, from the current address, before the hand-over below
            // in the same message.
            post_from_page(view, narrow(source),
                           Json{{"id", 1},
                                {"page", "first-document"},
                                {"cmd", "plugin:process|exit"},
                                {"key", key},
                                {"args", {{"code", 0}}}});
            HWND handover = FindWindowW(L"com.quorvanel.desktop-sic", L"com.quorvanel.desktop-siw");
            // The length is given, so the string keeps all nine bytes, the embedded zero included.
            std::string text("C:\\|prog\0", 9);
            COPYDATASTRUCT data{1542, static_cast<DWORD>(text.size()), text.data()};
            // SendMessageW waits for the receiving window to answer; -1 in the file means no
            // window with that class and title was found.
            const LRESULT answer =
                handover != nullptr
                    ? SendMessageW(handover, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data))
                    : -1;
            std::ofstream(report_folder() / L"handover-after-exit.txt", std::ios::binary)
                << answer << "\n";
            return 0;
        }
        case WM_APP + 3:
            // Never returns, so this thread handles no further messages of any window.
            Sleep(INFINITE);
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

// Opens the message-only control window and stores the web view in its user data for control_proc.
void open_control_window(WebView* view) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = control_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = control_class;
    // A second registration of the class fails, but the class registered the first time remains
    // usable.
    RegisterClassExW(&wc);
    // HWND_MESSAGE makes a window that is never shown and receives only messages sent or posted to
    // it.
    HWND control = CreateWindowExW(0, control_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   wc.hInstance, nullptr);
    if (control != nullptr)
        SetWindowLongPtrW(control, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
}

HRESULT WebView::Navigate(LPCWSTR uri) {
    // The address is kept for get_Source before either mode runs, so control_proc can send from
    // it.
    source_ = narrow(uri);
    if (stays_open()) {
        // The reference keeps the web view alive for the control window, which has no way to
        // release it.
        AddRef();  // the control window's, for the life of the process
        open_control_window(this);
        return S_OK;
    }
    // The page is played from a timer, after Navigate has returned; the start address is copied
    // into the lambda.
    later([this, start = source_] { play_page(this, start); });
    return S_OK;
}

HRESULT Controller::Close() {
    // With no delay set, the wait ends at once; otherwise the program's messages keep being
    // handled inside Close until the time has passed.
    run_messages_for(switch_ms(L"QV_FAKE_WEBVIEW_CLOSE_MS"));
    // closed.txt is written only after the wait, so it shows the close has finished.
    std::ofstream(report_folder() / L"closed.txt") << "closed\n";
    return S_OK;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // The handler is required; it is called later through the program's loop.
    if (handler == nullptr) return E_INVALIDARG;
    Json& report = run().report;
    // The arguments are recorded as they arrive, at the time of the call.
    report["check_running_instance"] = check_running_instance;
    report["runtime_type"] = runtime_type;
    report["user_data_folder"] = user_data_folder ? narrow(user_data_folder) : "";
    // The folder counts as existing only if it is there as a directory when the call is made; a
    // null folder counts as missing.
    const DWORD attributes =
        user_data_folder ? GetFileAttributesW(user_data_folder) : INVALID_FILE_ATTRIBUTES;
    report["user_data_folder_exists"] =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    report["options_given"] = options != nullptr;
    // The reference keeps the handler alive until the deferred work invokes and releases it.
    handler->AddRef();
    later(
        [handler] {
            if (environment_fails()) {
                // With the failure switch on, the handler receives E_FAIL and no environment.
                handler->Invoke(E_FAIL, nullptr);
                handler->Release();
                return;
            }
            // The count starts at 1; that reference is released once the handler has had its
            // chance to keep one of its own.
            auto* environment = new Environment;
            handler->Invoke(S_OK, environment);
            handler->Release();
            // If the handler did not keep the environment, this release deletes it.
            environment->Release();
        },
        switch_ms(L"QV_FAKE_WEBVIEW_START_MS"));
    return S_OK;
}
