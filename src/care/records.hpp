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
    j["adapters"] = nlohmann::ordered_json::array();
    for (const auto& a : s.adapters) j["adapters"].push_back(a);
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
