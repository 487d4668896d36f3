/*
 * Turns the kernel's mountinfo text into mount entries and decides which mounts are local block
 * storage. Each line is split on spaces and its fields are found relative to the lone "-"
 * separator. Each kept field has its octal escapes undone, while udev label names get their hex
 * escapes undone separately.
 */
#include <algorithm>
#include <array>

#include "platform/volumes.hpp"

namespace qv::platform {
namespace {

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits on runs of spaces and drops empty fields, so "a  b" gives two fields; tabs stay inside a
// field.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace

// "\040" is (0<<6)|(4<<3)|0 = 32, a space, so "/mnt/my\040disk" becomes "/mnt/my disk"; a
// backslash without three octal digits after it is copied as is.
std::string decode_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
            is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) |
                                            ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> entries;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a newline is still read.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // id parent major:minor root mount-point options [optional...] - fstype source options
        const auto fields = split_fields(line);
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // Six fields must come before the first "-" and two after it; a shorter or malformed line
        // is skipped and does not stop the rest of the table from being read.
        if (fields.size() < 5 || dash == fields.end() || dash - fields.begin() < 6 ||
            fields.end() - dash < 3) {
            continue;
        }
        entries.push_back(MountEntry{decode_mount_field(fields[4]), decode_mount_field(dash[1]),
                                     decode_mount_field(dash[2])});
    }
    return entries;
}

// tmpfs, whose source is "tmpfs", fails the first test below; /dev/sr0, an optical drive, fails
// the second.
bool is_local_block_mount(const MountEntry& entry) {
    static constexpr std::array<std::string_view, 18> kExcluded = {
        // optical
        "iso9660", "udf",
        // network
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "9p",
        "fuse.sshfs", "lustre", "gfs2", "ocfs2",
        // read-only images (snaps, live media): always full, not for storing files
        "squashfs", "erofs"};
    if (!entry.source.starts_with("/dev/")) return false;
    if (entry.source.starts_with("/dev/sr")) return false;
    return std::find(kExcluded.begin(), kExcluded.end(), entry.fs_type) == kExcluded.end();
}

// "\x20" is 2*16+0 = 32, a space; a backslash without an x and two hex digits after it stays as it
// is.
std::string decode_udev_label(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
            hex_value(name[i + 2]) >= 0 && hex_value(name[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hex_value(name[i + 2]) * 16 + hex_value(name[i + 3])));
            i += 3;
        } else {
            out.push_back(name[i]);
        }
    }
    return out;
}

}  // namespace qv::platform
