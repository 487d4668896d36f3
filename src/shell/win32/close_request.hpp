#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

namespace qv::shell::win32 {

// When the close request being handled was made, for CrossingClose. in_send is what
// InSendMessageEx answers, message_time what GetMessageTime does. A close sent from another
// thread or process was never taken from the queue: the time of the last message that was is
// not its own, so it has none.
inline std::optional<std::uint32_t> close_request_time(DWORD in_send, LONG message_time) {
    if ((in_send & (ISMEX_SEND | ISMEX_NOTIFY | ISMEX_CALLBACK)) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(message_time);
}

}  // namespace qv::shell::win32
