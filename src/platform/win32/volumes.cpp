/*
 * Lists the machine's fixed and removable volumes through the VolumeCalls interface, so the same
 * filtering runs on the real Win32 calls or on a substitute. list_volumes walks the volume names
 * in enumeration order. add_volume keeps a volume only when each probe succeeds and emits one
 * element per mount path. system_volume_list is a single process-wide list that reads the volumes
 * afresh on each call.
 */
#include "platform/volumes.hpp"

#include <windows.h>

#include "platform/text.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/volume_calls.hpp"

namespace qv::platform {
namespace win32 {
namespace {

class SystemVolumeCalls final : public VolumeCalls {
  public:
    std::vector<std::wstring> volumes() override {
        std::vector<std::wstring> out;
        wchar_t name[MAX_PATH + 1] = {};
        const HANDLE find = FindFirstVolumeW(name, MAX_PATH + 1);
        // No volume found, or the search failed: the list is empty.
        if (find == INVALID_HANDLE_VALUE) return out;
        do {
            out.emplace_back(name);
        } while (FindNextVolumeW(find, name, MAX_PATH + 1));
        FindVolumeClose(find);
        return out;
    }

    std::uint32_t drive_type(const std::wstring& volume) override {
        return GetDriveTypeW(volume.c_str());
    }

    std::optional<Information> information(const std::wstring& volume) override {
        wchar_t label[MAX_PATH + 1] = {};
        wchar_t fs[32] = {};
        if (!GetVolumeInformationW(volume.c_str(), label, MAX_PATH + 1, nullptr, nullptr, nullptr,
                                   fs, 32)) {
            return std::nullopt;
        }
        return Information{label, fs};
    }

    std::vector<std::wstring> mount_paths(const std::wstring& volume) override {
        std::wstring buf(MAX_PATH + 1, L'\0');
        DWORD needed = 0;
        while (!GetVolumePathNamesForVolumeNameW(volume.c_str(), buf.data(),
                                                 static_cast<DWORD>(buf.size()), &needed)) {
            // Only a too-small buffer with a larger reported size is retried; any other failure
            // yields no mount paths, which drops the volume.
            if (GetLastError() != ERROR_MORE_DATA || needed <= buf.size()) return {};
            buf.assign(needed, L'\0');
        }
        std::vector<std::wstring> paths;
        // The result is a run of NUL-ended strings closed by an empty one, so the walk stops at
        // the first empty string.
        for (const wchar_t* p = buf.c_str(); *p != L'\0'; p += wcslen(p) + 1) paths.emplace_back(p);
        return paths;
    }

    bool device_opens(const std::wstring& volume) override {
        std::wstring device = volume;
        // Without the trailing backslash the volume path names the device itself rather than its
        // root folder.
        if (!device.empty() && device.back() == L'\\') device.pop_back();
        // Zero access rights only asks whether the device opens, without reading it.
        return Handle(CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr))
            .valid();
    }

    std::optional<Sizes> sizes(const std::wstring& mount_path) override {
        ULARGE_INTEGER available{}, total{}, free{};
        if (!GetDiskFreeSpaceExW(mount_path.c_str(), &available, &total, &free))
            return std::nullopt;
        return Sizes{total.QuadPart, free.QuadPart};
    }
};

void add_volume(VolumeCalls& calls, const std::wstring& volume, std::vector<VolumeInfo>& out) {
    const auto type = calls.drive_type(volume);
    // Checks stop at the first failure; a volume whose size cannot be read or is zero is dropped.
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) return;
    const auto information = calls.information(volume);
    if (!information) return;
    const auto paths = calls.mount_paths(volume);
    if (paths.empty()) return;
    if (!calls.device_opens(volume)) return;
    // Sizes are read through the first mount path and repeated for each; a volume mounted in two
    // places gives two elements with the same label and sizes.
    const auto sizes = calls.sizes(paths.front());
    if (!sizes || sizes->total_bytes == 0) return;
    for (const auto& p : paths) {
        out.push_back(VolumeInfo{text::narrow(information->label), text::narrow(p),
                                 text::narrow(information->fs_type), sizes->total_bytes,
                                 sizes->free_bytes});
    }
}

class Win32VolumeList final : public VolumeList {
  public:
    std::vector<VolumeInfo> volumes() const override { return list_volumes(system_volume_calls()); }
};

}  // namespace

VolumeCalls& system_volume_calls() {
    static SystemVolumeCalls calls;
    return calls;
}

std::vector<VolumeInfo> list_volumes(VolumeCalls& calls) {
    std::vector<VolumeInfo> out;
    for (const auto& volume : calls.volumes()) add_volume(calls, volume, out);
    return out;
}

}  // namespace win32

const VolumeList& system_volume_list() {
    static const win32::Win32VolumeList list;
    return list;
}

}  // namespace qv::platform
