/*
 * Runs the maintenance steps: a Defender quick scan, emptying the temp folders, a check for nearly
 * full volumes and, in a full run, a physical disk health query. The temp folders come from
 * temp_folders, and open_temp_folders opens each distinct one once, compared by file identity.
 * clean_temp_files deletes their contents and adds up freed bytes and files that stayed. Each step
 * turns its result into a MaintenanceStep marked "ok" or "warning". run_maintenance_steps runs
 * them in order and times the run with the CareSystem's clock.
 */
#include "care/maintenance.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "care/cleanup.hpp"
#include "care/cleanup_root.hpp"
#include "care/runner.hpp"

namespace qv::care {
namespace {

MaintenanceStep step(std::string name, bool ok, std::string detail) {
    return {std::move(name), ok ? "ok" : "warning", std::move(detail)};
}

}  // namespace

CareSystem system_care_system() {
    return {platform::system_process_launcher(), platform::system_environment(),
            platform::system_file_system(), platform::system_volume_list()};
}

std::vector<std::string> temp_folders(const platform::Environment& env, platform::FileSystem& fs) {
    std::vector<std::string> folders;
    // A root that is no temp folder (a drive, the profile, a relative path) is passed over.
    auto add = [&](std::string folder) {
        // The folder test runs first, so a name that leads nowhere never reaches the root check.
        if (fs.is_folder(folder) && !refused_environment_root(folder, env))
            folders.push_back(std::move(folder));
    };
    if (auto temp = platform::environment_folder(env, "TEMP")) add(std::move(*temp));
    if (auto local = platform::environment_folder(env, "LOCALAPPDATA"))
        add(platform::join_path(*local, "Temp"));
    return folders;
}

OpenTempFolders open_temp_folders(const platform::Environment& env, platform::FileSystem& fs) {
    OpenTempFolders opened;
    std::vector<platform::FileIdentity> seen;
    for (auto& folder : temp_folders(env, fs)) {
        auto root = open_cleanup_root(folder, fs);
        if (!root.folder) {
            // Only a descriptor shortage is recorded, and only the first such folder; other failed
            // opens are passed over silently.
            if (root.error && platform::is_out_of_descriptors(*root.error) &&
                !opened.out_of_descriptors)
                opened.out_of_descriptors = folder;
            continue;
        }
        auto listing = std::move(root.folder);
        // A folder without an identity cannot be compared, so it is kept even if another name
        // already reached it.
        if (const auto id = listing->identity()) {
            if (std::ranges::find(seen, *id) != seen.end()) continue;
            seen.push_back(*id);
        }
        opened.folders.push_back({std::move(folder), std::move(listing)});
    }
    return opened;
}

TempCleanup clean_temp_files(const platform::Environment& env, platform::FileSystem& fs) {
    TempCleanup total;
    // Computed before any deletion and handed to each deletion as kept_folders.
    const auto kept = own_temp_folders(env, fs);
    auto opened = open_temp_folders(env, fs);
    // A folder that could not be opened for want of descriptors already marks the run cut short
    // before any deleting.
    total.cut_short = std::move(opened.out_of_descriptors);
    for (auto& [folder, listing] : opened.folders) {
        const auto [part, cut_short] = delete_open_folder_contents(
            std::move(listing), folder,
            {.count_below_top = false, .remove_links_below_top = true, .kept_folders = kept});
        total.freed_bytes += part.freed_bytes;
        // Adds without passing the uint32 maximum: at 4294967290 locked, 10 more gives 4294967295.
        total.locked_files += std::min(
            part.failed_count, std::numeric_limits<std::uint32_t>::max() - total.locked_files);
        // The first cut-short folder is the one reported.
        if (cut_short && !total.cut_short) total.cut_short = cut_short->folder;
    }
    return total;
}

double used_percent(std::uint64_t total_bytes, std::uint64_t free_bytes) {
    const std::uint64_t used = total_bytes > free_bytes ? total_bytes - free_bytes : 0;
    // total_bytes must be non-zero; both callers skip empty volumes. Total 500, free 40 gives 92
    // %.
    return static_cast<double>(used) / static_cast<double>(total_bytes) * 100.0;
}

std::vector<std::string> low_space_volumes(const std::vector<platform::VolumeInfo>& volumes) {
    std::vector<std::string> listed;
    for (const auto& v : volumes) {
        if (v.total_bytes == 0) continue;
        const double p = used_percent(v.total_bytes, v.free_bytes);
        // Written as a negation so a NaN is also skipped; exactly 90 % is not listed. "C:\" at
        // 92.4 % becomes "C: at 92%".
        if (!(p > 90.0)) continue;
        std::string mount = v.mount_point;
        std::erase(mount, '\\');
        listed.push_back(fmt::format("{} at {:.0f}%", mount, p));
    }
    return listed;
}

std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // A clock that went backwards gives 0 rather than a huge unsigned value.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

MaintenanceStep quick_scan_step(platform::ProcessLauncher& launcher) {
    auto run = run_powershell(launcher, quick_scan_script);
    // Anything but the script's own success line is the cmdlet's error message.
    if (run) {
        // The output must equal "Scan started" exactly; any other text is the cmdlet's message and
        // marks a warning.
        const bool started = *run == "Scan started";
        return step("Windows Defender Quick Scan", started, std::move(*run));
    }
    return step("Windows Defender Quick Scan", false, std::move(run.error()));
}

MaintenanceStep temp_cleanup_step(const TempCleanup& cleanup) {
    // Whole MiB, rounded down: one byte short of 3 MiB reads "Freed 2 MB".
    std::string detail = fmt::format("Freed {} MB", cleanup.freed_bytes >> 20);
    if (cleanup.locked_files > 0) detail += fmt::format(" ({} files locked)", cleanup.locked_files);
    // What the walk could not reach was not cleaned, whatever the figures say.
    if (cleanup.cut_short) detail += fmt::format("; Cannot read: {}", *cleanup.cut_short);
    return step("Temp File Cleanup", !cleanup.cut_short, std::move(detail));
}

MaintenanceStep disk_usage_step(const std::vector<platform::VolumeInfo>& volumes) {
    const auto listed = low_space_volumes(volumes);
    if (listed.empty())
        return step("Disk Usage Check", true, "All drives have adequate free space.");
    return step("Disk Usage Check", false, fmt::format("Low space: {}", fmt::join(listed, ", ")));
}

MaintenanceStep disk_health_step(platform::ProcessLauncher& launcher) {
    auto run = run_powershell(launcher, disk_check_script);
    if (run) {
        // "Could not query" is what the script's catch prints, so it marks a warning even though
        // the run succeeded.
        const bool listed = *run != "Could not query";
        return step("Disk Health Check", listed, std::move(*run));
    }
    return step("Disk Health Check", false, std::move(run.error()));
}

MaintenanceReport run_maintenance_steps(bool full, CareSystem& system) {
    // The clock comes from the CareSystem, so another clock can be supplied in its place.
    const auto start = system.clock();
    MaintenanceReport report;
    report.steps.push_back(quick_scan_step(system.launcher));
    // Kept whole so its freed bytes can also go into the report's total.
    const TempCleanup cleanup = clean_temp_files(system.env, system.fs);
    report.steps.push_back(temp_cleanup_step(cleanup));
    report.steps.push_back(disk_usage_step(system.volumes.volumes()));
    // The disk health query runs only in a full run.
    if (full) report.steps.push_back(disk_health_step(system.launcher));
    report.duration_ms = whole_milliseconds(system.clock() - start);
    report.total_freed_bytes = cleanup.freed_bytes;
    return report;
}

}  // namespace qv::care
