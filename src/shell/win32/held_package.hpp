#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/update/platform.hpp"

// Holding a Windows setup for its check and its start: opened with neither write nor delete
// sharing, so until the handle closes nobody can write, replace or remove the file, and a setup
// started from it runs the checked bytes.
namespace qv::shell::update {

// The calls used, as CreateFileW and ReadFile behave (GetLastError tells why one failed); tests
// put in calls that fail as Windows can.
struct PackageFileCalls {
    std::function<HANDLE(const wchar_t* path)> open;
    std::function<BOOL(HANDLE file, void* into, DWORD size, DWORD* got)> read;
};
const PackageFileCalls& system_package_file_calls();

std::expected<std::unique_ptr<HeldPackage>, std::string> hold_package_with(
    const std::filesystem::path& file, const PackageFileCalls& calls);

}  // namespace qv::shell::update
