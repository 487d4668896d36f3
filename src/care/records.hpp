/*
 * Plain value records returned by the care commands, each paired with a to_json overload that
 * nlohmann finds by argument-dependent lookup when a record, or a vector of records, is assigned
 * to JSON. Records that hold other records, such as the report's steps or the status's adapters,
 * serialize through these same overloads. Optional fields are written as explicit nulls instead of
 * being left out, so every object keeps all its keys. Every double field goes through
 * std::isfinite first, so NaN and infinity come out as null rather than as numbers JSON cannot
 * express.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Result records of the care commands. Each to_json writes the record's keys in its fixed order.
namespace qv::care {

struct CleanupCategory {
    std::string id;
    std::string name;
    std::string path;
    std::uint64_t size_bytes = 0;
    std::uint32_t item_count = 0;
};

// Each of these overloads first resets j to an empty object, which drops anything the caller's
// value held before, and then writes camelCase keys.
inline void to_json(nlohmann::ordered_json& j, const CleanupCategory& c) {
    j = nlohmann::ordered_json::object();
    j["id"] = c.id;
    j["name"] = c.name;
    j["path"] = c.path;
    j["sizeBytes"] = c.size_bytes;
    j["itemCount"] = c.item_count;
}

struct CleanResult {
    std::uint64_t freed_bytes = 0;
    std::uint32_t failed_count = 0;  // always errors.size()
    std::vector<std::string> errors;
};

// The error texts become a JSON array of strings in vector order, so an empty list gives [].
inline void to_json(nlohmann::ordered_json& j, const CleanResult& r) {
    j = nlohmann::ordered_json::object();
    j["freedBytes"] = r.freed_bytes;
    j["failedCount"] = r.failed_count;
    j["errors"] = r.errors;
}

struct DiskVolume {
    std::string name;
    std::string mount_point;
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t free_bytes = 0;
    std::string fs_type;
};

inline void to_json(nlohmann::ordered_json& j, const DiskVolume& v) {
    j = nlohmann::ordered_json::object();
    j["name"] = v.name;
    j["mountPoint"] = v.mount_point;
    j["totalBytes"] = v.total_bytes;
    j["usedBytes"] = v.used_bytes;
    j["freeBytes"] = v.free_bytes;
    j["fsType"] = v.fs_type;
}

struct DirectoryEntry {
    std::string name;
    std::string path;
    std::uint64_t size_bytes = 0;
    bool is_dir = false;
    std::optional<std::uint32_t> child_count;  // none for a file, a link or an unlistable folder
};

inline void to_json(nlohmann::ordered_json& j, const DirectoryEntry& e) {
    // Built in one go, its room reserved and its keys appended in order without a look-up: a
    // folder's answer can hold a hundred thousand of these.
    using Json = nlohmann::ordered_json;
    Json::object_t object;
    object.reserve(5);
    object.emplace_back("name", e.name);
    object.emplace_back("path", e.path);
    object.emplace_back("sizeBytes", e.size_bytes);
    object.emplace_back("isDir", e.is_dir);
    // The key is written even when there is no count, so every entry carries five keys and a
    // missing count shows as null.
    object.emplace_back("childCount", e.child_count ? Json(*e.child_count) : Json(nullptr));
    j = Json(std::move(object));
}

// The list as rows (app::records_from_rows): the keys, then one row per entry, each value
// written as the entry's JSON value would write it, without building that value: a folder's
// answer can hold a hundred thousand entries (disk.cpp).
void write_json_rows(std::string& out, const std::vector<DirectoryEntry>& entries);

struct MaintenanceStep {
    std::string name;
    std::string status;  // "ok" or "warning"
    std::string detail;
};

inline void to_json(nlohmann::ordered_json& j, const MaintenanceStep& s) {
    j = nlohmann::ordered_json::object();
    j["name"] = s.name;
    j["status"] = s.status;
    j["detail"] = s.detail;
}

struct MaintenanceReport {
    std::vector<MaintenanceStep> steps;
    std::uint64_t total_freed_bytes = 0;
    std::uint64_t duration_ms = 0;
};

inline void to_json(nlohmann::ordered_json& j, const MaintenanceReport& r) {
    j = nlohmann::ordered_json::object();
    // Each step goes through MaintenanceStep's to_json, and the array keeps the steps in vector
    // order.
    j["steps"] = r.steps;
    j["totalFreedBytes"] = r.total_freed_bytes;
    j["durationMs"] = r.duration_ms;
}

struct SystemSummary {
    std::uint32_t health_score = 0;
    std::string defender_status;
    std::string disk_usage_text;  // empty when no volume has a size
    std::uint32_t startup_count = 0;
    std::string last_cleanup_text;
};

inline void to_json(nlohmann::ordered_json& j, const SystemSummary& s) {
    j = nlohmann::ordered_json::object();
    j["healthScore"] = s.health_score;
    j["defenderStatus"] = s.defender_status;
    j["diskUsageText"] = s.disk_usage_text;
    j["startupCount"] = s.startup_count;
    j["lastCleanupText"] = s.last_cleanup_text;
}

struct StartupItem {
    std::string name;
    std::string command;
    std::string location;
    // An item starts out enabled unless its reader sets otherwise.
    bool enabled = true;
    std::string source;  // "registry" or "folder"
};

inline void to_json(nlohmann::ordered_json& j, const StartupItem& s) {
    j = nlohmann::ordered_json::object();
    j["name"] = s.name;
    j["command"] = s.command;
    j["location"] = s.location;
    j["enabled"] = s.enabled;
    j["source"] = s.source;
}

struct DefenderStatus {
    bool antivirus_enabled = false;
    bool real_time_protection = false;
    std::optional<std::string> last_quick_scan;
    std::optional<std::string> last_full_scan;
    std::optional<std::string> definition_version;
    std::optional<std::string> definition_last_updated;
};

inline void to_json(nlohmann::ordered_json& j, const DefenderStatus& s) {
    // Turns an absent text into a JSON null, so all six keys appear whether or not the scan and
    // definition details are known.
    const auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    j = nlohmann::ordered_json::object();
    j["antivirusEnabled"] = s.antivirus_enabled;
    j["realTimeProtection"] = s.real_time_protection;
    j["lastQuickScan"] = text_or_null(s.last_quick_scan);
    j["lastFullScan"] = text_or_null(s.last_full_scan);
    j["definitionVersion"] = text_or_null(s.definition_version);
    j["definitionLastUpdated"] = text_or_null(s.definition_last_updated);
}

struct ThreatRecord {
    std::string threat_name;
    std::string severity;
    std::string detected_at;
    std::string status;

    // The defaulted comparison checks the four strings member by member, in declaration order.
    bool operator==(const ThreatRecord&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const ThreatRecord& t) {
    j = nlohmann::ordered_json::object();
    j["threatName"] = t.threat_name;
    j["severity"] = t.severity;
    j["detectedAt"] = t.detected_at;
    j["status"] = t.status;
}

struct NetworkAdapter {
    std::string name;
    std::uint64_t received_bytes = 0;
    std::uint64_t transmitted_bytes = 0;
};

inline void to_json(nlohmann::ordered_json& j, const NetworkAdapter& a) {
    j = nlohmann::ordered_json::object();
    j["name"] = a.name;
    j["receivedBytes"] = a.received_bytes;
    j["transmittedBytes"] = a.transmitted_bytes;
}

struct NetworkStatus {
    std::vector<NetworkAdapter> adapters;
    std::optional<std::string> local_ip;  // none when the address query failed
    std::vector<std::string> dns_servers;
};

inline void to_json(nlohmann::ordered_json& j, const NetworkStatus& s) {
    j = nlohmann::ordered_json::object();
    // The array is created up front, so a status with no adapters still writes adapters as []
    // before any push_back.
    j["adapters"] = nlohmann::ordered_json::array();
    for (const auto& a : s.adapters) j["adapters"].push_back(a);
    // A failed address query is written as localIp: null instead of dropping the key.
    if (s.local_ip) {
        j["localIp"] = *s.local_ip;
    } else {
        j["localIp"] = nullptr;
    }
    j["dnsServers"] = s.dns_servers;
}

struct SpeedTestResult {
    double download_mbps = 0;
    std::uint64_t file_size_bytes = 0;
    std::uint64_t duration_ms = 0;
};

inline void to_json(nlohmann::ordered_json& j, const SpeedTestResult& r) {
    j = nlohmann::ordered_json::object();
    // A NaN or infinite speed is written as null. The byte count and duration are always written
    // as numbers.
    if (std::isfinite(r.download_mbps)) {
        j["downloadMbps"] = r.download_mbps;
    } else {
        j["downloadMbps"] = nullptr;
    }
    j["fileSizeBytes"] = r.file_size_bytes;
    j["durationMs"] = r.duration_ms;
}

struct NetworkCheck {
    std::string name;
    bool passed = false;
    std::string detail;
};

inline void to_json(nlohmann::ordered_json& j, const NetworkCheck& c) {
    j = nlohmann::ordered_json::object();
    j["name"] = c.name;
    j["passed"] = c.passed;
    j["detail"] = c.detail;
}

}  // namespace qv::care

namespace qv::care {

// The storage parser fills this record field by field: texts default to "Unknown" (media type
// "Unspecified") and the size to 0 when the script's value is missing or has the wrong type.
struct PhysicalDiskHealth {
    std::string friendly_name;
    std::string model;
    std::string media_type;
    std::string health_status;
    std::uint64_t size_bytes = 0;
    std::string bus_type;
};

inline void to_json(nlohmann::ordered_json& j, const PhysicalDiskHealth& d) {
    j = nlohmann::ordered_json::object();
    j["friendlyName"] = d.friendly_name;
    j["model"] = d.model;
    j["mediaType"] = d.media_type;
    j["healthStatus"] = d.health_status;
    j["sizeBytes"] = d.size_bytes;
    j["busType"] = d.bus_type;
}

struct FragmentationInfo {
    std::string drive_letter;
    std::optional<double> fragment_percent;  // none when the analysis gave no percentage
    std::string media_type;
    bool needs_optimization = false;
};

inline void to_json(nlohmann::ordered_json& j, const FragmentationInfo& f) {
    j = nlohmann::ordered_json::object();
    j["driveLetter"] = f.drive_letter;
    // Null covers both cases, a percentage that is absent and one that is present but not finite.
    if (f.fragment_percent && std::isfinite(*f.fragment_percent)) {
        j["fragmentPercent"] = *f.fragment_percent;
    } else {
        j["fragmentPercent"] = nullptr;
    }
    j["mediaType"] = f.media_type;
    j["needsOptimization"] = f.needs_optimization;
}

struct DiskUsageWarning {
    std::string mount_point;
    std::string name;
    double used_percent = 0;  // one decimal place
    std::string severity;     // "info", "warning" or "critical"
};

inline void to_json(nlohmann::ordered_json& j, const DiskUsageWarning& w) {
    j = nlohmann::ordered_json::object();
    j["mountPoint"] = w.mount_point;
    j["name"] = w.name;
    // A non-finite percentage is written as null. Otherwise the value keeps the one decimal place
    // the warning collector rounded it to.
    if (std::isfinite(w.used_percent)) {
        j["usedPercent"] = w.used_percent;
    } else {
        j["usedPercent"] = nullptr;
    }
    j["severity"] = w.severity;
}

}  // namespace qv::care
