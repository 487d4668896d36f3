/*
 * Checks the Windows command-line builder against the system's own splitter. Each argument is
 * built into one line after a program path that contains spaces, and CommandLineToArgvW must give
 * it back unchanged, both alone and all together. A table pins the exact text
 * append_command_line_argument writes, so quotes and escapes appear only where the argument needs
 * them.
 */
#include "platform/win32/process_command_line.hpp"

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

namespace {

using qv::platform::win32::append_command_line_argument;
using qv::platform::win32::build_command_line;

// Splits a line with CommandLineToArgvW and copies the wide strings out before LocalFree releases
// the block the call allocated. The copy has to come first because the strings live inside that
// block.
std::vector<std::wstring> split(const std::wstring& line) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> parts(argv, argv + count);
    LocalFree(argv);
    return parts;
}

TEST(CommandLine, RoundTripsThroughTheSystemSplitter) {
    const std::vector<std::wstring> hard = {
        L"",
        L"plain",
        L" ",
        L"  two  blanks  ",
        L"\t",
        L"tab\tin",
        L"\"",
        L"\"\"",
        L"a\"b",
        L"\"quoted words\"",
        L"\\",
        L"\\\\",
        L"end\\",
        L"end with blank\\",
        L"\\\"",
        L"a\\\\\"b",
        L"\\\\server\\share\\",
        L"line\nbreak",
        L"crlf\r\n",
        L"\n",
        L"multi\nline \"script\" with \\ and \\\\\"",
        L"\x00e9\x4e2d\xd83d\xde00",
        L"-Command",
        L"& { Get-Date }",
    };
    const std::wstring program = L"C:\\Program Files\\Tools\\tool.exe";
    // Each alone, so a fault shows its own argument, then all together.
    for (const auto& argument : hard) {
        const auto parts = split(build_command_line(program, {argument}));
        ASSERT_EQ(parts.size(), 2u) << "argument #" << (&argument - hard.data());
        EXPECT_EQ(parts[0], program);
        EXPECT_EQ(parts[1], argument) << "argument #" << (&argument - hard.data());
    }
    // The first part is the program; it is erased so the rest can be compared with the whole input
    // list in order.
    auto parts = split(build_command_line(program, hard));
    ASSERT_FALSE(parts.empty());
    parts.erase(parts.begin());
    EXPECT_EQ(parts, hard);
}

TEST(CommandLine, QuotesOnlyWhereNeeded) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"", L"\"\""},
        {L"plain", L"plain"},
        {L"two words", L"\"two words\""},
        {L"a\"b", L"a\\\"b"},
        {L"a\\\"b", L"a\\\\\\\"b"},
        {L"end\\", L"end\\"},
        {L"end here\\", L"\"end here\\\\\""},
        {L"a\\b", L"a\\b"},
        {L"line\nbreak", L"line\nbreak"},
    };
    for (const auto& [argument, written] : cases) {
        std::wstring line;
        append_command_line_argument(line, argument);
        EXPECT_EQ(line, written);
    }
}

}  // namespace
