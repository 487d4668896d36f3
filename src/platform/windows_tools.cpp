/*
 * Names the network tools that take Windows arguments and offers a process-wide launcher that
 * renames them before running.
 */
#include "platform/windows_tools.hpp"

#include <array>

namespace qv::platform {

bool is_windows_tool(std::string_view program) {
    static constexpr std::array<std::string_view, 4> tools{"ipconfig", "netsh", "ping", "nslookup"};
    for (auto tool : tools) {
        // An exact, case-sensitive match.
        if (program == tool) return true;
    }
    return false;
}

ProcessLauncher& windows_tool_launcher() {
    static WindowsToolLauncher launcher(system_process_launcher());
    return launcher;
}

}  // namespace qv::platform
