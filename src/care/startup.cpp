#include "care/startup.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace qv::care {
namespace {

using platform::Hive;

constexpr std::size_t kFreshApprovalSize = 12;
constexpr char kStateEnabled = 2;
constexpr char kStateDisabled = 3;
// Values added while the listing runs may still be listed, up to this many beyond the count
// the key gave at the start.
constexpr std::uint64_t kValuesAddedMeanwhile = 64;

// Registry strings keep their terminating NULs in the data; only those at the ends go.
std::string string_value_text(std::string_view data) {
    std::string text = text::utf16le_bytes_to_utf8_lossy(data);
    const auto first = text.find_first_not_of('\0');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of('\0') - first + 1);
}

// Explorer counts an entry as switched off only when its approval value holds a state byte
// other than 2 followed by the rest of its record; anything shorter is ignored.
bool approval_enabled(platform::RegistryKey* approval, const std::string& name) {
    if (approval == nullptr) return true;
    const auto value = approval->read(name);
    if (!value || value->data.size() < 4) return true;
    return value->data[0] == kStateEnabled;
}

std::optional<Hive> hive_of_location(std::string_view location) {
    if (location.starts_with("HKCU")) return Hive::current_user;
    if (location.starts_with("HKLM")) return Hive::local_machine;
    return std::nullopt;
}

}  // namespace

std::vector<StartupItem> read_run_key(platform::Registry& registry, Hive hive,
                                      std::string_view label, std::string_view path) {
    std::vector<StartupItem> items;
    auto run = registry.open(hive, path, platform::kKeyRead);
    if (!run) return items;
    auto approval = registry.open(hive, kApprovalKeyPath, platform::kKeyRead);
    platform::RegistryKey* approval_key = approval ? approval->get() : nullptr;
    const std::string location = fmt::format("{}\\{}", label, path);
    // A key that cannot even say how many values it holds cannot be listed.
    const auto count = (*run)->value_count();
    if (!count) return items;
    // The bound keeps a key that skips index after index from holding the listing for ever.
    const std::uint64_t last =
        std::min(std::uint64_t{*count} + kValuesAddedMeanwhile, std::uint64_t{1} << 32);
    for (std::uint64_t index = 0; index < last; ++index) {
        auto entry = (*run)->value_at(static_cast<std::uint32_t>(index));
        if (std::holds_alternative<platform::EndOfValues>(entry) ||
            std::holds_alternative<platform::EnumerationFailed>(entry)) {
            break;
        }
        auto* value = std::get_if<platform::RegistryValue>(&entry);
        if (value == nullptr) continue;
        if (value->type != platform::kRegSz && value->type != platform::kRegExpandSz) continue;
        const bool enabled = approval_enabled(approval_key, value->name);
        items.push_back({std::move(value->name), string_value_text(value->data), location, enabled,
                         "registry"});
    }
    return items;
}

std::vector<StartupItem> read_startup_folder(const platform::Environment& env,
                                             platform::FileSystem& fs) {
    std::vector<StartupItem> items;
    const auto appdata = platform::environment_folder(env, "APPDATA");
    if (!appdata) return items;
    const std::string folder = platform::join_path(
        *appdata, {"Microsoft", "Windows", "Start Menu", "Programs", "Startup"});
    auto opened = fs.open_folder(folder);
    if (!opened) return items;
    platform::EntryInfo entry;
    while ((*opened)->next(entry)) {
        if (entry.failed) continue;
        std::string name = (*opened)->current_name();
        std::string path = platform::join_path(folder, name);
        items.push_back({std::move(name), std::move(path), folder, true, "folder"});
    }
    return items;
}

void sort_startup_items(std::vector<StartupItem>& items) {
    if (items.size() < 2) return;
    std::vector<std::pair<std::string, StartupItem>> keyed;
    keyed.reserve(items.size());
    for (auto& item : items) keyed.emplace_back(text::lower_case_full(item.name), std::move(item));
    // std::string compares its bytes as unsigned char, which is UTF-8 byte order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

std::vector<StartupItem> collect_startup_items(platform::Registry& registry,
                                               const platform::Environment& env,
                                               platform::FileSystem& fs) {
    auto items = read_run_key(registry, Hive::current_user, "HKCU", kRunKeyPath);
    auto machine = read_run_key(registry, Hive::local_machine, "HKLM", kRunKeyPath);
    auto folder = read_startup_folder(env, fs);
    std::move(machine.begin(), machine.end(), std::back_inserter(items));
    std::move(folder.begin(), folder.end(), std::back_inserter(items));
    sort_startup_items(items);
    return items;
}

std::expected<void, std::string> set_startup_approval(platform::Registry& registry,
                                                      const std::string& name, bool enabled,
                                                      const std::string& location) {
    const auto hive = hive_of_location(location);
    if (!hive) return std::unexpected("Cannot toggle startup folder items from here.");
    auto key = registry.open(*hive, kApprovalKeyPath, platform::kKeyReadWrite);
    if (!key)
        return std::unexpected(
            fmt::format("Cannot open StartupApproved key: {}", key.error().text));
    std::string data;
    if (auto old = (*key)->read(name)) data = std::move(old->data);
    // A value shorter than a state byte and its record would still read as enabled after the
    // switch; such a value is widened with zeros, its old bytes kept after the state byte.
    if (data.size() < 4) data.resize(kFreshApprovalSize, '\0');
    data[0] = enabled ? kStateEnabled : kStateDisabled;
    if (auto written = (*key)->write(name, platform::kRegBinary, data); !written) {
        return std::unexpected(
            fmt::format("Failed to write StartupApproved: {}", written.error().text));
    }
    return {};
}

std::expected<std::vector<StartupItem>, std::string> get_startup_items(
    platform::Registry& registry, const platform::Environment& env, platform::FileSystem& fs) {
    return collect_startup_items(registry, env, fs);
}

std::expected<void, std::string> toggle_startup_item(platform::Registry& registry,
                                                     const std::string& name, bool enabled,
                                                     const std::string& location) {
    return set_startup_approval(registry, name, enabled, location);
}

}  // namespace qv::care
