#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/facility.hpp"

namespace qv::shell {

using SecondInstanceHandler =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// The single-instance guard as the first facility: a second start hands over and ends.
std::unique_ptr<Facility> single_instance_facility(SecondInstanceHandler on_second_instance);
// The process facility (restart after an installed update).
std::unique_ptr<Facility> process_facility();
// The update facility, with the builder's default settings.
std::unique_ptr<Facility> update_facility();
// How long an update transfer may take to connect, and a download may receive nothing.
struct UpdateTransferLimits {
    std::chrono::milliseconds connect = std::chrono::seconds(15);
    std::chrono::milliseconds stall = std::chrono::seconds(30);
};
// The same with limits of its own (tests: limits far beyond their own waits).
std::unique_ptr<Facility> update_facility(UpdateTransferLimits limits);
// Runs a checked package (the installation mode given): the system's installer by default.
using PackageInstaller = std::function<std::expected<void, std::string>(
    const std::filesystem::path& package, std::string_view install_mode)>;
// The same with an installer of its own in place of the system's (tests).
std::unique_ptr<Facility> update_facility(UpdateTransferLimits limits, PackageInstaller installer);
// True once the page has asked for a restart: the program starts again after its loop ends.
bool restart_requested();

}  // namespace qv::shell
