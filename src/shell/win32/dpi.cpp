/*
 * Finds each Windows scaling call at run time through an EntryLookup and falls back, call by call,
 * to an older one where it is absent. make_process_dpi_aware tries three ways of setting the
 * process's awareness in order and reports the first that succeeds. DpiCalls looks its four entry
 * points up once, at construction, so each later query only tests a pointer. A lookup that answers
 * nullptr never fails anything: it only selects the older path.
 */
#include "shell/win32/dpi.hpp"

namespace qv::shell::win32 {
namespace {

// Declared here: the oldest systems we start on lack them, so nothing may import them.
using SetContextFn = BOOL(WINAPI*)(HANDLE);
using SetAwarenessFn = HRESULT(WINAPI*)(int);
using SetAwareFn = BOOL(WINAPI*)();
constexpr int kProcessPerMonitorDpiAware = 2;   // PROCESS_PER_MONITOR_DPI_AWARE
constexpr int kMonitorEffectiveDpi = 0;         // MDT_EFFECTIVE_DPI
const auto kPerMonitorAwareV2 = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4));

// A null answer from the lookup stays null after the cast, and every caller tests for null before
// calling.
template <class Fn>
Fn entry(const EntryLookup& lookup, const wchar_t* library, const char* name) {
    return reinterpret_cast<Fn>(lookup(library, name));
}

// The fallback when GetDpiForSystem is absent is the horizontal pixels per inch of the screen's
// device context. USER_DEFAULT_SCREEN_DPI is used instead when no context can be had or it reports
// zero or less.
UINT screen_dpi() {
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) return USER_DEFAULT_SCREEN_DPI;
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

}  // namespace

EntryLookup system_entry_lookup() {
    return [](const wchar_t* library, const char* name) -> void* {
        // A library the process has loaded already is used as it is. Otherwise only the system
        // folder is searched, and a missing library or entry point gives nullptr.
        HMODULE module = GetModuleHandleW(library);
        // Loaded once and kept: the entry points are used until the process ends.
        if (module == nullptr)
            module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) return nullptr;
        return reinterpret_cast<void*>(GetProcAddress(module, name));
    };
}

// Each step runs only when the one before is absent or fails, so a lookup that finds nothing at
// all gives unaware.
DpiAwareness make_process_dpi_aware(const EntryLookup& lookup) {
    if (auto set_context = entry<SetContextFn>(lookup, L"user32.dll", "SetProcessDpiAwarenessContext");
        set_context != nullptr && set_context(kPerMonitorAwareV2))
        return DpiAwareness::per_monitor_v2;
    if (auto set_awareness = entry<SetAwarenessFn>(lookup, L"shcore.dll", "SetProcessDpiAwareness");
        set_awareness != nullptr && SUCCEEDED(set_awareness(kProcessPerMonitorDpiAware)))
        return DpiAwareness::per_monitor;
    if (auto set_aware = entry<SetAwareFn>(lookup, L"user32.dll", "SetProcessDPIAware");
        set_aware != nullptr && set_aware())
        return DpiAwareness::system;
    return DpiAwareness::unaware;
}

DpiCalls::DpiCalls(const EntryLookup& lookup)
    : for_system_(entry<ForSystem>(lookup, L"user32.dll", "GetDpiForSystem")),
      for_window_(entry<ForWindow>(lookup, L"user32.dll", "GetDpiForWindow")),
      for_monitor_(entry<ForMonitor>(lookup, L"shcore.dll", "GetDpiForMonitor")),
      adjust_for_dpi_(entry<AdjustForDpi>(lookup, L"user32.dll", "AdjustWindowRectExForDpi")) {}

UINT DpiCalls::system_dpi() const {
    return for_system_ != nullptr ? for_system_() : screen_dpi();
}

// The window's own call comes first. Next is the effective scale of the monitor nearest the
// window, accepted only when the call succeeds with a positive horizontal value. Last is the
// system scale. A window on a 144 dpi monitor without GetDpiForWindow thus gets 144 from the
// monitor call.
UINT DpiCalls::window_dpi(HWND window) const {
    if (for_window_ != nullptr) return for_window_(window);
    UINT x = 0, y = 0;
    if (for_monitor_ != nullptr &&
        SUCCEEDED(for_monitor_(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST),
                               kMonitorEffectiveDpi, &x, &y)) &&
        x > 0)
        return x;
    return system_dpi();
}

// Without the per-scale call the frame is adjusted without dpi, which then goes unused.
void DpiCalls::adjust_frame(RECT& frame, DWORD style, DWORD ex_style, UINT dpi) const {
    if (adjust_for_dpi_ != nullptr)
        adjust_for_dpi_(&frame, style, FALSE, ex_style, dpi);
    else
        AdjustWindowRectEx(&frame, style, FALSE, ex_style);
}

}  // namespace qv::shell::win32
