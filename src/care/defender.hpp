#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "care/records.hpp"

// Windows Defender through PowerShell: the fixed scripts and the readers of what they print.
namespace qv::care {

// Prints one compact JSON object of the computer status, or the error on standard error with
// exit code 1.
extern const std::string_view defender_status_script;
// Prints up to twenty detections as JSON ("[]" when there are none or the query fails).
extern const std::string_view defender_threats_script;

// The status object's six values; anything that is not JSON fails with the reader's
// description, any other JSON value gives the defaults.
std::expected<DefenderStatus, std::string> parse_defender_status(std::string_view output);

// "1", "2", "4", "5" name a severity; every other text is "Unknown".
std::string threat_severity_name(std::string_view text);
// "0" to "6" name a status; every other text is "Unknown".
std::string threat_status_name(std::string_view text);

// One record per item, in order; an item that is not an object gives the defaults.
std::vector<ThreatRecord> parse_threat_records(const std::vector<nlohmann::json>& items);
std::expected<std::vector<ThreatRecord>, std::string> parse_defender_threats(
    std::string_view output);

// The one-line scan script for "quick" or "full" (exactly so), or the text that refuses the
// scan type before anything is run.
std::expected<std::string, std::string> defender_scan_script(std::string_view scan_type);

}  // namespace qv::care
