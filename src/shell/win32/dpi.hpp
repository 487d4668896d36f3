#pragma once

#include <windows.h>

#include <functional>

namespace qv::shell::win32 {

// An entry point of a system library looked up at run time; nullptr where this Windows lacks
// it. The window's scaling calls came in steps (8.1, 10 version 1607, 1703): imported directly,
// one missing call keeps the whole program from starting on an older system.
using EntryLookup = std::function<void*(const wchar_t* library, const char* name)>;

// The real lookup: user32 and shcore from the system folder.
EntryLookup system_entry_lookup();

enum class DpiAwareness { per_monitor_v2, per_monitor, system, unaware };

// Makes the process aware of the scale, the newest way this Windows offers first:
// SetProcessDpiAwarenessContext (10 version 1703), SetProcessDpiAwareness (shcore, 8.1), then
// SetProcessDPIAware. A call that fails (the awareness was set already) gives the next a turn.
DpiAwareness make_process_dpi_aware(const EntryLookup& lookup);

// The scale of the system and of a window, and a frame for a client size at a scale, with the
// calls of 10 version 1607 where they exist and their older counterparts where not.
class DpiCalls {
  public:
    explicit DpiCalls(const EntryLookup& lookup);
    UINT system_dpi() const;
    UINT window_dpi(HWND window) const;
    void adjust_frame(RECT& frame, DWORD style, DWORD ex_style, UINT dpi) const;

  private:
    using ForSystem = UINT(WINAPI*)();
    using ForWindow = UINT(WINAPI*)(HWND);
    using ForMonitor = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    using AdjustForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    ForSystem for_system_ = nullptr;
    ForWindow for_window_ = nullptr;
    ForMonitor for_monitor_ = nullptr;
    AdjustForDpi adjust_for_dpi_ = nullptr;
};

}  // namespace qv::shell::win32
