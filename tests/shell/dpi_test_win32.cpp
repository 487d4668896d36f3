// The window's scaling calls looked up at run time, on Windows versions that lack the newer ones.
#include <windows.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "shell/win32/dpi.hpp"

using qv::shell::win32::DpiAwareness;
using qv::shell::win32::DpiCalls;
using qv::shell::win32::EntryLookup;

namespace {

// Records every stubbed call in the order made, with its argument, so each case can compare the
// whole sequence.
std::vector<std::string> calls;
// Shared by all stubs; each case sets it before calling, so all entry points succeed or all fail
// together.
bool succeeds = true;

// Logs the context handle as an integer, so the expected entry can name the exact value passed.
BOOL WINAPI set_context(HANDLE context) {
    calls.push_back("SetProcessDpiAwarenessContext " +
                    std::to_string(reinterpret_cast<INT_PTR>(context)));
    return succeeds;
}
HRESULT WINAPI set_awareness(int value) {
    calls.push_back("SetProcessDpiAwareness " + std::to_string(value));
    return succeeds ? S_OK : E_ACCESSDENIED;
}
BOOL WINAPI set_aware() {
    calls.push_back("SetProcessDPIAware");
    return succeeds;
}
// Writes 144 to both axes and logs the kind requested, so a caller's result can be traced to this
// stub.
HRESULT WINAPI dpi_for_monitor(HMONITOR, int kind, UINT* x, UINT* y) {
    calls.push_back("GetDpiForMonitor " + std::to_string(kind));
    *x = *y = 144;
    return S_OK;
}

using Entries = std::map<std::pair<std::wstring, std::string>, void*>;

// Copies the map into the lambda, so a temporary map (as in the scale test) stays valid. A pair
// not in the map yields nullptr, standing in for a library or entry point this Windows lacks.
EntryLookup lookup_in(const Entries& entries) {
    return [entries](const wchar_t* library, const char* name) -> void* {
        const auto found = entries.find({library, name});
        return found != entries.end() ? found->second : nullptr;
    };
}

// Keys pairing each entry point with the library it is looked up in.
const std::pair<std::wstring, std::string> kContext{L"user32.dll", "SetProcessDpiAwarenessContext"};
const std::pair<std::wstring, std::string> kAwareness{L"shcore.dll", "SetProcessDpiAwareness"};
const std::pair<std::wstring, std::string> kAware{L"user32.dll", "SetProcessDPIAware"};

// Windows 10 1703 and later, 8.1 to 10 1607, older: each takes the newest call it has, and a
// call that fails hands on to the next.
TEST(DpiAwareness, NewestAvailableCallIsTakenAndFailuresFallBack) {
    // made is the exact list of calls expected, empty when no entry point was found.
    struct Case {
        const char* what;
        Entries entries;
        bool succeed;
        DpiAwareness result;
        std::vector<std::string> made;
    };
    const Entries all{{kContext, reinterpret_cast<void*>(&set_context)},
                      {kAwareness, reinterpret_cast<void*>(&set_awareness)},
                      {kAware, reinterpret_cast<void*>(&set_aware)}};
    const Entries before_1703{{kAwareness, reinterpret_cast<void*>(&set_awareness)},
                              {kAware, reinterpret_cast<void*>(&set_aware)}};
    const Entries before_8_1{{kAware, reinterpret_cast<void*>(&set_aware)}};
    // In "every call fails", all three calls appear in order, so each failure hands on to the next
    // older call before unaware is returned. In "none", nothing is called at all.
    const Case cases[] = {
        {"10 1703", all, true, DpiAwareness::per_monitor_v2,
         {"SetProcessDpiAwarenessContext -4"}},
        {"10 1607", before_1703, true, DpiAwareness::per_monitor, {"SetProcessDpiAwareness 2"}},
        {"older", before_8_1, true, DpiAwareness::system, {"SetProcessDPIAware"}},
        {"none", {}, true, DpiAwareness::unaware, {}},
        {"every call fails", all, false, DpiAwareness::unaware,
         {"SetProcessDpiAwarenessContext -4", "SetProcessDpiAwareness 2", "SetProcessDPIAware"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        // Set before the call because the stubs read this global rather than anything passed to
        // them.
        succeeds = c.succeed;
        EXPECT_EQ(qv::shell::win32::make_process_dpi_aware(lookup_in(c.entries)), c.result);
        EXPECT_EQ(calls, c.made);
    }
}

// Without the calls of 10 1607 the window's scale comes from its monitor, and the frame from
// the plain AdjustWindowRectEx.
TEST(DpiAwareness, ScaleCallsFallBackWhereTheNewerAreMissing) {
    calls.clear();
    // Only GetDpiForMonitor is available here, so window_dpi must take the monitor's value: the
    // stub's 144, asked with kind 0.
    const DpiCalls older(lookup_in({{{L"shcore.dll", "GetDpiForMonitor"},
                                     reinterpret_cast<void*>(&dpi_for_monitor)}}));
    EXPECT_EQ(older.window_dpi(GetDesktopWindow()), 144u);
    EXPECT_EQ(calls, (std::vector<std::string>{"GetDpiForMonitor 0"}));
    HDC screen = GetDC(nullptr);
    // The screen's LOGPIXELSX is the reference value when no per-window or per-monitor call
    // exists.
    const UINT screen_dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(older.system_dpi(), screen_dpi);

    // With an empty lookup, window_dpi falls back to the same screen value as system_dpi.
    const DpiCalls oldest(lookup_in({}));
    EXPECT_EQ(oldest.window_dpi(GetDesktopWindow()), screen_dpi);
    RECT frame{0, 0, 400, 300}, plain{0, 0, 400, 300};
    // The 144 passed in has no effect here: the frame must equal plain AdjustWindowRectEx with no
    // menu.
    oldest.adjust_frame(frame, WS_OVERLAPPEDWINDOW, 0, 144);
    AdjustWindowRectEx(&plain, WS_OVERLAPPEDWINDOW, FALSE, 0);
    EXPECT_TRUE(EqualRect(&frame, &plain));

    // The real lookup finds what this system has, and nothing that it lacks.
    const EntryLookup system = qv::shell::win32::system_entry_lookup();
    // SetProcessDPIAware is expected to exist in user32.dll on every system this test runs on.
    EXPECT_NE(system(L"user32.dll", "SetProcessDPIAware"), nullptr);
    EXPECT_EQ(system(L"user32.dll", "NoSuchEntryPoint"), nullptr);
    // A missing library yields nullptr, not an error, just as a missing entry point does.
    EXPECT_EQ(system(L"no-such-library.dll", "SetProcessDPIAware"), nullptr);
}

}  // namespace
