/*
 * Holds the fixed PowerShell scripts for the platform's antivirus and turns what they print into
 * records. The status reader parses one JSON object into DefenderStatus. The threats reader gets a
 * list of items through json_item_list and maps each one to a ThreatRecord, turning the numeric
 * identifiers, which the script prints as strings, into names. The scan script is built only from
 * two fixed words, so text from the caller never reaches PowerShell.
 */
#include "care/defender.hpp"

#include <optional>

#include <fmt/format.h>

#include "care/json_items.hpp"

namespace qv::care {
namespace {

// Each script starts with a line feed and ends with a line feed and four spaces, as stored.
constexpr std::string_view status_script = R"ps(
        try {
            $s = Get-MpComputerStatus -ErrorAction Stop
            @{
                AntivirusEnabled = $s.AntivirusEnabled
                RealTimeProtectionEnabled = $s.RealTimeProtectionEnabled
                QuickScanEndTime = if ($s.QuickScanEndTime) { $s.QuickScanEndTime.ToString('o') } else { $null }
                FullScanEndTime = if ($s.FullScanEndTime) { $s.FullScanEndTime.ToString('o') } else { $null }
                AntivirusSignatureVersion = $s.AntivirusSignatureVersion
                AntivirusSignatureLastUpdated = if ($s.AntivirusSignatureLastUpdated) { $s.AntivirusSignatureLastUpdated.ToString('o') } else { $null }
            } | ConvertTo-Json -Compress
        } catch {
            Write-Error $_.Exception.Message
            exit 1
        }
    )ps";

constexpr std::string_view threats_script = R"ps(
        try {
            $threats = Get-MpThreatDetection -ErrorAction Stop | Select-Object -First 20
            if ($threats) {
                $list = @()
                foreach ($t in $threats) {
                    $list += @{
                        ThreatName = if ($t.ThreatName) { $t.ThreatName } else { 'Unknown' }
                        SeverityID = [string]$t.SeverityID
                        InitialDetectionTime = if ($t.InitialDetectionTime) { $t.InitialDetectionTime.ToString('o') } else { '' }
                        CurrentThreatStatusID = [string]$t.CurrentThreatStatusID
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

// Only a JSON string gives text; null, which the script prints for a missing date, and every other
// type give none.
std::optional<std::string> text_or_none(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// Any value that is not a string, null included, gives the fallback text.
std::string text_or(const nlohmann::json& value, std::string_view fallback) {
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// The identifiers come as texts; any other JSON value counts as "0".
std::string identifier_text(const nlohmann::json& value) {
    return text_or(value, "0");
}

}  // namespace

// Exposed as views of the internal constants, which last for the whole run.
const std::string_view defender_status_script = status_script;
const std::string_view defender_threats_script = threats_script;

std::expected<DefenderStatus, std::string> parse_defender_status(std::string_view output) {
    auto value = parse_json_value(output);
    if (!value)
        return std::unexpected(fmt::format("Failed to parse Defender status: {}", value.error()));
    // Only a JSON true counts; false, null, the string "true" or any other value reads as false.
    const auto is_true = [&](std::string_view key) {
        const auto& v = json_lookup(*value, key);
        return v.is_boolean() && v.get<bool>();
    };
    DefenderStatus status;
    status.antivirus_enabled = is_true("AntivirusEnabled");
    status.real_time_protection = is_true("RealTimeProtectionEnabled");
    status.last_quick_scan = text_or_none(json_lookup(*value, "QuickScanEndTime"));
    status.last_full_scan = text_or_none(json_lookup(*value, "FullScanEndTime"));
    status.definition_version = text_or_none(json_lookup(*value, "AntivirusSignatureVersion"));
    status.definition_last_updated =
        text_or_none(json_lookup(*value, "AntivirusSignatureLastUpdated"));
    return status;
}

// The script sends SeverityID as text, so the mapping is by string: "3" or "01" gives "Unknown".
std::string threat_severity_name(std::string_view text) {
    if (text == "1") return "Low";
    if (text == "2") return "Medium";
    if (text == "4") return "High";
    if (text == "5") return "Severe";
    return "Unknown";
}

std::string threat_status_name(std::string_view text) {
    static constexpr std::string_view names[] = {"Unknown", "Detected", "Cleaned", "Quarantined",
                                                 "Removed", "Allowed",  "Blocked"};
    // A single digit indexes the table directly: "3" gives names[3], "Quarantined"; "7" or "10"
    // fall through to "Unknown".
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '6')
        return std::string(names[text[0] - '0']);
    return "Unknown";
}

std::vector<ThreatRecord> parse_threat_records(const std::vector<nlohmann::json>& items) {
    std::vector<ThreatRecord> records;
    records.reserve(items.size());
    for (const auto& item : items) {
        // A missing name becomes "Unknown" and a missing detection time empty text, matching the
        // script's own fallbacks.
        records.push_back({
            .threat_name = text_or(json_lookup(item, "ThreatName"), "Unknown"),
            .severity = threat_severity_name(identifier_text(json_lookup(item, "SeverityID"))),
            .detected_at = text_or(json_lookup(item, "InitialDetectionTime"), ""),
            .status =
                threat_status_name(identifier_text(json_lookup(item, "CurrentThreatStatusID"))),
        });
    }
    return records;
}

std::expected<std::vector<ThreatRecord>, std::string> parse_defender_threats(
    std::string_view output) {
    auto items = json_item_list(output);
    // The reader's own error detail is dropped; the caller gets only the fixed text.
    if (!items) return std::unexpected(std::string("Failed to parse threat data"));
    return parse_threat_records(*items);
}

std::expected<std::string, std::string> defender_scan_script(std::string_view scan_type) {
    std::string_view kind;
    // Matching is exact and case-sensitive, so "Quick" is refused.
    if (scan_type == "quick")
        kind = "QuickScan";
    else if (scan_type == "full")
        kind = "FullScan";
    else
        return std::unexpected(
            fmt::format("Invalid scan type: {}. Use 'quick' or 'full'.", scan_type));
    // -AsJob starts the scan in the background, so the script returns at once after printing "Scan
    // started".
    return fmt::format("Start-MpScan -ScanType {} -AsJob | Out-Null; Write-Output 'Scan started'",
                       kind);
}

}  // namespace qv::care
