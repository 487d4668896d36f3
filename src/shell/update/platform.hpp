#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The parts of updating and restarting that differ between systems.
namespace qv::shell::update {

std::string_view update_target();  // "windows", "linux"
std::string_view update_arch();    // "x86_64"
// The kind of installer that installed the running copy, when known ("nsis", "run").
std::optional<std::string> installer_kind();

// A folder that only this user can read or write, for downloaded packages.
std::expected<std::filesystem::path, std::string> private_download_folder(
    std::string_view identifier);
// Creates a new file that did not exist, readable and writable only by this user.
std::expected<std::FILE*, std::string> create_private_file(const std::filesystem::path& path);
// The file name of a download's package (the system decides how it is run), made only from the
// download's own number: no text of the server reaches it, so it cannot name another folder,
// a device or a stream, and two downloads never share a file.
std::string package_file_name(std::uint64_t download);

// A package held for its check and its run: while it is held, nobody can change the bytes that
// are read from it and the bytes that run_path runs.
class HeldPackage {
  public:
    virtual ~HeldPackage() = default;
    // The next bytes, from the start on; none at the end.
    virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> into) = 0;
    // The name the installer is given to run.
    virtual std::filesystem::path run_path() const = 0;
};
std::expected<std::unique_ptr<HeldPackage>, std::string> hold_package(
    const std::filesystem::path& file);

// Runs a checked package unattended (install_mode "passive") and waits for it. On Windows,
// where a running program file cannot be replaced, it waits only until the setup runs: the setup
// installs once this process has ended and starts the new program, so restart_program then
// starts nothing.
std::expected<void, std::string> run_installer(const std::filesystem::path& package,
                                               std::string_view install_mode);

// The running program's own file, found at start-up (before an update replaces it).
std::filesystem::path running_program();
// Starts the program again with args (args[0] the program's name as started) in place of this
// process, or as a new process on systems without exec. Returns only on failure.
std::expected<void, std::string> restart_program(const std::vector<std::string>& args);

}  // namespace qv::shell::update
