// Stands in for the external tools: prints given bytes on its two streams and exits with a
// given code. A copy reads its answers from "<its own name>.fixture" beside it when that file
// exists, and from its arguments otherwise.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include "platform/text.hpp"
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

struct Answer {
    std::string standard_output;
    std::string standard_error;
    std::uint32_t exit_code = 0;
    unsigned long repeat = 1;
    bool echo_arguments = false;
    bool read_input = false;
    std::string wait_for;
    int signal = 0;
};

void set(Answer& answer, const std::string& key, const std::string& value) {
    if (key == "stdout")
        answer.standard_output = value;
    else if (key == "stderr")
        answer.standard_error = value;
    else if (key == "exit")
        answer.exit_code = static_cast<std::uint32_t>(std::stoull(value));
    else if (key == "repeat")
        answer.repeat = std::stoul(value);
    else if (key == "echo-args")
        answer.echo_arguments = true;
    else if (key == "read-stdin")
        answer.read_input = true;
    else if (key == "wait-for")
        answer.wait_for = value;
    else if (key == "signal")
        answer.signal = std::stoi(value);
}

bool is_flag(const std::string& key) {
    return key == "echo-args" || key == "read-stdin";
}

// Records of "<key> <length>\n<value bytes>\n", so values may hold any byte. A "when" record
// starts another answer, chosen when an argument contains its value; the first answer without
// one is the default.
Answer parse_fixture(const std::string& text, const std::vector<std::string>& args) {
    std::vector<std::pair<std::string, Answer>> answers;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto blank = text.find(' ', pos);
        const auto eol = text.find('\n', blank);
        if (blank == std::string::npos || eol == std::string::npos) break;
        const auto length = std::stoull(text.substr(blank + 1, eol - blank - 1));
        const auto key = text.substr(pos, blank - pos);
        auto value = text.substr(eol + 1, length);
        if (key == "when" || answers.empty())
            answers.emplace_back(key == "when" ? value : "", Answer{});
        if (key != "when") set(answers.back().second, key, value);
        pos = eol + 1 + length + 1;
    }
    for (const auto& [needle, answer] : answers) {
        for (const auto& arg : args) {
            if (!needle.empty() && arg.find(needle) != std::string::npos) return answer;
        }
    }
    for (const auto& [needle, answer] : answers) {
        if (needle.empty()) return answer;
    }
    return {};
}

Answer parse_arguments(const std::vector<std::string>& args) {
    Answer answer;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) != 0) continue;
        const auto key = args[i].substr(2);
        if (is_flag(key))
            set(answer, key, "");
        else if (i + 1 < args.size())
            set(answer, key, args[++i]);
    }
    return answer;
}

std::string echo(const std::vector<std::string>& args) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto& arg : args) {
        text += '[';
        for (unsigned char c : arg) {
            text += digits[c >> 4];
            text += digits[c & 15];
        }
        text += "]\n";
    }
    return text;
}

#ifdef _WIN32
std::vector<std::string> arguments() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(qv::text::narrow(argv[i]));
    LocalFree(argv);
    return args;
}

std::filesystem::path own_path() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return buffer;
}

void write_all(int stream, const std::string& bytes) {
    HANDLE handle = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 65536));
        if (!WriteFile(handle, bytes.data() + done, chunk, &written, nullptr)) ExitProcess(90);
        done += written;
    }
}

std::size_t read_input() {
    HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    std::size_t total = 0;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
    return total;
}

[[noreturn]] void finish(const Answer& answer) {
    ExitProcess(answer.exit_code);
}
#else
std::vector<std::string> arguments(int argc, char** argv) {
    return {argv + 1, argv + argc};
}

std::filesystem::path own_path() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

void write_all(int stream, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(stream, bytes.data() + done, bytes.size() - done);
        if (n < 0) _exit(90);
        done += static_cast<std::size_t>(n);
    }
}

std::size_t read_input() {
    std::size_t total = 0;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(0, buffer, sizeof buffer)) > 0) total += static_cast<std::size_t>(got);
    return total;
}

[[noreturn]] void finish(const Answer& answer) {
    if (answer.signal != 0) ::kill(::getpid(), answer.signal);
    _exit(static_cast<int>(answer.exit_code));
}
#endif

}  // namespace

#ifdef _WIN32
int main() {
    const auto args = arguments();
#else
int main(int argc, char** argv) {
    const auto args = arguments(argc, argv);
#endif
    auto fixture = own_path();
    fixture.replace_extension(".fixture");
    Answer answer;
    if (std::ifstream in(fixture, std::ios::binary); in) {
        answer = parse_fixture(
            {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, args);
    } else {
        answer = parse_arguments(args);
    }
#ifdef _WIN32
    // A narrow name would be read in the ANSI code page.
    const std::filesystem::path wait_for(qv::text::widen(answer.wait_for));
#else
    const std::filesystem::path wait_for(answer.wait_for);
#endif
    while (!answer.wait_for.empty() && !std::filesystem::exists(wait_for))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (answer.read_input)
        answer.standard_output += "read " + std::to_string(read_input()) + " bytes";
    if (answer.echo_arguments) answer.standard_output += echo(args);
    // Standard error first and in full: a runner that reads standard output to its end before
    // standard error stalls on a large answer.
    std::string err, out;
    for (unsigned long i = 0; i < answer.repeat; ++i) err += answer.standard_error;
    for (unsigned long i = 0; i < answer.repeat; ++i) out += answer.standard_output;
    write_all(2, err);
    write_all(1, out);
    finish(answer);
}
