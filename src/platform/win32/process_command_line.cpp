#include "platform/win32/process_command_line.hpp"

namespace qv::platform::win32 {

void append_command_line_argument(std::wstring& line, std::wstring_view argument) {
    const bool quoted =
        argument.empty() || argument.find_first_of(L" \t") != std::wstring_view::npos;
    if (quoted) line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    // Before the closing quote the backslashes must be doubled or they would escape it.
    line.append(quoted ? backslashes * 2 : backslashes, L'\\');
    if (quoted) line += L'"';
}

std::wstring build_command_line(std::wstring_view program,
                                const std::vector<std::wstring>& arguments) {
    // A Windows path cannot hold a quote, so the program needs no escaping.
    std::wstring line = L"\"";
    line += program;
    line += L'"';
    for (const auto& argument : arguments) {
        line += L' ';
        append_command_line_argument(line, argument);
    }
    return line;
}

}  // namespace qv::platform::win32
