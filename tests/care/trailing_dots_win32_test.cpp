// Names that end in a dot or a space, which WSL, Cygwin, network shares and git checkouts make:
// the Win32 path rules strip those characters from each name, so only a long "\\?\" path
// reaches such a folder, and each must be scanned as itself, never as its namesake without them.
#include <windows.h>

#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../import_patch.hpp"
#include "care/disk.hpp"
#include "folder_fixtures.hpp"

namespace {

using qv::testing::TempFolder;
using qv::testing::to_text;

// Folders of one file each below `parent`, made and removed through the long form so that their
// names are kept as given (the C++ library's short paths would reach "a" for "a.").
class LongNamedFolders {
  public:
    explicit LongNamedFolders(std::wstring parent) : parent_(L"\\\\?\\" + std::move(parent)) {}
    ~LongNamedFolders() {
        for (const auto& [folder, file] : made_) {
            DeleteFileW((folder + L"\\" + file).c_str());
            RemoveDirectoryW(folder.c_str());
        }
    }
    LongNamedFolders(const LongNamedFolders&) = delete;
    LongNamedFolders& operator=(const LongNamedFolders&) = delete;

    void make(const std::wstring& name, const std::wstring& file, DWORD size) {
        const std::wstring folder = parent_ + L"\\" + name;
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
        made_.emplace_back(folder, file);
        const HANDLE h = CreateFileW((folder + L"\\" + file).c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        const std::string content(size, 'x');
        DWORD written = 0;
        WriteFile(h, content.data(), size, &written, nullptr);
        CloseHandle(h);
    }

  private:
    std::wstring parent_;
    std::vector<std::pair<std::wstring, std::wstring>> made_;
};

// Wine makes every name it gives back for a handle by the Win32 rules, so a handle of "a." says
// "a"; Windows gives the name the file system holds. With no link on the way that is the long
// path the handle was opened with, which these stand-ins keep and give back.
using CreateFileCall = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                       HANDLE);
using FinalPathCall = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
CreateFileCall real_create_file = nullptr;
FinalPathCall real_final_path = nullptr;
std::map<HANDLE, std::wstring> opened_paths;

HANDLE WINAPI create_file(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE model) {
    const HANDLE h = real_create_file(name, access, share, security, disposition, flags, model);
    if (h != INVALID_HANDLE_VALUE) opened_paths[h] = name;
    return h;
}

DWORD WINAPI final_path(HANDLE h, LPWSTR out, DWORD size, DWORD flags) {
    const auto it = opened_paths.find(h);
    if (it == opened_paths.end() || !it->second.starts_with(L"\\\\?\\") ||
        flags != FILE_NAME_NORMALIZED) {
        return real_final_path(h, out, size, flags);
    }
    const std::wstring& path = it->second;
    if (size <= path.size()) return static_cast<DWORD>(path.size() + 1);
    path.copy(out, path.size());
    out[path.size()] = L'\0';
    return static_cast<DWORD>(path.size());
}

class FinalPathsAsOnWindows {
  public:
    FinalPathsAsOnWindows()
        : create_("CreateFileW", reinterpret_cast<const void*>(&create_file)),
          final_("GetFinalPathNameByHandleW", reinterpret_cast<const void*>(&final_path)) {
        real_create_file = create_.original<CreateFileCall>();
        real_final_path = final_.original<FinalPathCall>();
    }
    ~FinalPathsAsOnWindows() { opened_paths.clear(); }
    bool ok() const { return create_.ok() && final_.ok(); }

  private:
    qv::testing::ImportPatch create_;
    qv::testing::ImportPatch final_;
};

std::string scanned(const std::string& path) {
    const auto entries = qv::care::scan_directory(path, qv::platform::system_file_system());
    if (!entries) return entries.error();
    std::string out;
    for (const auto& e : *entries) out += e.name + " " + std::to_string(e.size_bytes) + ";";
    return out;
}

TEST(TrailingDots, EachFolderIsScannedThroughItsOwnPath) {
    TempFolder tmp;
    LongNamedFolders folders(tmp.path().native());
    folders.make(L"a", L"in-plain", 1);
    folders.make(L"a.", L"in-dot", 2);
    folders.make(L"a ", L"in-space", 3);
    folders.make(L"b", L"in-b", 4);
    const FinalPathsAsOnWindows final_paths;
    ASSERT_TRUE(final_paths.ok());

    // The page passes back the paths that the scan of the parent gave.
    const auto parent = qv::care::scan_directory(tmp.text(), qv::platform::system_file_system());
    ASSERT_TRUE(parent);
    std::map<std::string, std::string> by_path;
    for (const auto& e : *parent) by_path[e.name] = scanned(e.path);
    EXPECT_EQ(
        by_path,
        (std::map<std::string, std::string>{
            {"a", "in-plain 1;"}, {"a.", "in-dot 2;"}, {"a ", "in-space 3;"}, {"b", "in-b 4;"}}));
    EXPECT_EQ(scanned(tmp.text()), "b 4;a  3;a. 2;a 1;");

    // Separators and "." and ".." parts are still resolved; a name is never shortened.
    const std::string root = tmp.text();
    const struct {
        std::string path;
        std::string answer;
    } cases[] = {
        {root + "/a.", "in-dot 2;"},
        {root + "\\a \\", "in-space 3;"},
        {root + "\\.\\a.\\..\\a ", "in-space 3;"},
        {root + "\\\\a", "in-plain 1;"},
        {root + "\\b.", "Not a directory: " + root + "\\b."},
        {root + "\\b ", "Not a directory: " + root + "\\b "},
    };
    for (const auto& c : cases) EXPECT_EQ(scanned(c.path), c.answer) << c.path;
}

}  // namespace
