#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// What a finished program left behind: its two streams as raw bytes and its exit code.
struct ProcessOutput {
    std::string standard_output;
    std::string standard_error;
    std::uint32_t exit_code = 0;
};

// Starts a program by its bare name without a console window, with the null device as input,
// and waits for it. Each argument reaches the program as exactly one argument.
class ProcessLauncher {
  public:
    virtual ~ProcessLauncher() = default;

    // The error is the system's description of why the program could not be run:
    // "program not found", or the system's message followed by " (os error N)".
    // A failure to read the program's pipes is thrown as std::system_error.
    virtual std::expected<ProcessOutput, std::string> run(
        std::string_view program, const std::vector<std::string>& arguments) = 0;
};

// The real launcher. By default a name is looked up in the program's own folder, then (on
// Windows) the system and Windows folders, then PATH; never in the current directory.
class SystemProcessLauncher final : public ProcessLauncher {
  public:
    SystemProcessLauncher() = default;
    // Looks names up in these folders only, in order: for tests that place stand-in tools where
    // the system's own search would find the real ones first.
    explicit SystemProcessLauncher(std::vector<std::filesystem::path> search_folders)
        : search_folders_(std::move(search_folders)) {}

    std::expected<ProcessOutput, std::string> run(
        std::string_view program, const std::vector<std::string>& arguments) override;
#ifndef _WIN32
    // As run, and the program also gets these descriptors of this process, at the same numbers,
    // though they are closed on exec here: no other program started meanwhile gets them.
    std::expected<ProcessOutput, std::string> run(std::string_view program,
                                                  const std::vector<std::string>& arguments,
                                                  std::span<const int> handed_on);
#endif

    // The full path that run() would start, or nothing when no such program is found.
    std::optional<std::filesystem::path> resolve(std::string_view program) const;

  private:
    std::optional<std::vector<std::filesystem::path>> search_folders_;
};

// The process-wide real launcher with the standard search order.
ProcessLauncher& system_process_launcher();

}  // namespace qv::platform
