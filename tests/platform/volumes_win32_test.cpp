// The volume list's tests against a made-up machine, through the same filters as the real one.
#include <windows.h>

#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../import_patch.hpp"
#include "platform/text.hpp"
#include "platform/win32/volume_calls.hpp"

namespace {

using qv::platform::VolumeInfo;
using qv::platform::win32::VolumeCalls;

// The defaults make a fixed NTFS volume with an empty label that opens and sizes to 1000 total and
// 400 free, but has no mount path. Each case overrides only the fields it tests.
struct FakeVolume {
    std::uint32_t drive_type = DRIVE_FIXED;
    std::optional<VolumeCalls::Information> information = VolumeCalls::Information{L"", L"NTFS"};
    std::vector<std::wstring> mount_paths;
    bool device_opens = true;
    std::optional<VolumeCalls::Sizes> sizes = VolumeCalls::Sizes{1000, 400};
};

// Answers list_volumes' queries from machine, listing volumes in its order, and records in sized
// every path whose sizes were requested.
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
    // Sizes are found by the volume's first mount path; any other path, such as a second mount
    // path, gets nullopt.
    std::optional<Sizes> sizes(const std::wstring& path) override {
        sized.push_back(path);
        for (const auto& [name, volume] : machine) {
            if (!volume.mount_paths.empty() && volume.mount_paths.front() == path)
                return volume.sizes;
        }
        return std::nullopt;
    }

  private:
    // An unknown name throws, so a query for a volume not in machine fails the test at once.
    const FakeVolume& find(const std::wstring& name) const {
        for (const auto& [n, volume] : machine) {
            if (n == name) return volume;
        }
        throw std::logic_error("no such volume");
    }
};

// Joins label, mount point, file system, total and free with " | " so that a whole volume compares
// as one string.
std::string describe(const VolumeInfo& v) {
    return v.label + " | " + v.mount_point + " | " + v.fs_type + " | " +
           std::to_string(v.total_bytes) + " | " + std::to_string(v.free_bytes);
}

// volume_path(1) gives \\?\Volume{00000001}\; the number is the only part that varies.
std::wstring volume_path(int n) {
    return L"\\\\?\\Volume{0000000" + std::to_wstring(n) + L"}\\";
}

// Only DRIVE_FIXED and DRIVE_REMOVABLE volumes are listed, and only when they have readable
// information, a mount path, a device that opens and a non-zero total.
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
    // Each case runs alone on a one-volume machine, so the count is either 1 or 0.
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
    // Volume 1 appears once per mount path with the same sizes; the CD-ROM volume and the volume
    // sized 0 are left out.
    EXPECT_THAT(listed, ::testing::ElementsAre(
                            "System | C:\\ | NTFS | 1000 | 400",
                            "System | C:\\Mounts\\Data\\ | NTFS | 1000 | 400",
                            // Not Unicode becomes U+FFFD; free beyond the total stays as read.
                            "Caf\xC3\xA9 \xEF\xBF\xBD | E:\\ | FAT32 | 50 | 60"));
    // Sizes are asked once per volume and only on its first mount path. The CD-ROM is never sized,
    // so drive type is checked before sizes, while F: is sized and only then dropped for its 0
    // total.
    EXPECT_THAT(calls.sized, ::testing::ElementsAre(L"C:\\", L"E:\\", L"F:\\"));
}

// The real calls on Wine's volumes, with two imports answering as Windows does: Wine answers
// DRIVE_UNKNOWN for every volume path where Windows gives the drive's type, and Windows fails the
// volume information of an empty card reader's slot with ERROR_NOT_READY (the error mode keeps
// its "no disk" box away).
std::wstring empty_slot;

// Replaces GetDriveTypeW: it gives removable for the chosen slot's volume path and fixed for every
// other root. The std::wstring comparison is by content.
UINT WINAPI volume_drive_type(LPCWSTR root) {
    return root == empty_slot ? DRIVE_REMOVABLE : DRIVE_FIXED;
}

using InformationCall = BOOL(WINAPI*)(LPCWSTR, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR,
                                      DWORD);
// The unpatched GetVolumeInformationW, kept so that slot_information can forward every other root.
InformationCall real_information = nullptr;

BOOL WINAPI slot_information(LPCWSTR root, LPWSTR label, DWORD label_size, LPDWORD serial,
                             LPDWORD max_name, LPDWORD flags, LPWSTR fs, DWORD fs_size) {
    if (root == empty_slot) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    return real_information(root, label, label_size, serial, max_name, flags, fs, fs_size);
}

std::vector<std::string> mount_points(const std::vector<VolumeInfo>& listed) {
    std::vector<std::string> out;
    for (const auto& v : listed) out.push_back(v.mount_point);
    return out;
}

TEST(Win32VolumeList, PassesOverAnEmptyCardReaderWhoseInformationIsNotReady) {
    auto& calls = qv::platform::win32::system_volume_calls();
    const auto volumes = calls.volumes();
    ASSERT_GE(volumes.size(), 2u) << "Wine's prefix has the volumes of C: and Z:";
    // Through this patch every volume reads as fixed except the slot, which reads as removable.
    const qv::testing::ImportPatch types("GetDriveTypeW",
                                         reinterpret_cast<const void*>(&volume_drive_type));
    ASSERT_TRUE(types.ok());
    // The first volume serves as the card reader's slot; at this point it still has readable
    // information.
    empty_slot = volumes.front();
    // With media in the slot its volume is listed like the others.
    const auto all = mount_points(qv::platform::win32::list_volumes(calls));
    const auto slot_paths = calls.mount_paths(empty_slot);
    ASSERT_FALSE(slot_paths.empty());
    std::vector<std::string> others;
    // Mount points are collected as narrow text, so each is widened before it is compared with the
    // slot's wide paths.
    for (const auto& p : all) {
        if (std::ranges::find(slot_paths, qv::text::widen(p)) == slot_paths.end())
            others.push_back(p);
    }
    // Each listed mount point belongs either to the slot or to the others, and at least one other
    // volume remains to compare against.
    ASSERT_EQ(others.size() + slot_paths.size(), all.size());
    ASSERT_FALSE(others.empty());

    const qv::testing::ImportPatch information("GetVolumeInformationW",
                                               reinterpret_cast<const void*>(&slot_information));
    ASSERT_TRUE(information.ok());
    // Set right after the patch and before anything calls GetVolumeInformationW through it, since
    // slot_information forwards through this pointer.
    real_information = information.original<InformationCall>();
    // ERROR_NOT_READY from the call shows up as no information.
    EXPECT_FALSE(calls.information(empty_slot).has_value());
    // The slot's mount points drop out, and every other volume is listed exactly as before.
    EXPECT_EQ(mount_points(qv::platform::win32::list_volumes(calls)), others);
    // Clears the slot, so volume_drive_type and slot_information treat every root as ordinary if
    // they are called again.
    empty_slot.clear();
}

}  // namespace
