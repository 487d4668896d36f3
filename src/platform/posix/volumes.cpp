/*
 * Lists the mounted local, block-backed volumes of a POSIX system. volumes() parses
 * /proc/self/mountinfo and keeps the last mount seen for each mount point. It drops mount points
 * that are not folders, reads sizes with statvfs, and takes labels from udev's /dev/disk/by-label
 * links, matched on the device node both paths resolve to. Nothing is cached, so each call reads
 * everything again.
 */
#include "platform/volumes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace qv::platform {
namespace {

// Reads until end of file rather than trusting a reported size. A file that cannot be opened gives
// an empty string, and a read error ends the text where it stopped.
std::string read_small_file(const char* path) {
    std::string out;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[16384];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

// Resolves every link with realpath so two names of one device node compare equal. A path with an
// embedded NUL, which c_str would cut short, or one that cannot be resolved comes back unchanged.
std::string canonical(const std::string& path) {
    if (has_embedded_nul(path)) return path;
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Device node (canonical path) to its label, from udev's /dev/disk/by-label links.
std::map<std::string, std::string> read_labels() {
    std::map<std::string, std::string> labels;
    const std::string dir_path = "/dev/disk/by-label";
    DIR* dir = opendir(dir_path.c_str());
    if (dir == nullptr) return labels;
    while (const dirent* d = readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        // When two links resolve to the same node, emplace keeps the first one read.
        labels.emplace(canonical(dir_path + "/" + name), text::utf8_lossy(decode_udev_label(name)));
    }
    closedir(dir);
    return labels;
}

class PosixVolumeList final : public VolumeList {
  public:
    std::vector<VolumeInfo> volumes() const override {
        std::vector<MountEntry> mounts;
        for (auto& m : parse_mountinfo(read_small_file("/proc/self/mountinfo"))) {
            if (!is_local_block_mount(m)) continue;
            // A later mount on the same path hides the earlier one: one element per path.
            auto same = std::find_if(mounts.begin(), mounts.end(), [&](const MountEntry& e) {
                return e.mount_point == m.mount_point;
            });
            if (same != mounts.end()) {
                *same = std::move(m);
            } else {
                mounts.push_back(std::move(m));
            }
        }
        const auto labels = read_labels();
        std::vector<VolumeInfo> out;
        for (const auto& m : mounts) {
            // File bind mounts are no place to browse.
            if (!system_file_system().is_folder(m.mount_point)) continue;
            struct statvfs vfs {};
            if (has_embedded_nul(m.mount_point) || statvfs(m.mount_point.c_str(), &vfs) != 0)
                continue;
            // The size is fragments times fragment size, e.g. 1000 × 4096 = 4,096,000 bytes; a
            // volume reporting zero blocks is left out.
            const std::uint64_t total = std::uint64_t(vfs.f_blocks) * vfs.f_frsize;
            if (total == 0) continue;
            VolumeInfo v;
            if (const auto it = labels.find(canonical(m.source)); it != labels.end()) {
                v.label = it->second;
            }
            v.mount_point = text::utf8_lossy(m.mount_point);
            v.fs_type = text::utf8_lossy(m.fs_type);
            v.total_bytes = total;
            // f_bfree also counts the blocks reserved for the superuser, unlike f_bavail.
            v.free_bytes = std::uint64_t(vfs.f_bfree) * vfs.f_frsize;
            out.push_back(std::move(v));
        }
        return out;
    }
};

}  // namespace

// A function-local static, built once on first call even with several threads.
const VolumeList& system_volume_list() {
    static const PosixVolumeList list;
    return list;
}

}  // namespace qv::platform
