#pragma once

#include <string>

namespace qv::platform {

// A system error: its code and the system's description, "<message> (os error <code>)".
struct OsError {
    int code = 0;
    std::string text;
};

// The system's description of an error number in the form above.
std::string describe_os_error(int code);

}  // namespace qv::platform
