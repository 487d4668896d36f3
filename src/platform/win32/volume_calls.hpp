#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/volumes.hpp"

namespace qv::platform::win32 {

// The few Windows calls the volume list is read with, so that its tests can run on a made-up
// machine. Volumes are named by their volume paths ("\\?\Volume{...}\").
class VolumeCalls {
  public:
    struct Information {
        std::wstring label;
        std::wstring fs_type;
    };
    struct Sizes {
        std::uint64_t total_bytes = 0;
        std::uint64_t free_bytes = 0;
    };

    virtual ~VolumeCalls() = default;
    // FindFirstVolumeW and FindNextVolumeW, in their order.
    virtual std::vector<std::wstring> volumes() = 0;
    // GetDriveTypeW.
    virtual std::uint32_t drive_type(const std::wstring& volume) = 0;
    // GetVolumeInformationW's label and file-system name; none when it fails.
    virtual std::optional<Information> information(const std::wstring& volume) = 0;
    // GetVolumePathNamesForVolumeNameW: drive roots and folders the volume is mounted in.
    virtual std::vector<std::wstring> mount_paths(const std::wstring& volume) = 0;
    // Whether the volume's device opens with no access rights.
    virtual bool device_opens(const std::wstring& volume) = 0;
    // GetDiskFreeSpaceExW's total and total free bytes; none when it fails.
    virtual std::optional<Sizes> sizes(const std::wstring& mount_path) = 0;
};

// The real calls.
VolumeCalls& system_volume_calls();

// Fixed and removable volumes whose information, mount paths, device and non-zero size can be
// read: one element per mount path.
std::vector<VolumeInfo> list_volumes(VolumeCalls& calls);

}  // namespace qv::platform::win32
