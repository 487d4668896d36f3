// The executable's resources, compiled into this test program from the same .rc file.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads this program's own version resource; the result is empty on any failure, including a path
// that fills the whole buffer and may be cut short.
std::vector<std::uint8_t> own_version_info() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH) return {};
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    // A size of 0 leaves the vector empty, and the check below returns before it is used.
    std::vector<std::uint8_t> info(size);
    if (size == 0 || !GetFileVersionInfoW(path, 0, size, info.data())) return {};
    return info;
}

std::wstring string_value(std::vector<std::uint8_t>& info, const wchar_t* name) {
    void* value = nullptr;
    UINT chars = 0;
    // The block key pairs language 0000 with code page 04b0, the hex form of the 1200 the
    // translation check below expects.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), &value, &chars) || chars == 0) return {};
    // chars counts the terminating null, which is dropped.
    return std::wstring(static_cast<const wchar_t*>(value), chars - 1);
}

TEST(ExecutableResources, VersionBlock) {
    auto info = own_version_info();
    ASSERT_FALSE(info.empty());
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
    // MAKELONG(0, 1) puts 1 in the high word and 0 in the low, giving 0x00010000 for major 1,
    // minor 0.
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD(MAKELONG(0, 1)));  // 1.0
    EXPECT_EQ(fixed->dwFileVersionLS, DWORD(MAKELONG(0, 4)));  // .4.0
    // Product and file versions must match in both halves.
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

    EXPECT_EQ(string_value(info, L"FileVersion"), L"1.0.4");
    EXPECT_EQ(string_value(info, L"ProductVersion"), L"1.0.4");
    EXPECT_EQ(string_value(info, L"ProductName"), L"Quorvanel PC Care");
    EXPECT_EQ(string_value(info, L"FileDescription"), L"Quorvanel PC Care");
    EXPECT_EQ(string_value(info, L"CompanyName"), L"quorvanel");
    EXPECT_NE(string_value(info, L"LegalCopyright").find(L"Quorvanel"), std::wstring::npos);

    struct Translation {
        WORD language, code_page;
    }* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &size));
    EXPECT_EQ(translation->language, 0);
    EXPECT_EQ(translation->code_page, 1200);
}

TEST(ExecutableResources, IconAndCommonControlsManifest) {
    HRSRC group =
        FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    ASSERT_NE(group, nullptr);
    const auto* dir = static_cast<const std::uint8_t*>(LockResource(LoadResource(nullptr, group)));
    ASSERT_NE(dir, nullptr);
    // The group directory's image count is a little-endian 16-bit value at bytes 4 and 5.
    EXPECT_EQ(dir[4] | dir[5] << 8, 6);  // six images

    HRSRC manifest =
        FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(manifest, nullptr);
    const char* text = static_cast<const char*>(LockResource(LoadResource(nullptr, manifest)));
    // The resource carries no terminating null, so its length comes from SizeofResource.
    const std::string xml(text, SizeofResource(nullptr, manifest));
    EXPECT_NE(xml.find("Microsoft.Windows.Common-Controls"), std::string::npos);
    EXPECT_NE(xml.find("version=\"6.0.0.0\""), std::string::npos);
}

}  // namespace
