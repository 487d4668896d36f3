/*
 * Appends ".exe" to names is_windows_tool accepts; any other name comes back unchanged.
 */
#include "platform/windows_tools.hpp"

namespace qv::platform {

std::string windows_tool_file_name(std::string_view program) {
    if (!is_windows_tool(program)) return std::string(program);
    return std::string(program) + ".exe";
}

}  // namespace qv::platform
