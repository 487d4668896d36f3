#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "care/records.hpp"
#include "platform/volumes.hpp"

// Disk health, fragmentation and usage warnings.
namespace qv::care {

// Lists the physical disks as JSON; writes "[]" on any error or when there are none.
extern const std::string_view disk_health_script;
// Analyses every fixed volume with a drive letter (without optimising it) as JSON.
extern const std::string_view fragmentation_script;

// One record per item, in order; missing or mistyped values take the record's defaults.
std::vector<PhysicalDiskHealth> parse_physical_disk_records(
    const std::vector<nlohmann::json>& items);
std::vector<FragmentationInfo> parse_fragmentation_records(
    const std::vector<nlohmann::json>& items);

// The scripts' output turned into records, or the command's parse error text.
std::expected<std::vector<PhysicalDiskHealth>, std::string> disk_health_from_output(
    std::string_view output);
std::expected<std::vector<FragmentationInfo>, std::string> fragmentation_from_output(
    std::string_view output);

// The share of a volume in use (0 when free exceeds total), or none for a volume of size 0.
std::optional<double> used_share_percent(std::uint64_t total_bytes, std::uint64_t free_bytes);

// Every volume more than 85 percent used, in list order; never fails.
std::vector<DiskUsageWarning> collect_disk_usage_warnings(const platform::VolumeList& volumes);

}  // namespace qv::care
