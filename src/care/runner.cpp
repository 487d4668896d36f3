/*
 * Helpers that run external programs hidden and turn what they leave behind into one RunResult. A
 * run goes from run_powershell, which builds the fixed switches, to run_hidden_command, then
 * start_hidden_command (which adds a launch-failure prefix), and finally decide_run_result. There,
 * each stream is decoded leniently, loses a leading byte-order mark and is trimmed of Unicode
 * white space. The overloads without a launcher use the platform's system launcher.
 */
#include "care/runner.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace qv::care {
namespace {

// Matches the code points of the Unicode White_Space property, which reach past ASCII, for example
// U+00A0 and U+3000.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::vector<std::string> powershell_arguments(std::string_view script) {
    return {"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
}

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        // decode_utf8 moves next past one whole code point, so begin always lands on a character
        // boundary.
        if (!is_white_space(qv::text::decode_utf8(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        // A decode that does not end exactly at end means the trailing bytes are not one complete
        // character, so trimming stops there.
        if (!is_white_space(qv::text::decode_utf8(text, next)) || next != end) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string decode_tool_output(std::string_view bytes) {
    std::string text = text::utf8_lossy(bytes);
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text.starts_with(byte_order_mark)) text.erase(0, byte_order_mark.size());
    return trim_white_space(text);
}

std::string exit_code_text(std::uint32_t code) {
    // For example, 1 gives "1" and 0x80000001 gives "0x80000001".
    return code >= 0x80000000u ? fmt::format("0x{:08x}", code) : fmt::format("{}", code);
}

std::string exited_with_code_text(std::string_view program, std::uint32_t code) {
    return fmt::format("{} exited with code {}", program, exit_code_text(code));
}

RunResult decide_run_result(std::string_view program, const platform::ProcessOutput& output) {
    auto out = decode_tool_output(output.standard_output);
    // Any non-empty output is a success even with a nonzero exit code. Exit code 0 with no output
    // is a success with empty text.
    if (!out.empty() || output.exit_code == 0) return out;
    auto err = decode_tool_output(output.standard_error);
    // For example, exit 1 with empty output and standard error "denied" gives the error "denied".
    // With both streams empty it gives "<program> exited with code 1".
    if (!err.empty()) return std::unexpected(std::move(err));
    return std::unexpected(exited_with_code_text(program, output.exit_code));
}

std::expected<platform::ProcessOutput, std::string> start_hidden_command(
    platform::ProcessLauncher& launcher, std::string_view program,
    const std::vector<std::string>& arguments) {
    auto output = launcher.run(program, arguments);
    // The launcher's own reason is kept after the program name, for example "Failed to run
    // powershell: <reason>".
    if (!output)
        return std::unexpected(fmt::format("Failed to run {}: {}", program, output.error()));
    return output;
}

RunResult run_hidden_command(platform::ProcessLauncher& launcher, std::string_view program,
                             const std::vector<std::string>& arguments) {
    auto output = start_hidden_command(launcher, program, arguments);
    if (!output) return std::unexpected(std::move(output.error()));
    return decide_run_result(program, *output);
}

RunResult run_hidden_command(std::string_view program, const std::vector<std::string>& arguments) {
    return run_hidden_command(platform::system_process_launcher(), program, arguments);
}

RunResult run_powershell(platform::ProcessLauncher& launcher, std::string_view script) {
    return run_hidden_command(launcher, powershell_program, powershell_arguments(script));
}

RunResult run_powershell(std::string_view script) {
    return run_powershell(platform::system_process_launcher(), script);
}

}  // namespace qv::care
