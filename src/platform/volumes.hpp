#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// One mount path of a fixed or removable volume. Texts are UTF-8.
struct VolumeInfo {
    std::string label;        // empty when the volume has none
    std::string mount_point;  // "C:\" or a folder the volume is mounted in
    std::string fs_type;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;  // all free bytes, not only those open to this user
};

// The volume list of the system-information facility, read afresh at every call.
class VolumeList {
  public:
    virtual ~VolumeList() = default;
    virtual std::vector<VolumeInfo> volumes() const = 0;
};

const VolumeList& system_volume_list();

// One line of /proc/self/mountinfo, escapes decoded.
struct MountEntry {
    std::string mount_point;
    std::string fs_type;
    std::string source;
};

std::vector<MountEntry> parse_mountinfo(std::string_view text);
// Undoes the kernel's octal escapes ("\040" for a space) in a mountinfo field.
std::string decode_mount_field(std::string_view field);
// A local, block-backed file system the user stores files on: no pseudo, network or optical
// file system and no read-only image.
bool is_local_block_mount(const MountEntry& entry);
// Undoes udev's "\x20" escapes in a /dev/disk/by-label name.
std::string decode_udev_label(std::string_view name);

}  // namespace qv::platform
