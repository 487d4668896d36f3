#include "platform/fs.hpp"

#include <windows.h>

#include <string_view>
#include <vector>

#include "platform/text.hpp"
#include "platform/win32/handle.hpp"

namespace qv::platform {
namespace {

using win32::Handle;

constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
// The headers name this class only for a newer Windows target than ours; its value is fixed.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

std::wstring join_native(const std::wstring& folder, const wchar_t* name) {
    std::wstring out = folder;
    if (out.empty() || (out.back() != L'\\' && out.back() != L'/')) out.push_back(L'\\');
    out.append(name);
    return out;
}

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// `root` followed by the names of `rest`, "." and ".." resolved as the Win32 path rules do but
// every name otherwise kept as it is, trailing dots and spaces too: "a." and "a " are folders
// of their own, which a long form reaches and GetFullPathNameW would turn into "a".
std::wstring with_names(std::wstring root, std::wstring_view rest) {
    std::vector<std::wstring_view> names;
    std::size_t at = 0;
    while (at < rest.size()) {
        std::size_t end = at;
        while (end < rest.size() && !is_separator(rest[end])) ++end;
        const std::wstring_view name = rest.substr(at, end - at);
        if (name == L"..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != L".") {
            names.push_back(name);
        }
        at = end + 1;
    }
    for (const auto name : names) {
        root.push_back(L'\\');
        root.append(name);
    }
    if (names.empty() || is_separator(rest.back())) root.push_back(L'\\');
    return root;
}

// The long "\\?\" form of a path, so trees deeper than the classic limit are walked in full. An
// absolute path is given the prefix without GetFullPathNameW's normalisation; only a relative
// path is resolved by it, against the current folder.
std::wstring long_form(const std::wstring& path) {
    if (path.empty() || path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) return path;
    const std::wstring_view p = path;
    if (p.size() >= 3 && p[1] == L':' && is_separator(p[2]) &&
        ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'))) {
        return with_names(L"\\\\?\\" + path.substr(0, 2), p.substr(3));
    }
    if (p.size() > 2 && is_separator(p[0]) && is_separator(p[1])) {
        // \\server\share\...: the share is the root that ".." stops at.
        const std::size_t server_end = p.find_first_of(L"\\/", 2);
        const std::wstring_view server = p.substr(2, server_end - 2);
        if (server_end != std::wstring_view::npos && !server.empty() && server != L"." &&
            server != L"?") {
            const std::size_t share_end = p.find_first_of(L"\\/", server_end + 1);
            const std::wstring_view share = p.substr(server_end + 1, share_end - server_end - 1);
            if (!share.empty()) {
                std::wstring root = L"\\\\?\\UNC\\";
                root.append(server).append(L"\\").append(share);
                return with_names(std::move(root), share_end == std::wstring_view::npos
                                                       ? std::wstring_view{}
                                                       : p.substr(share_end + 1));
            }
        }
    }
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (written == 0 || written >= needed) return path;
    full.resize(written);
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// A handle that keeps a folder from being renamed or replaced while it is walked: it is opened
// with listing access and without delete sharing, so the folder's path keeps naming it.
Handle hold_folder(const std::wstring& path, bool follow_link) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (!follow_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    return Handle(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              kShareReadWrite, nullptr, OPEN_EXISTING, flags, nullptr));
}

// The kind of an entry opened without following a link, whatever its name showed when it was
// listed; none when it cannot be read. The attributes come from the basic information, which every
// file system answers (FAT32 and exFAT refuse the attribute-and-tag class with
// ERROR_INVALID_PARAMETER); only a reparse point has a tag to ask for.
std::optional<EntryKind> opened_kind(HANDLE h) {
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return std::nullopt;
    DWORD tag = 0;
    if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO info{};
        if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info))
            return std::nullopt;
        tag = info.ReparseTag;
    }
    return classify_windows_entry(basic.FileAttributes, tag);
}

bool is_plain_folder(HANDLE h) {
    return opened_kind(h) == EntryKind::folder;
}

std::wstring final_path(HANDLE h) {
    const DWORD needed = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
    if (needed == 0) return {};
    std::wstring out(needed, L'\0');
    const DWORD written = GetFinalPathNameByHandleW(h, out.data(), needed, FILE_NAME_NORMALIZED);
    if (written == 0 || written >= needed) return {};
    out.resize(written);
    return out;
}

class Win32Folder final : public Folder {
  public:
    // Starts the listing; ERROR_FILE_NOT_FOUND is an empty listing.
    static std::expected<std::unique_ptr<Win32Folder>, DWORD> open(std::wstring path,
                                                                   Handle guard) {
        auto folder =
            std::unique_ptr<Win32Folder>(new Win32Folder(std::move(path), std::move(guard)));
        const std::wstring pattern = join_native(folder->path_, L"*");
        folder->find_ = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &folder->data_,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (folder->find_ == INVALID_HANDLE_VALUE) {
            const DWORD err = GetLastError();
            if (err != ERROR_FILE_NOT_FOUND) return std::unexpected(err);
            folder->ended_ = true;
        } else {
            folder->pending_ = true;
        }
        return folder;
    }

    ~Win32Folder() override {
        if (find_ != INVALID_HANDLE_VALUE) FindClose(find_);
    }
    Win32Folder(const Win32Folder&) = delete;
    Win32Folder& operator=(const Win32Folder&) = delete;

    bool next(EntryInfo& entry) override {
        while (!ended_) {
            if (pending_) {
                pending_ = false;
            } else if (!FindNextFileW(find_, &data_)) {
                ended_ = true;
                if (GetLastError() == ERROR_NO_MORE_FILES) return false;
                // A failing listing gives one failed entry and ends, so the walk ends.
                data_.cFileName[0] = L'\0';
                entry = EntryInfo{EntryKind::file, 0, true};
                return true;
            }
            const wchar_t* n = data_.cFileName;
            if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'))) continue;
            const DWORD tag =
                (data_.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data_.dwReserved0 : 0;
            entry.kind = classify_windows_entry(data_.dwFileAttributes, tag);
            entry.size =
                (static_cast<std::uint64_t>(data_.nFileSizeHigh) << 32) | data_.nFileSizeLow;
            entry.failed = false;
            return true;
        }
        return false;
    }

    std::string current_name() const override { return text::narrow(data_.cFileName); }

    std::unique_ptr<Folder> open_current(LinkSize) override {
        std::wstring child = join_native(path_, data_.cFileName);
        Handle guard = hold_folder(child, false);
        if (!guard.valid()) return nullptr;
        // The name may have been swapped for a link since it was listed: never enter one.
        if (!is_plain_folder(guard.get())) return nullptr;
        auto opened = open(std::move(child), std::move(guard));
        if (!opened) return nullptr;
        return std::move(*opened);
    }

    bool delete_current_file() override {
        const std::wstring path = join_native(path_, data_.cFileName);
        if (DeleteFileW(path.c_str())) return true;
        if (GetLastError() != ERROR_ACCESS_DENIED) return false;
        return delete_through_handle(path);
    }

    // Removed through a handle that does not follow a link, so a name swapped for a junction
    // since it was listed is left in place.
    bool remove_current_folder() override {
        Handle h(CreateFileW(
            join_native(path_, data_.cFileName).c_str(), DELETE | FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h.valid() || !is_plain_folder(h.get())) return false;
        FILE_DISPOSITION_INFO dispose{};
        dispose.DeleteFile = TRUE;
        // A folder that still holds something refuses (ERROR_DIR_NOT_EMPTY).
        return SetFileInformationByHandle(h.get(), FileDispositionInfo, &dispose, sizeof dispose) !=
               0;
    }

    // Removed through a handle opened on the link itself; a junction's or symbolic link's
    // target is never touched.
    bool remove_current_link() override {
        Handle h(CreateFileW(
            join_native(path_, data_.cFileName).c_str(), DELETE | FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h.valid() || opened_kind(h.get()) != EntryKind::link) return false;
        FILE_DISPOSITION_INFO dispose{};
        dispose.DeleteFile = TRUE;
        return SetFileInformationByHandle(h.get(), FileDispositionInfo, &dispose, sizeof dispose) !=
               0;
    }

    std::optional<FileIdentity> identity() const override {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!guard_.valid() || !GetFileInformationByHandle(guard_.get(), &info))
            return std::nullopt;
        return FileIdentity{
            info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    }

  private:
    Win32Folder(std::wstring path, Handle guard)
        : path_(std::move(path)), guard_(std::move(guard)) {}

    // The one retry after ERROR_ACCESS_DENIED: opened without following a link, deleted with
    // POSIX semantics, read-only or not.
    static bool delete_through_handle(const std::wstring& path) {
        {
            Handle h(CreateFileW(path.c_str(), DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            if (!h.valid()) return false;
            FILE_DISPOSITION_INFO_EX info{};
            info.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                         FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
            if (SetFileInformationByHandle(h.get(), kFileDispositionInfoEx, &info, sizeof info)) {
                return true;
            }
            const DWORD err = GetLastError();
            if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED &&
                err != ERROR_INVALID_FUNCTION) {
                return false;
            }
        }
        return delete_clearing_read_only(path);
    }

    // For systems without the extended disposition: clear the read-only attribute, delete, and
    // put the attribute back when the deletion fails, so nothing is lost.
    static bool delete_clearing_read_only(const std::wstring& path) {
        Handle h(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h.valid()) return false;
        FILE_BASIC_INFO basic{};
        if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic))
            return false;
        const DWORD original = basic.FileAttributes;
        if (original & FILE_ATTRIBUTE_READONLY) {
            basic.FileAttributes = original & ~FILE_ATTRIBUTE_READONLY;
            if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            if (!SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic))
                return false;
        }
        FILE_DISPOSITION_INFO dispose{};
        dispose.DeleteFile = TRUE;
        if (SetFileInformationByHandle(h.get(), FileDispositionInfo, &dispose, sizeof dispose)) {
            return true;
        }
        if (original & FILE_ATTRIBUTE_READONLY) {
            basic.FileAttributes = original;
            SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic);
        }
        return false;
    }

    std::wstring path_;
    Handle guard_;
    HANDLE find_ = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data_{};
    bool pending_ = false;
    bool ended_ = false;
};

class Win32FileSystem final : public FileSystem {
  public:
    bool is_folder(const std::string& path) override {
        if (path.empty() || has_embedded_nul(path)) return false;
        const std::wstring native = long_form(text::widen(path));
        Handle h(CreateFileW(native.c_str(), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h.valid()) return false;
        BY_HANDLE_FILE_INFORMATION info{};
        return GetFileInformationByHandle(h.get(), &info) &&
               (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    std::expected<std::unique_ptr<Folder>, OsError> open_folder(const std::string& path) override {
        if (path.empty()) {
            return std::unexpected(
                OsError{ERROR_PATH_NOT_FOUND, describe_os_error(ERROR_PATH_NOT_FOUND)});
        }
        if (has_embedded_nul(path)) {
            return std::unexpected(
                OsError{ERROR_INVALID_NAME, describe_os_error(ERROR_INVALID_NAME)});
        }
        std::wstring native = long_form(text::widen(path));
        // The walk goes on below the folder the path resolves to now, even if a link on the
        // way is changed meanwhile.
        Handle guard = hold_folder(native, true);
        if (guard.valid()) {
            std::wstring resolved = final_path(guard.get());
            if (!resolved.empty()) native = std::move(resolved);
        }
        auto opened = Win32Folder::open(std::move(native), std::move(guard));
        if (!opened) {
            const auto err = static_cast<int>(opened.error());
            return std::unexpected(OsError{err, describe_os_error(err)});
        }
        return std::unique_ptr<Folder>(std::move(*opened));
    }
};

}  // namespace

bool is_out_of_descriptors(const OsError& error) {
    return error.code == ERROR_TOO_MANY_OPEN_FILES;
}

FileSystem& system_file_system() {
    static Win32FileSystem fs;
    return fs;
}

}  // namespace qv::platform
