#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "care/records.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace qv::care {

// One row of the category table.
struct CleanupTarget {
    std::string id;
    std::string name;
    std::string folder;
    // Set when the folder comes from the environment and must not be emptied: why.
    std::optional<std::string> refusal;
};

// A walk that ran out of descriptors: the folder it could not open, and the system's words.
struct WalkCutShort {
    std::string folder;
    platform::OsError error;
};

struct FolderTotals {
    std::uint64_t bytes = 0;
    std::uint32_t files = 0;
    std::uint32_t entries = 0;  // directly inside the folder, failed ones included
    // Set when the walk stopped for want of descriptors: the figures then fall short.
    std::optional<WalkCutShort> cut_short;
};

// The present rows of the category table, in table order, built afresh from the environment and
// the file system.
std::vector<CleanupTarget> list_cleanup_targets(const platform::Environment& env,
                                                platform::FileSystem& fs);

// Listed sizes and number of all files below a folder; links are not followed or counted, and
// what cannot be listed adds nothing.
FolderTotals measure_folder_contents(const std::string& folder, platform::FileSystem& fs);
// The same for an already opened folder whose path is `path` (used to name a cut-short folder).
FolderTotals measure_open_folder(std::unique_ptr<platform::Folder> folder, const std::string& path);

// How a deletion treats what lies below the folder's own entries.
struct FolderDeletion {
    // Whether files deleted or left in subfolders count in the result.
    bool count_below_top = true;
    // Whether links inside subfolders are removed (as links, never followed); links directly
    // inside the folder always stay.
    bool remove_links_below_top = false;
    // Subfolders that are emptied but never removed, by identity.
    std::vector<platform::FileIdentity> kept_folders;
};

struct FolderDeletionResult {
    CleanResult cleaned;
    // The first folder the walk could not open for want of descriptors, whether it counts or not.
    std::optional<WalkCutShort> cut_short;
};

// The identities of this program's own temp folders (TEMP and TMP) that can be opened. Every
// program of the session writes there, so such a folder is emptied but never removed, wherever
// it lies (a Remote Desktop session's TEMP is a subfolder of LOCALAPPDATA\Temp).
std::vector<platform::FileIdentity> own_temp_folders(const platform::Environment& env,
                                                     platform::FileSystem& fs);

// Deletes everything below a folder except links, keeping the folder itself and every subfolder
// whose identity is one of `kept_folders`.
CleanResult delete_folder_contents(const std::string& folder, platform::FileSystem& fs,
                                   const std::vector<platform::FileIdentity>& kept_folders = {});
// The same for an already opened folder whose path is `path` (used in the error texts only).
FolderDeletionResult delete_open_folder_contents(std::unique_ptr<platform::Folder> folder,
                                                 const std::string& path, FolderDeletion rule);

// Fails with "Cannot read: {}" when a walk runs out of descriptors, never with short figures.
std::expected<std::vector<CleanupCategory>, std::string> collect_cleanable_categories(
    const platform::Environment& env, platform::FileSystem& fs);
CleanResult clean_categories(const std::vector<std::string>& category_ids,
                             const platform::Environment& env, platform::FileSystem& fs);

// The commands get_cleanable_items and clean_items; neither fails because of a folder or a file.
std::expected<std::vector<CleanupCategory>, std::string> get_cleanable_items(
    const platform::Environment& env, platform::FileSystem& fs);
std::expected<CleanResult, std::string> clean_items(const std::vector<std::string>& category_ids,
                                                    const platform::Environment& env,
                                                    platform::FileSystem& fs);

}  // namespace qv::care
