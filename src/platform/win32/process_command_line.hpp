#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::platform::win32 {

// Appends one argument so that CommandLineToArgvW and the C runtime read it back unchanged:
// quoted when empty or holding a blank or tab; quotes escaped; backslashes doubled only where
// they precede a quote.
void append_command_line_argument(std::wstring& line, std::wstring_view argument);

// The quoted program path followed by each argument, separated by single blanks.
std::wstring build_command_line(std::wstring_view program,
                                const std::vector<std::wstring>& arguments);

}  // namespace qv::platform::win32
