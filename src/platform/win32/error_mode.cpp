#include "platform/error_mode.hpp"

#include <windows.h>

namespace qv::platform {

void fail_critical_errors_quietly() {
    // Added to the mode the parent passed on, whose other flags stay.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS);
}

}  // namespace qv::platform
