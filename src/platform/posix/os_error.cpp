/*
 * Describes an error number with the GNU strerror_r, whose returned text need not be in buf.
 */
#include "platform/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace qv::platform {

std::string describe_os_error(int code) {
    char buf[256];
    const char* message = strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", message, code);
}

}  // namespace qv::platform
