#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace qv::fake_tool {

// What a placed copy of fake_tool does when it runs, whatever its arguments.
struct FakeAnswer {
    std::string standard_output{};
    std::string standard_error{};
    std::uint32_t exit_code = 0;
    // Each stream's text is written this many times (standard error first, in full).
    unsigned long repeat = 1;
    // Appends every argument to standard output as one "[hex bytes]" line.
    bool echo_arguments = false;
    // Reads standard input to its end first and prints "read N bytes".
    bool read_input = false;
    // Waits until this file exists before answering.
    std::filesystem::path wait_for{};
    // When not empty, this answer is given only when an argument contains this text (say, a
    // cmdlet's name in a script); the first answer without it is given otherwise.
    std::string when_argument_contains{};
};

// The built fake_tool program.
std::filesystem::path executable();

// The arguments a copy with echo_arguments printed, in order.
std::vector<std::string> decode_echoed_arguments(std::string_view output);

// A fresh temporary folder of stand-in tools, removed with everything in it at the end.
class FakeToolFolder {
  public:
    FakeToolFolder();
    ~FakeToolFolder();
    FakeToolFolder(const FakeToolFolder&) = delete;
    FakeToolFolder& operator=(const FakeToolFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Places a copy of fake_tool named `name` (".exe" added on Windows). With an answer it
    // answers as told; without one it is driven by its arguments (--stdout TEXT, --stderr TEXT,
    // --exit N, --repeat N, --echo-args, --read-stdin, --wait-for PATH, --signal N).
    std::filesystem::path add(std::string_view name, std::optional<FakeAnswer> answer = {});
    // Several answers, chosen by their when_argument_contains in the given order.
    std::filesystem::path add(std::string_view name, const std::vector<FakeAnswer>& answers);

    // A launcher that looks programs up in this folder only, so the system's own tools
    // (Wine ships ping, ipconfig, netsh and a powershell) are never found first.
    platform::SystemProcessLauncher launcher() const;

  private:
    std::filesystem::path path_;
};

}  // namespace qv::fake_tool
