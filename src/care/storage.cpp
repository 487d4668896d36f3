/*
 * Gets physical-disk health and volume fragmentation from PowerShell scripts that print compact
 * JSON, then parses that text into records. It also flags volumes whose used share is over 85
 * percent. Both scripts catch every error and print [], so a failing cmdlet yields an empty list
 * rather than an error text. The parsers accept missing or wrongly typed fields and fall back to
 * placeholder text, zero or none, field by field. Only text that json_item_list rejects turns into
 * an error.
 */
#include "care/storage.hpp"

#include <cmath>

#include <fmt/format.h>

#include "care/json_items.hpp"

namespace qv::care {

// Both scripts are sent to PowerShell byte for byte as written here, the blank first line and
// the indented last line included.
const std::string_view disk_health_script = R"ps(
        try {
            $disks = Get-PhysicalDisk -ErrorAction Stop | Select-Object FriendlyName, Model, MediaType, HealthStatus, Size, BusType
            if ($disks) {
                $list = @()
                foreach ($d in $disks) {
                    $list += @{
                        FriendlyName = [string]$d.FriendlyName
                        Model = [string]$d.Model
                        MediaType = [string]$d.MediaType
                        HealthStatus = [string]$d.HealthStatus
                        SizeBytes = [long]$d.Size
                        BusType = [string]$d.BusType
                    }
                }
                $list | ConvertTo-Json -Compress
            } else {
                Write-Output '[]'
            }
        } catch {
            Write-Output '[]'
        }
    )ps";

// The script analyses each fixed volume that has a drive letter and merges its verbose stream into
// the result (4>&1). It takes the digits of the first "<digits>%" it finds: a message holding
// "12%" gives 12 and NeedsOptimization true, since that needs more than 10. If the analysis
// throws, the percentage stays null and the flag false.
const std::string_view fragmentation_script = R"ps(
        try {
            $vols = Get-Volume -ErrorAction Stop | Where-Object { $_.DriveLetter -ne $null -and $_.DriveType -eq 'Fixed' }
            $list = @()
            foreach ($v in $vols) {
                $optStatus = $null
                try {
                    $optStatus = Optimize-Volume -DriveLetter $v.DriveLetter -Analyze -Verbose 4>&1 -ErrorAction Stop
                } catch {}
                $fragPct = $null
                if ($optStatus) {
                    foreach ($line in $optStatus) {
                        $txt = [string]$line
                        if ($txt -match '(\d+)%') {
                            $fragPct = [double]$Matches[1]
                            break
                        }
                    }
                }
                $list += @{
                    DriveLetter = [string]$v.DriveLetter + ":"
                    FragmentPercent = $fragPct
                    MediaType = "Fixed"
                    NeedsOptimization = ($fragPct -ne $null -and $fragPct -gt 10)
                }
            }
            $list | ConvertTo-Json -Compress
        } catch {
            Write-Output '[]'
        }
    )ps";

namespace {

// Only a JSON string is used, so a number or a missing key gives the fallback. For example, Model:
// 42 becomes "Unknown".
std::string text_or(const nlohmann::json& item, std::string_view key, std::string_view fallback) {
    const auto& value = json_lookup(item, key);
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// Only a whole number that fits: a negative integer, a fraction or a text counts as unknown.
std::uint64_t byte_count_or_zero(const nlohmann::json& value) {
    // The unsigned case is checked first because is_number_integer also holds for unsigned values,
    // and reading a large one as int64 would wrap. For example, -5 and 1.5 both give 0.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return 0;
}

}  // namespace

// Produces one record per item, in the same order. A bad field falls back on its own and never
// drops the whole disk.
std::vector<PhysicalDiskHealth> parse_physical_disk_records(
    const std::vector<nlohmann::json>& items) {
    std::vector<PhysicalDiskHealth> disks;
    disks.reserve(items.size());
    for (const auto& item : items) {
        disks.push_back(
            {text_or(item, "FriendlyName", "Unknown"), text_or(item, "Model", "Unknown"),
             text_or(item, "MediaType", "Unspecified"), text_or(item, "HealthStatus", "Unknown"),
             byte_count_or_zero(json_lookup(item, "SizeBytes")),
             text_or(item, "BusType", "Unknown")});
    }
    return disks;
}

std::vector<FragmentationInfo> parse_fragmentation_records(
    const std::vector<nlohmann::json>& items) {
    std::vector<FragmentationInfo> volumes;
    volumes.reserve(items.size());
    for (const auto& item : items) {
        FragmentationInfo info;
        info.drive_letter = text_or(item, "DriveLetter", "?:");
        // Any JSON number is accepted, integers included, while a null or a text leaves the
        // percentage absent.
        if (const auto& percent = json_lookup(item, "FragmentPercent"); percent.is_number())
            info.fragment_percent = percent.get<double>();
        info.media_type = text_or(item, "MediaType", "Unknown");
        // Taken as the script decided it; the percentage is not looked at again here.
        if (const auto& needs = json_lookup(item, "NeedsOptimization"); needs.is_boolean())
            info.needs_optimization = needs.get<bool>();
        volumes.push_back(std::move(info));
    }
    return volumes;
}

std::expected<std::vector<PhysicalDiskHealth>, std::string> disk_health_from_output(
    std::string_view output) {
    auto items = json_item_list(output);
    if (!items)
        return std::unexpected(fmt::format("Failed to parse disk health: {}", items.error()));
    return parse_physical_disk_records(*items);
}

std::expected<std::vector<FragmentationInfo>, std::string> fragmentation_from_output(
    std::string_view output) {
    auto items = json_item_list(output);
    // The parser's own reason is not included here, unlike the disk-health message.
    if (!items) return std::unexpected(std::string("Failed to parse fragmentation data"));
    return parse_fragmentation_records(*items);
}

std::optional<double> used_share_percent(std::uint64_t total_bytes, std::uint64_t free_bytes) {
    // A zero total has no meaningful share, so it returns none instead of dividing by zero.
    if (total_bytes == 0) return std::nullopt;
    // Free space larger than the total is clamped to zero used. For example, a total of 1000 with
    // 100 free gives 90.0.
    const std::uint64_t used = free_bytes > total_bytes ? 0 : total_bytes - free_bytes;
    return static_cast<double>(used) / static_cast<double>(total_bytes) * 100.0;
}

std::vector<DiskUsageWarning> collect_disk_usage_warnings(const platform::VolumeList& volumes) {
    std::vector<DiskUsageWarning> warnings;
    for (auto& volume : volumes.volumes()) {
        const auto share = used_share_percent(volume.total_bytes, volume.free_bytes);
        // Thresholds are strict and judged before rounding, so 90.01 shows 90.0 as a warning.
        if (!share || !(*share > 85.0)) continue;
        // For example, 96 gives "critical", 92.5 gives "warning" and 87 gives "info", while
        // exactly 85 was already skipped.
        const char* severity = *share > 95.0 ? "critical" : *share > 90.0 ? "warning" : "info";
        // Rounds to one decimal place, so 92.46 is stored as 92.5.
        warnings.push_back({std::move(volume.mount_point), std::move(volume.label),
                            std::round(*share * 10.0) / 10.0, severity});
    }
    return warnings;
}

}  // namespace qv::care
