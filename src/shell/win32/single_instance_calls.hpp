#pragma once

#include <windows.h>

#include <string>

namespace qv::shell::win32 {

// The Windows calls whose rules decide the second start: the mutex, finding the running copy,
// the foreground grant, the message filter and the hand-over itself. Wine enforces none of
// these rules, so the tests check through this seam which calls are made, how and in which order.
class SingleInstanceCalls {
  public:
    struct Mutex {
        HANDLE handle = nullptr;
        DWORD error = ERROR_SUCCESS;  // GetLastError right after the call
    };
    struct Sent {
        bool delivered = false;       // the receiver answered within the limit
        LRESULT result = 0;           // its answer
        DWORD error = ERROR_SUCCESS;  // GetLastError when not delivered; ERROR_TIMEOUT at the limit
    };

    virtual ~SingleInstanceCalls() = default;
    // CreateMutexW with no security attributes and initial ownership requested.
    virtual Mutex create_mutex(const std::wstring& name) = 0;
    virtual HWND find_window(const std::wstring& class_name, const std::wstring& title) = 0;
    // GetWindowThreadProcessId's process; 0 when the window has gone.
    virtual DWORD window_process(HWND window) = 0;
    virtual bool allow_set_foreground_window(DWORD process) = 0;
    // SendMessageTimeoutW of WM_COPYDATA with wParam 0 and SMTO_ABORTIFHUNG: returns once the
    // receiver has answered, at the limit, or at once when the receiver is hung.
    virtual Sent send_copy_data(HWND window, const COPYDATASTRUCT& data, DWORD limit_ms) = 0;
    // ChangeWindowMessageFilterEx with MSGFLT_ALLOW.
    virtual bool allow_message(HWND window, UINT message) = 0;
    // WaitForSingleObject on the mutex: true once it is ours (released or abandoned).
    virtual bool wait_for_mutex(HANDLE mutex, DWORD milliseconds) = 0;
    // Sleep.
    virtual void pause(DWORD milliseconds) = 0;
    // GetTickCount64.
    virtual ULONGLONG now_ms() = 0;
};

// The real calls.
SingleInstanceCalls& system_single_instance_calls();

}  // namespace qv::shell::win32
