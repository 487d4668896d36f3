#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "care/records.hpp"
#include "platform/fs.hpp"
#include "platform/volumes.hpp"

namespace qv::care {

std::vector<DiskVolume> collect_disk_volumes(const platform::VolumeList& volumes);

// One entry of a listing: a folder carries the total size below it and its number of entries.
// Fails only when the walk runs out of descriptors.
std::expected<DirectoryEntry, platform::OsError> make_directory_entry(
    const std::string& folder_path, platform::Folder& listing, const platform::EntryInfo& entry);
std::expected<std::vector<DirectoryEntry>, platform::OsError> list_directory_entries(
    const std::string& folder_path, platform::Folder& listing);
// Largest first; entries of equal size keep their listing order.
void sort_directory_entries(std::vector<DirectoryEntry>& entries);
std::expected<std::vector<DirectoryEntry>, std::string> list_directory(const std::string& path,
                                                                       platform::FileSystem& fs);

// The commands get_disk_overview (never fails on its own) and scan_directory.
std::expected<std::vector<DiskVolume>, std::string> get_disk_overview(
    const platform::VolumeList& volumes);
std::expected<std::vector<DirectoryEntry>, std::string> scan_directory(const std::string& path,
                                                                       platform::FileSystem& fs);

}  // namespace qv::care
