#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text.hpp"

namespace qv::platform {
namespace {

// The device of an open folder, and whether it is the root of a mount; for systems without
// openat2.
struct FolderPlace {
    dev_t device = 0;
    bool mount_root = false;
    bool known = false;
};

FolderPlace place_of(int fd) {
    struct statx stx {};
    if (statx(fd, "", AT_EMPTY_PATH, 0, &stx) != 0) return {};
    return {makedev(stx.stx_dev_major, stx.stx_dev_minor),
            (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0,
            true};
}

// Old kernels lack openat2; some sandboxes refuse it with EPERM. Asked once, so that every
// folder of a walk is opened the same way.
bool have_openat2() {
    static const bool available = [] {
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_XDEV;
        const long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
        if (fd >= 0) {
            close(static_cast<int>(fd));
            return true;
        }
        return errno != ENOSYS && errno != EPERM;
    }();
    return available;
}

// Opens a subfolder by name without following a link and without crossing into a mount: a
// mount point is this system's junction (another volume, or a bind mount of a folder from
// anywhere), and a walk stays on its own side of it. -1 when it cannot be opened.
int open_subfolder(int parent_fd, dev_t parent_device, const char* name) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (have_openat2()) {
        open_how how{};
        how.flags = kFlags;
        how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        return static_cast<int>(syscall(SYS_openat2, parent_fd, name, &how, sizeof how));
    }
    const int fd = openat(parent_fd, name, kFlags);
    if (fd < 0) return -1;
    const FolderPlace place = place_of(fd);
    if (!place.known || place.mount_root || place.device != parent_device) {
        close(fd);
        errno = EXDEV;
        return -1;
    }
    return fd;
}

// Only the fallback compares devices.
dev_t device_for_fallback(int fd) {
    return have_openat2() ? 0 : place_of(fd).device;
}

bool is_dot_or_dot_dot(const char* n) {
    return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// A folder held by its descriptor: every entry is examined, opened and removed relative to it,
// so the walk needs no path (trees deeper than PATH_MAX work) and re-resolves nothing. Entries
// are read with getdents64 straight from the descriptor, which saves the stream's own checks.
class PosixFolder final : public Folder {
  public:
    PosixFolder(int fd, dev_t device, LinkSize link_size)
        : fd_(fd),
          device_(device),
          link_sizes_(link_size == LinkSize::listed),
          buffer_(new char[kBufferSize]) {}
    ~PosixFolder() override { close(fd_); }
    PosixFolder(const PosixFolder&) = delete;
    PosixFolder& operator=(const PosixFolder&) = delete;

    bool next(EntryInfo& entry) override {
        while (!ended_) {
            if (offset_ >= filled_) {
                const ssize_t n = getdents64(fd_, buffer_.get(), kBufferSize);
                if (n <= 0) {
                    ended_ = true;
                    // A listing error ends the listing after one failed entry, so the walk ends.
                    if (n == 0) return false;
                    name_.clear();
                    entry = EntryInfo{EntryKind::file, 0, true};
                    return true;
                }
                filled_ = static_cast<std::size_t>(n);
                offset_ = 0;
            }
            const auto* d = reinterpret_cast<const dirent64*>(buffer_.get() + offset_);
            offset_ += d->d_reclen;
            if (is_dot_or_dot_dot(d->d_name)) continue;
            name_.assign(d->d_name);
            entry = EntryInfo{};
            // A folder's own size is never used, so its stat call is saved; so is a link's when
            // the walk skips links.
            if (d->d_type == DT_DIR) {
                entry.kind = EntryKind::folder;
                return true;
            }
            if (d->d_type == DT_LNK && !link_sizes_) {
                entry.kind = EntryKind::link;
                return true;
            }
            struct stat st {};
            if (fstatat(fd_, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                entry.failed = true;
                return true;
            }
            if (S_ISLNK(st.st_mode)) {
                entry.kind = EntryKind::link;
            } else if (S_ISDIR(st.st_mode)) {
                entry.kind = EntryKind::folder;
            }
            entry.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
            return true;
        }
        return false;
    }

    std::string current_name() const override { return text::utf8_lossy(name_); }

    std::unique_ptr<Folder> open_current(LinkSize link_size) override {
        const int fd = open_subfolder(fd_, device_, name_.c_str());
        if (fd < 0) {
            const int err = errno;
            if (err == EMFILE || err == ENFILE) {
                out_of_descriptors_ = OsError{err, describe_os_error(err)};
            } else {
                out_of_descriptors_.reset();
            }
            return nullptr;
        }
        out_of_descriptors_.reset();
        return std::make_unique<PosixFolder>(fd, device_, link_size);
    }

    std::optional<OsError> out_of_descriptors() const override { return out_of_descriptors_; }

    bool delete_current_file() override { return unlinkat(fd_, name_.c_str(), 0) == 0; }

    bool remove_current_folder() override {
        return unlinkat(fd_, name_.c_str(), AT_REMOVEDIR) == 0;
    }

    // A name swapped for a file after the check is still unlinked inside this folder only.
    bool remove_current_link() override {
        struct stat st {};
        if (fstatat(fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return false;
        return unlinkat(fd_, name_.c_str(), 0) == 0;
    }

    std::optional<FileIdentity> identity() const override {
        struct stat st {};
        if (fstat(fd_, &st) != 0) return std::nullopt;
        return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                            static_cast<std::uint64_t>(st.st_ino)};
    }

  private:
    static constexpr std::size_t kBufferSize = 32768;
    int fd_;
    dev_t device_;
    bool link_sizes_;
    std::unique_ptr<char[]> buffer_;
    std::size_t filled_ = 0;
    std::size_t offset_ = 0;
    bool ended_ = false;
    std::string name_;
    std::optional<OsError> out_of_descriptors_;
};

class PosixFileSystem final : public FileSystem {
  public:
    bool is_folder(const std::string& path) override {
        struct stat st {};
        return !path.empty() && !has_embedded_nul(path) && stat(path.c_str(), &st) == 0 &&
               S_ISDIR(st.st_mode);
    }

    std::expected<std::unique_ptr<Folder>, OsError> open_folder(const std::string& path) override {
        if (has_embedded_nul(path))
            return std::unexpected(OsError{EINVAL, describe_os_error(EINVAL)});
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            return std::unexpected(OsError{err, describe_os_error(err)});
        }
        return std::make_unique<PosixFolder>(fd, device_for_fallback(fd), LinkSize::listed);
    }
};

}  // namespace

bool is_out_of_descriptors(const OsError& error) {
    return error.code == EMFILE || error.code == ENFILE;
}

FileSystem& system_file_system() {
    static PosixFileSystem fs;
    return fs;
}

}  // namespace qv::platform
