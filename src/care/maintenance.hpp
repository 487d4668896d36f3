#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "care/records.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/volumes.hpp"

namespace qv::care {

// What the maintenance run and the health summary read and change.
struct CareSystem {
    platform::ProcessLauncher& launcher;
    const platform::Environment& env;
    platform::FileSystem& fs;
    const platform::VolumeList& volumes;
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
};

// The facilities of this computer.
CareSystem system_care_system();

inline constexpr std::string_view quick_scan_script =
    "try { Start-MpScan -ScanType QuickScan -AsJob | Out-Null; 'Scan started' } catch { "
    "$_.Exception.Message }";
inline constexpr std::string_view disk_check_script =
    R"ps(try { $d = Get-PhysicalDisk -ErrorAction Stop; ($d | ForEach-Object { "$($_.FriendlyName): $($_.HealthStatus)" }) -join ', ' } catch { 'Could not query' })ps";

// The temp folders, in order: TEMP, then LOCALAPPDATA's Temp; each only when it names a
// folder (this test follows links) and is no root the cleanup refuses.
std::vector<std::string> temp_folders(const platform::Environment& env, platform::FileSystem& fs);

// The temp folders opened for listing, each folder once however many of the names lead to it
// (TEMP is usually LOCALAPPDATA's Temp under another name), judged by file identity. A folder
// that cannot be opened, or that an elevated run reaches through a link, is passed over; the first
// one that could not be opened for want of a descriptor is named, since then nothing is known of
// it.
struct OpenTempFolder {
    std::string path;
    std::unique_ptr<platform::Folder> listing;
};
struct OpenTempFolders {
    std::vector<OpenTempFolder> folders;
    std::optional<std::string> out_of_descriptors;
};
OpenTempFolders open_temp_folders(const platform::Environment& env, platform::FileSystem& fs);

struct TempCleanup {
    std::uint64_t freed_bytes = 0;
    std::uint32_t locked_files = 0;
    // The first folder left unopened because the process had no descriptor left.
    std::optional<std::string> cut_short;
};

// Empties each temp folder once: files directly inside are deleted and counted (a file that stays
// is locked), subfolders are removed whole without counting, links directly inside stay.
TempCleanup clean_temp_files(const platform::Environment& env, platform::FileSystem& fs);

// Percentage used of a volume of non-zero size; free beyond the total counts as nothing used.
double used_percent(std::uint64_t total_bytes, std::uint64_t free_bytes);

// "{mount point without backslashes} at {p}%" for each volume more than 90 % used, in order.
std::vector<std::string> low_space_volumes(const std::vector<platform::VolumeInfo>& volumes);

// The fraction of a millisecond is dropped.
std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed);

MaintenanceStep quick_scan_step(platform::ProcessLauncher& launcher);
MaintenanceStep temp_cleanup_step(const TempCleanup& cleanup);
MaintenanceStep disk_usage_step(const std::vector<platform::VolumeInfo>& volumes);
MaintenanceStep disk_health_step(platform::ProcessLauncher& launcher);

// The body of run_maintenance; never fails as a whole, each step reports its own trouble.
MaintenanceReport run_maintenance_steps(bool full, CareSystem& system);

}  // namespace qv::care
