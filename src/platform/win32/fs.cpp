#include "platform/fs.hpp"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/text.hpp"
#include "platform/win32/full_path.hpp"
#include "platform/win32/handle.hpp"

namespace qv::platform {
namespace {

using win32::Handle;

// The headers name this class only for a newer Windows target than ours; its value is fixed.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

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
    const auto resolved = win32::full_path_name(path);
    if (!resolved) return path;
    const std::wstring& full = *resolved;
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The native calls that open a name relative to an open folder: the Win32 calls take whole
// paths, and a path is resolved again, links and all, each time it is used.
struct CountedName {
    USHORT length;  // in bytes
    USHORT maximum_length;
    PWSTR buffer;
};
struct ObjectAttributes {
    ULONG length;
    HANDLE root_directory;
    CountedName* object_name;
    ULONG attributes;
    PVOID security_descriptor;
    PVOID security_quality_of_service;
};
struct IoStatus {
    union {
        LONG status;
        PVOID pointer;
    };
    ULONG_PTR information;
};

}  // namespace
}  // namespace qv::platform

extern "C" {
__declspec(dllimport) LONG NTAPI NtOpenFile(PHANDLE, ACCESS_MASK, qv::platform::ObjectAttributes*,
                                            qv::platform::IoStatus*, ULONG, ULONG);
__declspec(dllimport) ULONG NTAPI RtlNtStatusToDosError(LONG);
}

namespace qv::platform {
namespace {

constexpr ULONG kDirectoryFile = 0x00000001;
constexpr ULONG kSynchronousIo = 0x00000020;  // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kNonDirectoryFile = 0x00000040;
constexpr ULONG kDeleteOnClose = 0x00001000;
constexpr ULONG kOpenReparsePoint = 0x00200000;
constexpr LONG kStatusCannotDelete = static_cast<LONG>(0xC0000121);
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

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

// Whether an open failed because this process could open nothing more: its handle table or its
// quota is full (the kernel answers STATUS_INSUFFICIENT_RESOURCES or STATUS_QUOTA_EXCEEDED, not
// STATUS_TOO_MANY_OPENED_FILES, which only some file systems give), or memory ran out.
bool is_out_of_handles(DWORD err) {
    return err == ERROR_TOO_MANY_OPEN_FILES || err == ERROR_NO_SYSTEM_RESOURCES ||
           err == ERROR_NOT_ENOUGH_QUOTA || err == ERROR_NOT_ENOUGH_MEMORY ||
           err == ERROR_OUTOFMEMORY;
}

// The longest path the system takes, in UTF-16 units with its final NUL. A folder deeper than
// that has no path to name it by in a result, and the walk does not go on below it: each open
// level holds a handle and a buffer.
constexpr std::size_t kLongestPath = 32767;

// Whether two long-form paths name the same place, as the file system compares names.
bool same_path(std::wstring_view a, std::wstring_view b) {
    while (a.size() > 1 && a.back() == L'\\') a.remove_suffix(1);
    while (b.size() > 1 && b.back() == L'\\') b.remove_suffix(1);
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The path with each short (8.3) name written long; none when it cannot be read.
std::optional<std::wstring> long_path_name(const std::wstring& path) {
    const DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::wstring out(needed, L'\0');
    const DWORD written = GetLongPathNameW(path.c_str(), out.data(), needed);
    if (written == 0 || written >= needed) return std::nullopt;
    out.resize(written);
    return out;
}

// The path of an open file with every link resolved; none when it cannot be read.
std::optional<std::wstring> final_path_of(HANDLE h) {
    std::wstring out(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::nullopt;
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.assign(n, L'\0');
    }
    return std::nullopt;
}

bool is_plain_folder(HANDLE h) {
    return opened_kind(h) == EntryKind::folder;
}

bool is_one_name(std::wstring_view name) {
    return !name.empty() && name.find_first_of(std::wstring_view(L"\\/\0", 3)) == name.npos;
}

// Whether a volume refused an information class it does not know, rather than the request.
bool is_refused_class(DWORD err) {
    return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED ||
           err == ERROR_INVALID_FUNCTION;
}

// Marks an opened entry for deletion, which happens when its last handle closes. POSIX semantics
// take the name away at once, so a folder emptied this way can be removed right after; volumes
// and systems that do not know them refuse the extended class, and `extended` then stays off for
// the rest of the walk of that folder.
bool dispose(HANDLE h, bool ignore_read_only, bool& extended) {
    if (extended) {
        FILE_DISPOSITION_INFO_EX info{};
        info.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
        if (ignore_read_only) info.Flags |= FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
        if (SetFileInformationByHandle(h, kFileDispositionInfoEx, &info, sizeof info)) return true;
        if (!is_refused_class(GetLastError())) return false;
        extended = false;
    }
    FILE_DISPOSITION_INFO plain{};
    plain.DeleteFile = TRUE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain) != 0;
}

// For systems without the extended disposition: clear the read-only attribute, delete, and put
// the attribute back when the deletion fails, so nothing is lost.
// The attribute belongs to the file, not to the name: a file with other names (hard links,
// perhaps outside the folder) gets it back once this name is marked for deletion.
bool dispose_clearing_read_only(HANDLE h) {
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
    const DWORD original = basic.FileAttributes;
    if (!(original & FILE_ATTRIBUTE_READONLY)) return false;
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
        return false;
    basic.FileAttributes = original & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return false;
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    const bool deleted =
        SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose) != 0;
    if (!deleted || standard.NumberOfLinks > 1) {
        basic.FileAttributes = original;
        SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
    return deleted;
}

// Each folder is listed, and each of its entries opened, through the folder's own handle, which
// was checked to be a plain folder: a name swapped for a link, or a folder of the walk turned
// into a junction, is never resolved again. The handle shares no deletion, so nothing renames
// the folder while it is walked.
class Win32Folder final : public Folder {
  public:
    // Reads the first batch of the listing; ERROR_FILE_NOT_FOUND (an empty volume root) is an
    // empty listing.
    static std::expected<std::unique_ptr<Win32Folder>, DWORD> open(Handle handle, bool extended,
                                                                   std::size_t path_length,
                                                                   std::size_t depth) {
        auto folder = std::unique_ptr<Win32Folder>(
            new Win32Folder(std::move(handle), extended, path_length, depth));
        if (!folder->fetch(FileFullDirectoryRestartInfo)) {
            const DWORD err = GetLastError();
            if (err != ERROR_FILE_NOT_FOUND && err != ERROR_NO_MORE_FILES)
                return std::unexpected(err);
            folder->ended_ = true;
        }
        return folder;
    }

    Win32Folder(const Win32Folder&) = delete;
    Win32Folder& operator=(const Win32Folder&) = delete;

    bool next(EntryInfo& entry) override {
        while (!ended_) {
            if (record_ == nullptr) {
                record_ = take_record(0);
            } else if (record_->NextEntryOffset != 0) {
                record_ = take_record(record_offset() + record_->NextEntryOffset);
            } else if (!fetch(FileFullDirectoryInfo)) {
                ended_ = true;
                if (GetLastError() == ERROR_NO_MORE_FILES) return false;
                // A failing listing gives one failed entry and ends, so the walk ends.
                name_.clear();
                entry = EntryInfo{EntryKind::file, 0, true};
                return true;
            } else {
                record_ = take_record(0);
            }
            if (record_ == nullptr) {
                // An answer that does not hold together (or holds nothing) ends the listing as
                // one failed entry: nothing is read outside the batch, and nothing is read twice.
                ended_ = true;
                name_.clear();
                entry = EntryInfo{EntryKind::file, 0, true};
                return true;
            }
            name_.assign(record_->FileName, record_->FileNameLength / sizeof(wchar_t));
            if (name_ == L"." || name_ == L"..") continue;
            // Opened relative to this folder, a name holding a separator would be a path whose
            // links on the way are followed; no file system lists one, so it is a failed entry.
            if (!is_one_name(name_)) {
                entry = EntryInfo{EntryKind::file, 0, true};
                return true;
            }
            // A reparse point's listing holds its tag where the extended attributes' size is.
            const DWORD attributes = record_->FileAttributes;
            const DWORD tag = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? record_->EaSize : 0;
            entry.kind = classify_windows_entry(attributes, tag);
            entry.size = static_cast<std::uint64_t>(record_->EndOfFile.QuadPart);
            entry.failed = false;
            return true;
        }
        return false;
    }

    std::string current_name() const override { return text::narrow(name_); }

    std::unique_ptr<Folder> open_current(LinkSize) override {
        out_of_descriptors_.reset();
        // Too deep to be named: left unlisted, as a folder that cannot be read.
        const std::size_t child_length = path_length_ + 1 + name_.size();
        if (child_length >= kLongestPath) return nullptr;
        LONG status = 0;
        Handle child = open_current_as(kFolderAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       kDirectoryFile | kSynchronousIo, &status);
        if (!child.valid()) {
            if (const DWORD err = RtlNtStatusToDosError(status); is_out_of_handles(err))
                out_of_descriptors_ = OsError{static_cast<int>(err), describe_os_error(err)};
            return nullptr;
        }
        // The name may have been swapped for a link since it was listed: never enter one.
        if (!is_plain_folder(child.get())) return nullptr;
        auto opened = open(std::move(child), extended_disposition_, child_length, depth_ + 1);
        if (!opened) return nullptr;
        return std::move(*opened);
    }

    // Opened as a file (a name swapped for a folder is left alone) and deleted, read-only or not.
    bool delete_current_file() override {
        if (extended_disposition_) {
            Handle h = open_current_as(DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                                       kNonDirectoryFile | kSynchronousIo);
            if (!h.valid()) return false;
            if (dispose(h.get(), true, extended_disposition_)) return true;
            if (extended_disposition_ || GetLastError() != ERROR_ACCESS_DENIED) return false;
        } else {
            // Without the extended class the deletion is the plain one, asked for as the file is
            // opened: one call less per file.
            LONG status = 0;
            if (open_current_as(DELETE | SYNCHRONIZE, kShareAll,
                                kNonDirectoryFile | kSynchronousIo | kDeleteOnClose, &status)
                    .valid()) {
                return true;
            }
            if (status != kStatusCannotDelete) return false;
        }
        // A read-only file refuses the plain deletion: clear the attribute first.
        Handle writable =
            open_current_as(DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                            kShareAll, kNonDirectoryFile | kSynchronousIo);
        return writable.valid() && dispose_clearing_read_only(writable.get());
    }

    // A folder that still holds something refuses (ERROR_DIR_NOT_EMPTY).
    bool remove_current_folder() override {
        Handle h = open_current_as(DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                                   kDirectoryFile | kSynchronousIo);
        return h.valid() && is_plain_folder(h.get()) &&
               dispose(h.get(), false, extended_disposition_);
    }

    // The link itself; a junction's or symbolic link's target is never touched.
    bool remove_current_link() override {
        Handle h =
            open_current_as(DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, kSynchronousIo);
        return h.valid() && opened_kind(h.get()) == EntryKind::link &&
               dispose(h.get(), false, extended_disposition_);
    }

    // The volume serial and 128-bit id where the volume gives them (the 64-bit index is not
    // unique on ReFS), the 64-bit index elsewhere.
    std::optional<FileIdentity> identity() const override {
        FILE_ID_INFO id{};
        if (GetFileInformationByHandleEx(handle_.get(), FileIdInfo, &id, sizeof id)) {
            std::uint64_t low = 0;
            std::uint64_t high = 0;
            std::memcpy(&low, id.FileId.Identifier, sizeof low);
            std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
            return FileIdentity{id.VolumeSerialNumber, low, high};
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle_.get(), &info)) return std::nullopt;
        return FileIdentity{
            info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    }

    std::optional<OsError> out_of_descriptors() const override { return out_of_descriptors_; }

    std::optional<std::string> link_target(const std::string& asked) const override {
        const auto final_path = final_path_of(handle_.get());
        if (!final_path) return std::string();
        std::wstring wanted = long_form(text::widen(asked));
        // A short (8.3) name on the way names the same folder.
        if (auto longer = long_path_name(wanted)) wanted = std::move(*longer);
        if (same_path(*final_path, wanted)) return std::nullopt;
        std::wstring_view shown = *final_path;
        if (shown.starts_with(L"\\\\?\\UNC\\")) {
            return "\\\\" + text::narrow(shown.substr(8));
        }
        if (shown.starts_with(L"\\\\?\\")) shown.remove_prefix(4);
        return text::narrow(shown);
    }

  private:
    // Large enough that a folder of a few hundred entries is read in one call. Below the first
    // levels a folder gets a smaller batch, still enough for several entries of the longest
    // name: a deep chain then costs little per level.
    static constexpr std::size_t kBatchBytes = 16 * 1024;
    static constexpr std::size_t kDeepBatchBytes = 2 * 1024;
    static constexpr std::size_t kFullBatchLevels = 16;
    // The field a listing always writes: a mark left in it says the answer wrote nothing.
    static constexpr ULONG kUnwritten = 0xFFFFFFFF;

    Win32Folder(Handle handle, bool extended, std::size_t path_length, std::size_t depth)
        : handle_(std::move(handle)),
          batch_bytes_(depth < kFullBatchLevels ? kBatchBytes : kDeepBatchBytes),
          buffer_(std::make_unique<std::uint64_t[]>(batch_bytes_ / sizeof(std::uint64_t))),
          extended_disposition_(extended),
          path_length_(path_length),
          depth_(depth) {}

    std::size_t record_offset() const {
        return static_cast<std::size_t>(reinterpret_cast<const std::byte*>(record_) -
                                        reinterpret_cast<const std::byte*>(buffer_.get()));
    }

    // The record at `offset` of the batch when it lies wholly inside the batch, aligned, with
    // its name inside too and after the record before it; none otherwise. The system gives no
    // byte count, so the layout is all there is to go by.
    const FILE_FULL_DIR_INFO* take_record(std::size_t offset) const {
        constexpr std::size_t header = offsetof(FILE_FULL_DIR_INFO, FileName);
        if (record_ != nullptr) {
            const std::size_t previous_end = record_offset() + header + record_->FileNameLength;
            if (offset < previous_end) return nullptr;
        }
        if (offset % alignof(FILE_FULL_DIR_INFO) != 0 || offset > batch_bytes_ ||
            batch_bytes_ - offset < header)
            return nullptr;
        const auto* record = reinterpret_cast<const FILE_FULL_DIR_INFO*>(
            reinterpret_cast<const std::byte*>(buffer_.get()) + offset);
        const ULONG name_bytes = record->FileNameLength;
        if (name_bytes % sizeof(wchar_t) != 0 || name_bytes > batch_bytes_ - offset - header)
            return nullptr;
        return record;
    }

    // The full-directory class is the one every file system answers (the Win32 listing calls
    // read it too), the tag of a reparse point included.
    bool fetch(FILE_INFO_BY_HANDLE_CLASS kind) {
        record_ = nullptr;
        auto* first = reinterpret_cast<FILE_FULL_DIR_INFO*>(buffer_.get());
        first->NextEntryOffset = 0;
        first->FileNameLength = kUnwritten;
        return GetFileInformationByHandleEx(handle_.get(), kind, buffer_.get(),
                                            static_cast<DWORD>(batch_bytes_)) != 0;
    }

    // The current entry opened by its listed name relative to this folder's handle, never
    // following a link on it; `status` gets the native answer.
    Handle open_current_as(ACCESS_MASK access, ULONG share, ULONG options,
                           LONG* status = nullptr) const {
        if (!is_one_name(name_) || name_.size() * sizeof(wchar_t) > 0xFFFF) return Handle();
        std::wstring name = name_;
        const auto bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
        CountedName counted{bytes, bytes, name.data()};
        ObjectAttributes attributes{
            sizeof(ObjectAttributes), handle_.get(), &counted, 0, nullptr, nullptr};
        IoStatus io{};
        HANDLE h = nullptr;
        const LONG answer =
            NtOpenFile(&h, access, &attributes, &io, share, options | kOpenReparsePoint);
        if (status != nullptr) *status = answer;
        return answer >= 0 ? Handle(h) : Handle();
    }

    Handle handle_;
    std::size_t batch_bytes_;
    std::unique_ptr<std::uint64_t[]> buffer_;
    const FILE_FULL_DIR_INFO* record_ = nullptr;
    std::wstring name_;
    bool ended_ = false;
    bool extended_disposition_;
    std::size_t path_length_;  // of this folder's long form, in UTF-16 units
    std::size_t depth_;
    std::optional<OsError> out_of_descriptors_;
};

class Win32FileSystem final : public FileSystem {
  public:
    // A token that cannot be read counts as elevated: links are then refused, which only costs
    // a clean that follows one.
    bool elevated() override {
        HANDLE raw = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return true;
        const Handle token(raw);
        TOKEN_ELEVATION elevation{};
        DWORD size = 0;
        if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size))
            return true;
        return elevation.TokenIsElevated != 0;
    }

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
        const std::wstring native = long_form(text::widen(path));
        // The walk goes on below the folder the path resolves to now, even if a link on the
        // way is changed meanwhile: everything below is reached through this handle.
        Handle root(CreateFileW(native.c_str(), kFolderAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!root.valid()) {
            const auto err = static_cast<int>(GetLastError());
            return std::unexpected(OsError{err, describe_os_error(err)});
        }
        FILE_BASIC_INFO basic{};
        if (!GetFileInformationByHandleEx(root.get(), FileBasicInfo, &basic, sizeof basic))
            basic.FileAttributes = 0;
        if (!(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return std::unexpected(OsError{ERROR_DIRECTORY, describe_os_error(ERROR_DIRECTORY)});
        auto opened = Win32Folder::open(std::move(root), true, native.size(), 0);
        if (!opened) {
            const auto err = static_cast<int>(opened.error());
            return std::unexpected(OsError{err, describe_os_error(err)});
        }
        return std::unique_ptr<Folder>(std::move(*opened));
    }
};

}  // namespace

bool is_out_of_descriptors(const OsError& error) {
    return error.code >= 0 && is_out_of_handles(static_cast<DWORD>(error.code));
}

FileSystem& system_file_system() {
    static Win32FileSystem fs;
    return fs;
}

}  // namespace qv::platform
