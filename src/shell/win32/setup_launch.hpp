#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Starting the Windows setup program for an update. A running program file cannot be replaced,
// so the setup is told which process to wait for; it installs once that process has ended and
// then starts the new program itself.
namespace qv::shell::update {

struct SetupLaunch {
    std::filesystem::path setup;           // the checked setup program
    std::string_view install_mode;         // "passive" runs it unattended
    std::filesystem::path install_folder;  // where the copy to replace lives
    std::uint32_t waited_process = 0;      // the process that must end first
};

// The setup's command line. The start time tells the setup the waited process apart from a
// later one that got the same number.
std::wstring setup_command_line(const SetupLaunch& launch, std::uint64_t waited_start_time);

// Starts the setup and returns once it runs; it goes on after this process ends.
std::expected<void, std::string> start_setup(const SetupLaunch& launch);

// The kind of installer that installed the copy in folder ("nsis"), as the installer recorded
// it for the current user; nothing for a copy that no installer put there.
std::optional<std::string> installer_kind_of(const std::filesystem::path& folder);

}  // namespace qv::shell::update
