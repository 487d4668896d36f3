#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "care/records.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/registry.hpp"

namespace qv::care {

inline constexpr std::string_view kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kApprovalKeyPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The string values of one hive's Run key in enumeration order; nothing when the key cannot be
// opened. Each entry's switch state comes from the approval key of the same hive.
std::vector<StartupItem> read_run_key(platform::Registry& registry, platform::Hive hive,
                                      std::string_view label, std::string_view path);

// Every entry of the user's Startup folder in listing order, links and hidden files included.
std::vector<StartupItem> read_startup_folder(const platform::Environment& env,
                                             platform::FileSystem& fs);

// Stable, by the full lower-case form of the name compared as UTF-8 bytes.
void sort_startup_items(std::vector<StartupItem>& items);

// The user's Run key, the machine's, then the Startup folder, sorted.
std::vector<StartupItem> collect_startup_items(platform::Registry& registry,
                                               const platform::Environment& env,
                                               platform::FileSystem& fs);

// Writes the state byte of the entry's approval value under the hive that location names.
std::expected<void, std::string> set_startup_approval(platform::Registry& registry,
                                                      const std::string& name, bool enabled,
                                                      const std::string& location);

// The commands get_startup_items (never fails) and toggle_startup_item.
std::expected<std::vector<StartupItem>, std::string> get_startup_items(
    platform::Registry& registry, const platform::Environment& env, platform::FileSystem& fs);
std::expected<void, std::string> toggle_startup_item(platform::Registry& registry,
                                                     const std::string& name, bool enabled,
                                                     const std::string& location);

}  // namespace qv::care
