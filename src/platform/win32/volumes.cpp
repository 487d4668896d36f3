#include "platform/volumes.hpp"

#include <windows.h>

#include "platform/text.hpp"
#include "platform/win32/handle.hpp"

namespace qv::platform {
namespace {

std::vector<std::wstring> mount_paths(const wchar_t* volume) {
    std::wstring buf(MAX_PATH + 1, L'\0');
    DWORD needed = 0;
    while (!GetVolumePathNamesForVolumeNameW(volume, buf.data(), static_cast<DWORD>(buf.size()),
                                             &needed)) {
        if (GetLastError() != ERROR_MORE_DATA || needed <= buf.size()) return {};
        buf.assign(needed, L'\0');
    }
    std::vector<std::wstring> paths;
    for (const wchar_t* p = buf.c_str(); *p != L'\0'; p += wcslen(p) + 1) paths.emplace_back(p);
    return paths;
}

bool device_opens(const std::wstring& volume) {
    std::wstring device = volume;
    if (!device.empty() && device.back() == L'\\') device.pop_back();
    return win32::Handle(CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr))
        .valid();
}

void add_volume(const wchar_t* volume, std::vector<VolumeInfo>& out) {
    const UINT type = GetDriveTypeW(volume);
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) return;
    wchar_t label[MAX_PATH + 1] = {};
    wchar_t fs[32] = {};
    if (!GetVolumeInformationW(volume, label, MAX_PATH + 1, nullptr, nullptr, nullptr, fs, 32)) {
        return;
    }
    const auto paths = mount_paths(volume);
    if (paths.empty()) return;
    if (!device_opens(volume)) return;
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(paths.front().c_str(), &available, &total, &free)) return;
    if (total.QuadPart == 0) return;
    for (const auto& p : paths) {
        out.push_back(VolumeInfo{text::narrow(label), text::narrow(p), text::narrow(fs),
                                 total.QuadPart, free.QuadPart});
    }
}

class Win32VolumeList final : public VolumeList {
  public:
    std::vector<VolumeInfo> volumes() const override {
        std::vector<VolumeInfo> out;
        wchar_t name[MAX_PATH + 1] = {};
        const HANDLE find = FindFirstVolumeW(name, MAX_PATH + 1);
        if (find == INVALID_HANDLE_VALUE) return out;
        do {
            add_volume(name, out);
        } while (FindNextVolumeW(find, name, MAX_PATH + 1));
        FindVolumeClose(find);
        return out;
    }
};

}  // namespace

const VolumeList& system_volume_list() {
    static const Win32VolumeList list;
    return list;
}

}  // namespace qv::platform
