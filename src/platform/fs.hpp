#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"

namespace qv::platform {

// The one rule every folder walk uses to tell entries apart. A link (symbolic link or junction)
// is never followed by a walk.
enum class EntryKind { file, folder, link };

struct EntryInfo {
    EntryKind kind = EntryKind::file;
    std::uint64_t size = 0;  // as the listing gives it; no file is opened to read it
    bool failed = false;     // the listing reported this entry as failed: skip it
};

// What tells one file apart from every other on this computer, whatever path leads to it:
// device and inode here, volume serial and file id on Windows.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t file_high = 0;  // the upper half of a 128-bit file id (ReFS), 0 elsewhere
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Whether a listing must give the size of its links. Walks that skip links say not_needed,
// which saves a system call per link on Linux; such a listing gives links a size of 0.
enum class LinkSize { listed, not_needed };

// An open folder being listed. Everything done to an entry is done to the entry that next()
// returned last, relative to this already opened folder, so a name swapped for a link during a
// walk is never entered and a deletion never leaves the folder.
class Folder {
  public:
    virtual ~Folder() = default;

    // Moves to the next entry ("." and ".." left out); false at the end of the listing.
    virtual bool next(EntryInfo& entry) = 0;
    // The current entry's name as UTF-8, characters that cannot be represented as U+FFFD.
    virtual std::string current_name() const = 0;
    // Opens the current entry as a folder without following a link; null when it cannot be
    // listed (or is no longer a folder).
    virtual std::unique_ptr<Folder> open_current(LinkSize link_size) = 0;
    // Deletes the current entry as a file; read-only files are deleted too.
    virtual bool delete_current_file() = 0;
    // Removes the current entry when it is an empty folder.
    virtual bool remove_current_folder() = 0;
    // Removes the current entry when it is a link, the link itself and never its target.
    virtual bool remove_current_link() { return false; }
    // The identity of this open folder; none where it cannot be read.
    virtual std::optional<FileIdentity> identity() const { return std::nullopt; }
    // Set when the last open_current() failed because this process could open no more files:
    // that says nothing about the folder, and a walk cut short by it must say so.
    virtual std::optional<OsError> out_of_descriptors() const { return std::nullopt; }
    // Where this open folder lies when `asked`, the path it was opened by, passes through a link
    // to reach it; an empty text when that cannot be told; none when the path names it directly.
    virtual std::optional<std::string> link_target(const std::string& asked) const {
        (void)asked;
        return std::nullopt;
    }
};

// Whether a failed open_folder() failed because this process could open no more files.
bool is_out_of_descriptors(const OsError& error);

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // Whether this process runs elevated (as administrator, with a token of its own rights).
    virtual bool elevated() { return false; }
    // True when the path names a folder, following links; false when it cannot be examined.
    virtual bool is_folder(const std::string& path) = 0;
    // Opens a folder for listing, with the sizes of its links; the path itself may be or pass
    // through a link.
    virtual std::expected<std::unique_ptr<Folder>, OsError> open_folder(
        const std::string& path) = 0;
};

// The real file system of this computer.
FileSystem& system_file_system();

// The system reads a path only up to a NUL, so a path holding one would name another place than
// the one asked for: every path is refused with this check before it reaches the system.
bool has_embedded_nul(std::string_view path);

// The platform's folder separator.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Folder path, separator and name; the separator is left out when the folder path already ends
// with one ("\" or "/" on Windows, "/" elsewhere).
std::string join_path(std::string_view folder, std::string_view name);
// The folder path with each name joined on in turn, as above.
std::string join_path(std::string folder, std::initializer_list<std::string_view> names);

// The entry kind from a Windows listing's attributes and reparse tag.
EntryKind classify_windows_entry(std::uint32_t attributes, std::uint32_t reparse_tag);

}  // namespace qv::platform
