// The volume list's tests against a made-up machine, through the same filters as the real one.
#include <windows.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32/volume_calls.hpp"

namespace {

using qv::platform::VolumeInfo;
using qv::platform::win32::VolumeCalls;

struct FakeVolume {
    std::uint32_t drive_type = DRIVE_FIXED;
    std::optional<VolumeCalls::Information> information = VolumeCalls::Information{L"", L"NTFS"};
    std::vector<std::wstring> mount_paths;
    bool device_opens = true;
    std::optional<VolumeCalls::Sizes> sizes = VolumeCalls::Sizes{1000, 400};
};

class FakeVolumeCalls final : public VolumeCalls {
  public:
    std::vector<std::pair<std::wstring, FakeVolume>> machine;
    std::vector<std::wstring> sized;  // the paths whose sizes were asked for

    std::vector<std::wstring> volumes() override {
        std::vector<std::wstring> names;
        for (const auto& [name, volume] : machine) names.push_back(name);
        return names;
    }
    std::uint32_t drive_type(const std::wstring& v) override { return find(v).drive_type; }
    std::optional<Information> information(const std::wstring& v) override {
        return find(v).information;
    }
    std::vector<std::wstring> mount_paths(const std::wstring& v) override {
        return find(v).mount_paths;
    }
    bool device_opens(const std::wstring& v) override { return find(v).device_opens; }
    std::optional<Sizes> sizes(const std::wstring& path) override {
        sized.push_back(path);
        for (const auto& [name, volume] : machine) {
            if (!volume.mount_paths.empty() && volume.mount_paths.front() == path)
                return volume.sizes;
        }
        return std::nullopt;
    }

  private:
    const FakeVolume& find(const std::wstring& name) const {
        for (const auto& [n, volume] : machine) {
            if (n == name) return volume;
        }
        throw std::logic_error("no such volume");
    }
};

std::string describe(const VolumeInfo& v) {
    return v.label + " | " + v.mount_point + " | " + v.fs_type + " | " +
           std::to_string(v.total_bytes) + " | " + std::to_string(v.free_bytes);
}

std::wstring volume_path(int n) {
    return L"\\\\?\\Volume{0000000" + std::to_wstring(n) + L"}\\";
}

TEST(Win32VolumeList, KeepsFixedAndRemovableVolumesThatCanBeReadAndSized) {
    const struct {
        const char* what;
        FakeVolume volume;
        bool listed;
    } cases[] = {
        {"fixed", {.mount_paths = {L"C:\\"}}, true},
        {"removable", {.drive_type = DRIVE_REMOVABLE, .mount_paths = {L"E:\\"}}, true},
        {"optical", {.drive_type = DRIVE_CDROM, .mount_paths = {L"D:\\"}}, false},
        {"network", {.drive_type = DRIVE_REMOTE, .mount_paths = {L"N:\\"}}, false},
        {"RAM disk", {.drive_type = DRIVE_RAMDISK, .mount_paths = {L"R:\\"}}, false},
        {"unknown type", {.drive_type = DRIVE_UNKNOWN, .mount_paths = {L"U:\\"}}, false},
        {"no root", {.drive_type = DRIVE_NO_ROOT_DIR, .mount_paths = {L"V:\\"}}, false},
        {"label and file system unreadable (an empty card reader)",
         {.drive_type = DRIVE_REMOVABLE, .information = std::nullopt, .mount_paths = {L"F:\\"}},
         false},
        {"no mount path", {}, false},
        {"device does not open", {.mount_paths = {L"G:\\"}, .device_opens = false}, false},
        {"sizes unreadable", {.mount_paths = {L"H:\\"}, .sizes = std::nullopt}, false},
        {"size 0", {.mount_paths = {L"I:\\"}, .sizes = VolumeCalls::Sizes{0, 0}}, false},
    };
    for (const auto& c : cases) {
        FakeVolumeCalls calls;
        calls.machine = {{volume_path(1), c.volume}};
        EXPECT_EQ(qv::platform::win32::list_volumes(calls).size(), c.listed ? 1u : 0u) << c.what;
    }
}

TEST(Win32VolumeList, OneElementPerMountPathInVolumeOrderSizedOnTheFirstPath) {
    FakeVolumeCalls calls;
    calls.machine = {
        {volume_path(1),
         {.information = VolumeCalls::Information{L"System", L"NTFS"},
          .mount_paths = {L"C:\\", L"C:\\Mounts\\Data\\"},
          .sizes = VolumeCalls::Sizes{1000, 400}}},
        {volume_path(2), {.drive_type = DRIVE_CDROM, .mount_paths = {L"D:\\"}}},
        {volume_path(3),
         {.drive_type = DRIVE_REMOVABLE,
          .information = VolumeCalls::Information{L"Caf\u00E9 \xD800", L"FAT32"},
          .mount_paths = {L"E:\\"},
          .sizes = VolumeCalls::Sizes{50, 60}}},
        {volume_path(4), {.mount_paths = {L"F:\\"}, .sizes = VolumeCalls::Sizes{0, 0}}},
    };
    std::vector<std::string> listed;
    for (const auto& v : qv::platform::win32::list_volumes(calls)) listed.push_back(describe(v));
    EXPECT_THAT(listed, ::testing::ElementsAre(
                            "System | C:\\ | NTFS | 1000 | 400",
                            "System | C:\\Mounts\\Data\\ | NTFS | 1000 | 400",
                            // Not Unicode becomes U+FFFD; free beyond the total stays as read.
                            "Caf\xC3\xA9 \xEF\xBF\xBD | E:\\ | FAT32 | 50 | 60"));
    EXPECT_THAT(calls.sized, ::testing::ElementsAre(L"C:\\", L"E:\\", L"F:\\"));
}

}  // namespace
