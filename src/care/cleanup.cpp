/*
 * Lists the folders offered for cleanup, measures them and empties them. list_cleanup_targets
 * builds the table afresh on each call, so listing and cleaning each read the environment and file
 * system again; both open a root through open_cleanup_root before walking it. The walks keep an
 * explicit stack of open folders instead of recursing, and the counters saturate rather than wrap.
 * Measuring stops at the first folder it cannot open for want of descriptors and reports it.
 * Deleting notes that folder and carries on, removing each folder once its contents are done.
 */
#include "care/cleanup.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "care/cleanup_root.hpp"

namespace qv::care {
namespace {

using platform::EntryInfo;
using platform::EntryKind;
using platform::Folder;

// Saturating add: with count 4294967294 and more 5, room is 1, so count stops at 4294967295
// instead of wrapping round to 3.
void add_count(std::uint32_t& count, std::uint32_t more) {
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - count;
    count += std::min(more, room);
}

void add_failure(CleanResult& result, std::string text) {
    result.errors.push_back(std::move(text));
    add_count(result.failed_count, 1);
}

// Merges one target's result into the running total; its error texts are moved over and keep their
// order.
void add_result(CleanResult& total, CleanResult&& part) {
    total.freed_bytes += part.freed_bytes;
    add_count(total.failed_count, part.failed_count);
    std::move(part.errors.begin(), part.errors.end(), std::back_inserter(total.errors));
}

}  // namespace

std::vector<CleanupTarget> list_cleanup_targets(const platform::Environment& env,
                                                platform::FileSystem& fs) {
    std::vector<CleanupTarget> targets;
    const auto temp = platform::environment_folder(env, "TEMP");
    const auto local = platform::environment_folder(env, "LOCALAPPDATA");
    // Adds a row only when the path is an existing folder; fixed system paths pass false and skip
    // the environment check, so they never carry a refusal.
    auto add_if_folder = [&](std::string id, std::string name, std::string folder,
                             bool from_environment = true) {
        if (!fs.is_folder(folder)) return;
        auto refusal = from_environment ? refused_environment_root(folder, env) : std::nullopt;
        targets.push_back({std::move(id), std::move(name), std::move(folder), std::move(refusal)});
    };

    // TEMP is offered whatever it names: a missing folder reads as empty and fails to clean.
    if (temp)
        targets.push_back(
            {"user_temp", "User Temp Files", *temp, refused_environment_root(*temp, env)});
    // Rows are pushed in the order shown here, which is the order of the category table.
    if (local) add_if_folder("local_temp", "Local App Temp", platform::join_path(*local, "Temp"));
    add_if_folder("win_temp", "Windows Temp", "C:\\Windows\\Temp", false);
    add_if_folder("prefetch", "Windows Prefetch", "C:\\Windows\\Prefetch", false);
    add_if_folder("win_update", "Windows Update Cache",
                  "C:\\Windows\\SoftwareDistribution\\Download", false);
    if (local) {
        add_if_folder("chrome_cache", "Chrome Cache",
                      platform::join_path(*local, {"Google", "Chrome", "User Data", "Default",
                                                   "Cache", "Cache_Data"}));
        add_if_folder("edge_cache", "Edge Cache",
                      platform::join_path(*local, {"Microsoft", "Edge", "User Data", "Default",
                                                   "Cache", "Cache_Data"}));
    }
    return targets;
}

// Depth-first: each loop step reads one entry from the innermost open folder, and a subfolder is
// pushed and read to its end before its parent goes on.
FolderTotals measure_open_folder(std::unique_ptr<Folder> folder, const std::string& path) {
    FolderTotals totals;
    // One open folder per level and nothing else: memory does not grow with the tree.
    std::vector<std::unique_ptr<Folder>> stack;
    stack.push_back(std::move(folder));
    EntryInfo entry;
    while (!stack.empty()) {
        Folder& current = *stack.back();
        // A finished folder is closed by popping it; the root's end empties the stack and ends the
        // loop.
        if (!current.next(entry)) {
            stack.pop_back();
            continue;
        }
        // Only entries of the root count toward `entries`, and they are counted before the failed
        // check, so failed ones are included.
        if (stack.size() == 1) add_count(totals.entries, 1);
        if (entry.failed) continue;
        switch (entry.kind) {
            // Links add nothing and are never opened.
            case EntryKind::link:
                break;
            case EntryKind::file:
                totals.bytes += entry.size;
                add_count(totals.files, 1);
                break;
            case EntryKind::folder:
                // A subfolder that cannot be opened for any reason other than descriptors is
                // skipped quietly and adds nothing.
                if (auto child = current.open_current(platform::LinkSize::not_needed)) {
                    stack.push_back(std::move(child));
                } else if (auto error = current.out_of_descriptors()) {
                    // Each level's current entry is the next level down: the path is only made
                    // when it is needed.
                    std::string folder_path = path;
                    // Example: path C:\T with levels whose current names are a and b gives
                    // C:\T\a\b, the folder that failed to open.
                    for (const auto& level : stack)
                        folder_path = platform::join_path(folder_path, level->current_name());
                    totals.cut_short = WalkCutShort{std::move(folder_path), std::move(*error)};
                    return totals;
                }
                break;
        }
    }
    return totals;
}

// Only an out-of-descriptors failure is reported; any other open failure gives zero totals with no
// cut_short.
FolderTotals measure_folder_contents(const std::string& folder, platform::FileSystem& fs) {
    auto opened = fs.open_folder(folder);
    if (!opened) {
        FolderTotals totals;
        if (platform::is_out_of_descriptors(opened.error()))
            totals.cut_short = WalkCutShort{folder, std::move(opened.error())};
        return totals;
    }
    return measure_open_folder(std::move(*opened), folder);
}

std::vector<platform::FileIdentity> own_temp_folders(const platform::Environment& env,
                                                     platform::FileSystem& fs) {
    std::vector<platform::FileIdentity> identities;
    // Both names are tried. If they name the same folder, its identity appears twice, which does
    // not change the lookup in delete_open_folder_contents.
    for (const char* name : {"TEMP", "TMP"}) {
        const auto folder = platform::environment_folder(env, name);
        if (!folder) continue;
        auto opened = fs.open_folder(*folder);
        if (!opened) continue;
        // A folder whose identity cannot be read is left out and so gets no protection from
        // removal.
        if (const auto id = (*opened)->identity()) identities.push_back(*id);
    }
    return identities;
}

CleanResult delete_folder_contents(const std::string& folder, platform::FileSystem& fs,
                                   const std::vector<platform::FileIdentity>& kept_folders) {
    auto opened = fs.open_folder(folder);
    if (!opened) {
        CleanResult result;
        add_failure(result, "Cannot read: " + folder);
        return result;
    }
    // Uses the default rule, so every level counts and links below the top stay; any cut_short
    // note is dropped.
    return delete_open_folder_contents(std::move(*opened), folder, {.kept_folders = kept_folders})
        .cleaned;
}

FolderDeletionResult delete_open_folder_contents(std::unique_ptr<Folder> folder,
                                                 const std::string& path_text,
                                                 FolderDeletion rule) {
    FolderDeletionResult outcome;
    CleanResult& result = outcome.cleaned;
    // `path` is the path of the innermost open folder; each level remembers where its own ends.
    struct Level {
        std::unique_ptr<Folder> folder;
        // Length of `path` while this level's folder is innermost; resizing to it on a pop cuts
        // off the child's name.
        std::size_t path_length;
        // Set when the folder's identity is in kept_folders: its contents are deleted but the
        // folder itself stays.
        bool kept = false;
    };
    // An identity that cannot be read never matches, so such a folder can be removed.
    auto is_kept = [&](const Folder& opened) {
        if (rule.kept_folders.empty()) return false;
        const auto id = opened.identity();
        return id && std::ranges::find(rule.kept_folders, *id) != rule.kept_folders.end();
    };
    std::string path = path_text;
    std::vector<Level> stack;
    stack.push_back({std::move(folder), path.size()});
    EntryInfo entry;
    while (!stack.empty()) {
        Folder& current = *stack.back().folder;
        // Worked out before next() for the level whose entry is about to be read.
        const bool counted = stack.size() == 1 || rule.count_below_top;
        if (!current.next(entry)) {
            const bool kept = stack.back().kept;
            stack.pop_back();
            // The root itself is never removed: the walk ends as soon as it is exhausted.
            if (stack.empty()) break;
            path.resize(stack.back().path_length);
            // Emptied as far as it could be; a folder still holding something stays.
            if (!kept) stack.back().folder->remove_current_folder();
            continue;
        }
        if (entry.failed) continue;
        if (entry.kind == EntryKind::link) {
            // Links directly inside the folder always stay; below it only when asked to.
            if (stack.size() > 1 && rule.remove_links_below_top) current.remove_current_link();
            continue;
        }
        if (entry.kind == EntryKind::file) {
            // The file is deleted whether or not it counts; `counted` only decides whether it
            // shows in freed_bytes or in the errors.
            const bool deleted = current.delete_current_file();
            if (!counted) continue;
            if (deleted) {
                result.freed_bytes += entry.size;
            } else {
                add_failure(result, "Could not delete: " +
                                        platform::join_path(path, current.current_name()));
            }
            continue;
        }
        std::string child_path = platform::join_path(path, current.current_name());
        auto child = current.open_current(platform::LinkSize::not_needed);
        // An unopenable subfolder is a failure only when count_below_top is set, even at the top
        // level; only the first out-of-descriptors case is kept in cut_short, and the walk goes
        // on.
        if (!child) {
            if (rule.count_below_top) add_failure(result, "Cannot read: " + child_path);
            if (auto error = current.out_of_descriptors(); error && !outcome.cut_short)
                outcome.cut_short = WalkCutShort{child_path, std::move(*error)};
            // Removal is still attempted, and its outcome is not checked.
            current.remove_current_folder();
            continue;
        }
        // Example: at C:\T, opening a sets path to C:\T\a and pushes a level that remembers that
        // length.
        path = std::move(child_path);
        const bool kept = is_kept(*child);
        stack.push_back({std::move(child), path.size(), kept});
    }
    return outcome;
}

std::expected<std::vector<CleanupCategory>, std::string> collect_cleanable_categories(
    const platform::Environment& env, platform::FileSystem& fs) {
    std::vector<CleanupCategory> categories;
    for (auto& target : list_cleanup_targets(env, fs)) {
        FolderTotals totals;
        // A refused target is still listed, with zero bytes and files.
        if (!target.refusal) {
            auto root = open_cleanup_root(target.folder, fs);
            // A root refused by open_cleanup_root, or one that fails to open for another reason,
            // is also listed with zero figures.
            if (root.folder) {
                totals = measure_open_folder(std::move(root.folder), target.folder);
            } else if (root.error && platform::is_out_of_descriptors(*root.error)) {
                totals.cut_short = WalkCutShort{target.folder, std::move(*root.error)};
            }
        }
        // One cut-short walk fails the whole listing rather than show figures that fall short.
        if (totals.cut_short) return std::unexpected("Cannot read: " + totals.cut_short->folder);
        categories.push_back({std::move(target.id), std::move(target.name),
                              std::move(target.folder), totals.bytes, totals.files});
    }
    return categories;
}

CleanResult clean_categories(const std::vector<std::string>& category_ids,
                             const platform::Environment& env, platform::FileSystem& fs) {
    CleanResult total;
    // Worked out once before the loop, so every target is cleaned against the same set of
    // protected folders.
    const auto kept = own_temp_folders(env, fs);
    for (const auto& target : list_cleanup_targets(env, fs)) {
        // The table is walked, not the ids: unknown ids are ignored and a repeated id cleans its
        // folder only once.
        if (std::find(category_ids.begin(), category_ids.end(), target.id) == category_ids.end()) {
            continue;
        }
        if (target.refusal) {
            add_failure(total, std::move(*target.refusal));
            continue;
        }
        auto root = open_cleanup_root(target.folder, fs);
        if (root.refusal) {
            add_failure(total, std::move(*root.refusal));
        } else if (!root.folder) {
            add_failure(total, "Cannot read: " + target.folder);
        } else {
            // The cut_short note is dropped here; unopenable folders already show as failures
            // because the default rule counts below the top.
            add_result(total, delete_open_folder_contents(std::move(root.folder), target.folder,
                                                          {.kept_folders = kept})
                                  .cleaned);
        }
    }
    return total;
}

std::expected<std::vector<CleanupCategory>, std::string> get_cleanable_items(
    const platform::Environment& env, platform::FileSystem& fs) {
    return collect_cleanable_categories(env, fs);
}

// No shown path produces the error side: every failure travels inside CleanResult.
std::expected<CleanResult, std::string> clean_items(const std::vector<std::string>& category_ids,
                                                    const platform::Environment& env,
                                                    platform::FileSystem& fs) {
    return clean_categories(category_ids, env, fs);
}

}  // namespace qv::care
