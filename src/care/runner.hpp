#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace qv::care {

// Success carries the program's trimmed standard output; failure carries one error text.
using RunResult = std::expected<std::string, std::string>;

inline constexpr std::string_view powershell_program = "powershell";

// The switches every PowerShell run uses, followed by the whole script as the last argument.
std::vector<std::string> powershell_arguments(std::string_view script);

// Strips Unicode White_Space from both ends of valid UTF-8; the inside stays as written.
std::string trim_white_space(std::string_view text);

// One stream of a tool as text: decoded leniently as UTF-8, one leading byte-order mark dropped
// (Windows PowerShell writes one when the console code page is UTF-8), then trimmed.
std::string decode_tool_output(std::string_view bytes);

// Decimal, or "0x" and eight lowercase hex digits from 0x80000000 on (NTSTATUS-like codes).
std::string exit_code_text(std::uint32_t code);

// "<program> exited with code <code>": the reason for a run that printed nothing.
std::string exited_with_code_text(std::string_view program, std::uint32_t code);

// Turns a finished run into its answer: output wins whatever the exit code, then standard
// error, then a text naming the program and its exit code.
RunResult decide_run_result(std::string_view program, const platform::ProcessOutput& output);

// Starts a program as run_hidden_command does and gives back all it left behind, for callers
// that judge a run by more than the output rule; the error is the runner's launch-failure text.
std::expected<platform::ProcessOutput, std::string> start_hidden_command(
    platform::ProcessLauncher& launcher, std::string_view program,
    const std::vector<std::string>& arguments);

// Runs a program by its bare name with no window and no input, and waits for it.
RunResult run_hidden_command(platform::ProcessLauncher& launcher, std::string_view program,
                             const std::vector<std::string>& arguments);
RunResult run_hidden_command(std::string_view program, const std::vector<std::string>& arguments);

// Runs one script through powershell -NoProfile -NonInteractive -Command.
RunResult run_powershell(platform::ProcessLauncher& launcher, std::string_view script);
RunResult run_powershell(std::string_view script);

}  // namespace qv::care
