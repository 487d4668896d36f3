#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "care/maintenance.hpp"
#include "care/records.hpp"
#include "care/runner.hpp"

namespace qv::care {

inline constexpr std::string_view defender_probe_script =
    "try { (Get-MpComputerStatus -ErrorAction Stop).AntivirusEnabled } catch { 'False' }";
// The number of values of the current user's Run key, 0 when the key is missing. Counting the
// properties of Get-ItemProperty's answer would add the provider's five of its own.
inline constexpr std::string_view startup_count_script =
    "$k = Get-Item -Path 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' "
    "-ErrorAction SilentlyContinue; if ($k) { $k.ValueCount } else { 0 }";

// An unsigned decimal of at most 4294967295, optionally led by one "+"; none for anything else.
std::optional<std::uint32_t> parse_startup_count(std::string_view text);

// Whether the probe's answer says the antivirus is on.
bool defender_enabled(const RunResult& probe);

// Bytes of the files directly inside the temp folders; a folder reached under both names is
// measured once. Fails with "Cannot read: {}" when a folder cannot be opened for want of
// descriptors.
std::expected<std::uint64_t, std::string> measure_temp_files(const platform::Environment& env,
                                                             platform::FileSystem& fs);

// The figures the summary is scored from.
struct HealthFindings {
    bool defender_on = false;
    std::vector<platform::VolumeInfo> volumes;
    std::uint32_t startup_count = 0;
    std::uint64_t temp_bytes = 0;
};

SystemSummary summarize_health(const HealthFindings& findings);

// The body of get_system_summary; every source has a fallback, and it fails only when the
// process has no descriptor left to open a temp folder with.
std::expected<SystemSummary, std::string> compute_system_summary(CareSystem& system);

}  // namespace qv::care
