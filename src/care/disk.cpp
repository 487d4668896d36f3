/*
 * Builds the answers of the get_disk_overview and scan_directory commands. Volume reports become
 * disk records with a used figure. A listing goes through list_directory, which checks the path
 * and opens it. list_directory_entries then walks it with next(), and make_directory_entry turns
 * each entry into a record, measuring a subfolder through measure_open_folder.
 * sort_directory_entries puts the largest first. A descriptor shortage at any depth fails the
 * whole listing with the OS error's text, while unreadable entries are only dropped.
 * write_json_rows writes the records as a table of rows.
 */
#include "care/disk.hpp"

#include <algorithm>

#include "care/cleanup.hpp"
#include "care/json_text.hpp"

namespace qv::care {

using platform::EntryInfo;
using platform::EntryKind;

std::vector<DiskVolume> collect_disk_volumes(const platform::VolumeList& volumes) {
    std::vector<DiskVolume> out;
    for (auto& v : volumes.volumes()) {
        // Free beyond the total gives 0 used instead of wrapping: total 100, free 120 gives 0, not
        // nearly 2^64.
        const std::uint64_t used = v.total_bytes > v.free_bytes ? v.total_bytes - v.free_bytes : 0;
        out.push_back({std::move(v.label), std::move(v.mount_point), v.total_bytes, used,
                       v.free_bytes, std::move(v.fs_type)});
    }
    return out;
}

std::expected<DirectoryEntry, platform::OsError> make_directory_entry(
    const std::string& folder_path, platform::Folder& listing, const EntryInfo& entry) {
    DirectoryEntry out;
    // The name comes from the listing's current position, so this must run before the next call to
    // next() moves it.
    out.name = listing.current_name();
    out.path = platform::join_path(folder_path, out.name);
    if (entry.kind == EntryKind::folder) {
        out.is_dir = true;
        // Opened through its parent, so a name swapped for a link is never measured; one that
        // cannot be listed keeps size 0 and no count.
        if (auto folder = listing.open_current(platform::LinkSize::not_needed)) {
            FolderTotals totals = measure_open_folder(std::move(folder), out.path);
            // A measurement that stopped early fails the entry, so no folder is reported with a
            // partial size.
            if (totals.cut_short) return std::unexpected(std::move(totals.cut_short->error));
            out.size_bytes = totals.bytes;
            out.child_count = totals.entries;
        } else if (auto error = listing.out_of_descriptors()) {
            return std::unexpected(std::move(*error));
        }
    } else {
        // A link is never followed: it stands for its own listed size.
        out.size_bytes = entry.size;
    }
    return out;
}

std::expected<std::vector<DirectoryEntry>, platform::OsError> list_directory_entries(
    const std::string& folder_path, platform::Folder& listing) {
    std::vector<DirectoryEntry> entries;
    EntryInfo entry;
    while (listing.next(entry)) {
        // Entries the listing could not read are skipped and not counted anywhere.
        if (entry.failed) continue;
        auto made = make_directory_entry(folder_path, listing, entry);
        // The first failure discards every entry gathered so far.
        if (!made) return std::unexpected(std::move(made.error()));
        entries.push_back(std::move(*made));
    }
    return entries;
}

void sort_directory_entries(std::vector<DirectoryEntry>& entries) {
    // Sizes a=5, b=9, c=5 come out as b, a, c.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DirectoryEntry& a, const DirectoryEntry& b) {
                         return a.size_bytes > b.size_bytes;
                     });
}

std::expected<std::vector<DirectoryEntry>, std::string> list_directory(const std::string& path,
                                                                       platform::FileSystem& fs) {
    // The two message prefixes tell a path that is not a folder from one that could not be opened
    // or walked.
    if (!fs.is_folder(path)) return std::unexpected("Not a directory: " + path);
    auto listing = fs.open_folder(path);
    if (!listing) return std::unexpected("Cannot read directory: " + listing.error().text);
    // A walk that ran out of descriptors would answer sizes short of the truth.
    auto entries = list_directory_entries(path, **listing);
    if (!entries) return std::unexpected("Cannot read directory: " + entries.error().text);
    sort_directory_entries(*entries);
    return std::move(*entries);
}

void write_json_rows(std::string& out, const std::vector<DirectoryEntry>& entries) {
    // 64 covers the header row and closing bracket; 48 per row covers the fixed text of a row:
    // brackets, quotes, commas, 20 digits, "false" and a 10-digit count. Escaped names can exceed
    // it, which only costs a reallocation.
    std::size_t room = 64;
    for (const auto& e : entries) room += e.name.size() + e.path.size() + 48;
    out.reserve(out.size() + room);
    // The first row names the columns, and each later row holds its values in that order; out is
    // appended to, not cleared.
    out += R"([["name","path","sizeBytes","isDir","childCount"])";
    for (const auto& e : entries) {
        out += ",[";
        json_text::append_string(out, e.name);
        out += ',';
        json_text::append_string(out, e.path);
        out += ',';
        json_text::append_number(out, e.size_bytes);
        out += ',';
        json_text::append_bool(out, e.is_dir);
        out += ',';
        // A file, or a folder that could not be opened, has no count and is written as null.
        json_text::append_optional_number(out, e.child_count);
        out += ']';
    }
    out += ']';
}

std::expected<std::vector<DiskVolume>, std::string> get_disk_overview(
    const platform::VolumeList& volumes) {
    // collect_disk_volumes cannot fail, so this always returns a value.
    return collect_disk_volumes(volumes);
}

std::expected<std::vector<DirectoryEntry>, std::string> scan_directory(const std::string& path,
                                                                       platform::FileSystem& fs) {
    return list_directory(path, fs);
}

}  // namespace qv::care
