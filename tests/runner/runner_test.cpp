/*
 * Exercises the runner's rules for turning a finished program into one result. Non-empty trimmed
 * output wins, then trimmed error text after a non-zero exit, then a message naming the program
 * and its exit code. One leading byte-order mark is dropped from each stream and invalid UTF-8 is
 * replaced. Further tests cover exit-code text, the white-space trimmer, whole-argument passing,
 * the fixed powershell switches, missing programs, empty input and the fake tools that answer by
 * argument.
 */
#include "care/runner.hpp"

#include <gtest/gtest.h>

#include "fake_launcher.hpp"
#include "fake_tool_folder.hpp"

namespace {

using qv::care::RunResult;
using qv::fake_tool::FakeAnswer;
using qv::fake_tool::FakeToolFolder;

// U+FFFD encoded as UTF-8, the text each invalid byte is decoded to.
const std::string replacement = "\xEF\xBF\xBD";

struct DecisionCase {
    const char* label;
    std::string program;
    FakeAnswer answer;
    RunResult expected;
};

// Each case adds its program to one shared folder before running it, so a later answer under the
// same name replaces an earlier one. Every run passes the same two arguments.
void expect_decisions(const std::vector<DecisionCase>& cases) {
    FakeToolFolder tools;
    auto launcher = tools.launcher();
    for (const auto& c : cases) {
        tools.add(c.program, c.answer);
        EXPECT_EQ(qv::care::run_hidden_command(launcher, c.program, {"-n", "1"}), c.expected)
            << c.label;
    }
}

// Error text decides only after a non-zero exit: with exit code 0 and empty output, the result is
// a success with empty text even when standard error holds something. Trimming touches only the
// ends, so inner CRLFs stay.
TEST(RunHiddenCommand, DecidesByOutputThenErrorThenExitCode) {
    expect_decisions({
        {"output wins over exit code", "tool", {"one line\n", "", 1}, "one line"},
        {"output wins over error text", "tool", {"out", "err", 2}, "out"},
        {"error text alone",
         "tool",
         {"", "Access is denied.\n", 1},
         std::unexpected("Access is denied.")},
        {"blank streams name the program",
         "ping",
         {"  \r\n \n", " \n\t", 1},
         std::unexpected("ping exited with code 1")},
        {"exit 0 with only an error text", "tool", {"", "warning: slow\n", 0}, ""},
        {"exit 0 with nothing at all", "tool", {"", "", 0}, ""},
        {"trimmed at both ends only",
         "tool",
         {"  \nline one\nline two\n\n", "", 0},
         "line one\nline two"},
        {"inner CRLF kept", "tool", {"\r\na\r\nb\r\n", "", 0}, "a\r\nb"},
        {"invalid byte replaced",
         "tool",
         {"a\x81"
          "b",
          "", 0},
         "a" + replacement + "b"},
        {"invalid byte in error text", "tool", {"", "\x81", 3}, std::unexpected(replacement)},
    });
}

// The mark goes before trimming, so white space right after it is trimmed too. Only the first mark
// goes, a mark inside the text stays, and a stream holding only a mark counts as empty.
TEST(RunHiddenCommand, DropsOneLeadingByteOrderMarkFromEachStream) {
    const std::string mark = "\xEF\xBB\xBF";
    expect_decisions({
        {"before the output", "tool", {mark + "True\r\n", "", 0}, "True"},
        {"before white space", "tool", {mark + " \r\nTrue", "", 0}, "True"},
        {"only one goes", "tool", {mark + mark + "x", "", 0}, mark + "x"},
        {"inside it stays", "tool", {"a" + mark + "b", "", 0}, "a" + mark + "b"},
        {"before the error text",
         "tool",
         {"", mark + "Access is denied.\r\n", 1},
         std::unexpected("Access is denied.")},
        {"a mark alone is no output",
         "ping",
         {mark + "\r\n", mark, 1},
         std::unexpected("ping exited with code 1")},
    });
}

#ifdef _WIN32
// Codes from the high bit up are written in hex, while 0x7fffffff stays decimal.
TEST(RunHiddenCommand, WritesLargeExitCodesInHex) {
    expect_decisions({
        {"access violation",
         "tool",
         {"", "", 3221225477u},
         std::unexpected("tool exited with code 0xc0000005")},
        {"just below the hex range",
         "tool",
         {"", "", 0x7fffffffu},
         std::unexpected("tool exited with code 2147483647")},
    });
}
#else
// A program killed by signal 9 is reported as 128 plus the signal number, 137, as a POSIX shell
// reports it.
TEST(RunHiddenCommand, ReportsDeathBySignalLikeAShell) {
    FakeToolFolder tools;
    tools.add("fake_tool");
    auto launcher = tools.launcher();
    EXPECT_EQ(qv::care::run_hidden_command(launcher, "fake_tool", {"--signal", "9"}),
              RunResult(std::unexpected("fake_tool exited with code 137")));
}
#endif

// exit_code_text switches to 0x-prefixed lowercase hex at 2147483648, the first value with bit 31
// set. decide_run_result uses it on every platform, as the last check shows.
TEST(ExitCodeText, HexFromTheHighBitOn) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "0"},
        {1, "1"},
        {2147483647u, "2147483647"},
        {2147483648u, "0x80000000"},
        {3221225477u, "0xc0000005"},
        {4294967295u, "0xffffffff"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(qv::care::exit_code_text(code), text) << code;
    EXPECT_EQ(qv::care::decide_run_result("ping", {"", "", 3221225477u}),
              RunResult(std::unexpected("ping exited with code 0xc0000005")));
}

// Each listed character, one to three UTF-8 bytes long, is stripped from both ends however often
// it repeats. Look-alikes stay, a two-byte letter is not cut, and text made only of white space
// becomes empty.
TEST(TrimWhiteSpace, StripsExactlyUnicodeWhiteSpace) {
    const char* white[] = {"\t",           "\n",           "\v",
                           "\f",           "\r",           " ",
                           "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                           "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
                           "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                           "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const std::string w : white)
        EXPECT_EQ(qv::care::trim_white_space(w + "x y" + w + w), "x y") << w;
    // Look-alikes that are not White_Space stay: zero-width space, BOM, Mongolian vowel separator.
    const char* kept[] = {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE1\xA0\x8E"};
    for (const std::string k : kept)
        EXPECT_EQ(qv::care::trim_white_space(k + "x" + k), k + "x" + k);
    EXPECT_EQ(qv::care::trim_white_space(" \xC3\xA9 "), "\xC3\xA9");
    EXPECT_EQ(qv::care::trim_white_space(" \r\n "), "");
}

// Quotes, trailing backslashes, line breaks, shell and cmd special characters, non-ASCII text and
// empty arguments all reach the program exactly, so no layer adds quoting, expansion or splitting.
TEST(RunHiddenCommand, PassesEachArgumentWhole) {
    FakeToolFolder tools;
    tools.add("tool", FakeAnswer{.echo_arguments = true});
    auto launcher = tools.launcher();
    const std::vector<std::string> args = {
        "",
        "plain",
        "two words",
        "tab\there",
        "\"quoted\"",
        "a\"b",
        "trailing\\",
        "trailing two\\\\",
        "back\\\"quote",
        "\\\\server\\share",
        "line\nbreak",
        "crlf\r\nend",
        "",
        " ",
        "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80",
        "%PATH%",
        "a^b&c|d<e>f",
    };
    const auto result = qv::care::run_hidden_command(launcher, "tool", args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(qv::fake_tool::decode_echoed_arguments(*result), args);
}

// The script goes after -NoProfile, -NonInteractive and -Command as one argument, with its CRs,
// tabs, quotes and backslashes intact.
TEST(RunPowershell, SendsTheScriptAsTheFourthArgumentUnchanged) {
    FakeToolFolder tools;
    tools.add("powershell", FakeAnswer{.echo_arguments = true});
    auto launcher = tools.launcher();
    const std::string script =
        "$s = Get-MpComputerStatus\r\n"
        "if ($s) { Write-Output \"ok \\\"$($s.AMServiceEnabled)\\\"\" }\n"
        "  'C:\\Windows\\Temp\\' | Out-Null\n\t\"end\\\\\"";
    const auto result = qv::care::run_powershell(launcher, script);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(qv::fake_tool::decode_echoed_arguments(*result),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", script}));
}

// Both the overload taking a launcher and the one without it report a missing program as Failed to
// run, then the name, then the launcher's reason.
TEST(RunPowershell, ReportsAMissingPowershell) {
    FakeToolFolder empty;
    auto launcher = empty.launcher();
    EXPECT_EQ(qv::care::run_powershell(launcher, "Get-Date"),
              RunResult(std::unexpected("Failed to run powershell: program not found")));
    EXPECT_EQ(
        qv::care::run_hidden_command("qv-no-such-tool-anywhere", {}),
        RunResult(std::unexpected("Failed to run qv-no-such-tool-anywhere: program not found")));
}

TEST(RunHiddenCommand, GivesTheProgramNoInput) {
    FakeToolFolder tools;
    tools.add("tool", FakeAnswer{.read_input = true});
    auto launcher = tools.launcher();
    // The fake tool reads its input to the end and reports zero bytes, so the program is given
    // empty input.
    EXPECT_EQ(qv::care::run_hidden_command(launcher, "tool", {}), RunResult("read 0 bytes"));
}

// Commands that run several scripts through one powershell get the answer meant for each.
TEST(FakeTools, ChooseTheAnswerByArgument) {
    // An answer with when_argument_contains is used when an argument contains that text. The
    // answer without one serves every other call, even though it is listed before the Defender
    // rule.
    FakeToolFolder tools;
    tools.add("powershell",
              std::vector<FakeAnswer>{
                  {.standard_output = "disk answer", .when_argument_contains = "Get-PhysicalDisk"},
                  {.standard_output = "default answer"},
                  {.standard_error = "defender failed",
                   .exit_code = 1,
                   .when_argument_contains = "Get-MpComputerStatus"},
              });
    auto launcher = tools.launcher();
    EXPECT_EQ(qv::care::run_powershell(launcher, "Get-PhysicalDisk | ConvertTo-Json"),
              RunResult("disk answer"));
    EXPECT_EQ(qv::care::run_powershell(launcher, "Get-MpComputerStatus"),
              RunResult(std::unexpected("defender failed")));
    EXPECT_EQ(qv::care::run_powershell(launcher, "Get-Date"), RunResult("default answer"));

    // FakeLauncher answers in-process from a list of program, argument text and result. A listed
    // error is wrapped like a real launch failure, an unlisted program is not found, and every
    // call is recorded, failed ones included.
    qv::fake_tool::FakeLauncher fake(
        {{"ping", "", qv::platform::ProcessOutput{"Reply from 1.1.1.1", "", 0}},
         {"powershell", "Get-Date", std::unexpected("Access is denied. (os error 5)")}});
    EXPECT_EQ(qv::care::run_hidden_command(fake, "ping", {"-n", "1"}),
              RunResult("Reply from 1.1.1.1"));
    EXPECT_EQ(
        qv::care::run_powershell(fake, "Get-Date"),
        RunResult(std::unexpected("Failed to run powershell: Access is denied. (os error 5)")));
    EXPECT_EQ(qv::care::run_hidden_command(fake, "nslookup", {}),
              RunResult(std::unexpected("Failed to run nslookup: program not found")));
    ASSERT_EQ(fake.calls().size(), 3u);
    // The recorded arguments for the second call equal powershell_arguments, the list
    // run_powershell sends.
    EXPECT_EQ(fake.calls()[1].arguments, qv::care::powershell_arguments("Get-Date"));
}

}  // namespace
