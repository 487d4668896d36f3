/*
 * Turns an OS error code into the system's message text followed by "(os error N)". Trailing line
 * breaks and blanks are trimmed, and "Unknown error" is used when the system gives no text.
 */
#include "platform/os_error.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace qv::platform {

std::string describe_os_error(int code) {
    wchar_t* buffer = nullptr;
    const DWORD len = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (len != 0 && buffer != nullptr) {
        message = text::narrow(std::wstring_view(buffer, len));
        // FormatMessageW allocated this buffer, so LocalFree releases it.
        LocalFree(buffer);
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '\t')) {
        message.pop_back();
    }
    if (message.empty()) message = "Unknown error";
    return fmt::format("{} (os error {})", message, code);
}

}  // namespace qv::platform
