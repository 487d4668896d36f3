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
    j = nlohmann::ordered_json::object();
    j["name"] = e.name;
    j["path"] = e.path;
    j["sizeBytes"] = e.size_bytes;
    j["isDir"] = e.is_dir;
    if (e.child_count) {
        j["childCount"] = *e.child_count;
    } else {
        j["childCount"] = nullptr;
    }
}

}  // namespace qv::care

namespace qv::care {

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
    if (std::isfinite(w.used_percent)) {
        j["usedPercent"] = w.used_percent;
    } else {
        j["usedPercent"] = nullptr;
    }
    j["severity"] = w.severity;
}

}  // namespace qv::care
