/*
 * Returns the program name unchanged: on Windows the tool is found under its own name.
 */
#include "platform/windows_tools.hpp"

namespace qv::platform {

std::string windows_tool_file_name(std::string_view program) {
    return std::string(program);
}

}  // namespace qv::platform
