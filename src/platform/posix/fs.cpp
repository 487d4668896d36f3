#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace qv::platform {
namespace {

bool is_dot_or_dot_dot(const char* n) {
    return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// A folder held by its descriptor: every entry is examined, opened and removed relative to it,
// so the walk needs no path (trees deeper than PATH_MAX work) and re-resolves nothing. Entries
// are read with getdents64 straight from the descriptor, which saves the stream's own checks.
class PosixFolder final : public Folder {
  public:
    explicit PosixFolder(int fd) : fd_(fd), buffer_(new char[kBufferSize]) {}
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
            // A folder's own size is never used, so its stat call is saved.
            if (d->d_type == DT_DIR) {
                entry.kind = EntryKind::folder;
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

    std::unique_ptr<Folder> open_current() override {
        const int fd = openat(fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<PosixFolder>(fd);
    }

    bool delete_current_file() override { return unlinkat(fd_, name_.c_str(), 0) == 0; }

    bool remove_current_folder() override {
        return unlinkat(fd_, name_.c_str(), AT_REMOVEDIR) == 0;
    }

  private:
    static constexpr std::size_t kBufferSize = 32768;
    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t filled_ = 0;
    std::size_t offset_ = 0;
    bool ended_ = false;
    std::string name_;
};

class PosixFileSystem final : public FileSystem {
  public:
    bool is_folder(const std::string& path) override {
        struct stat st {};
        return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    std::expected<std::unique_ptr<Folder>, OsError> open_folder(const std::string& path) override {
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            return std::unexpected(OsError{err, describe_os_error(err)});
        }
        return std::make_unique<PosixFolder>(fd);
    }
};

}  // namespace

std::string describe_os_error(int code) {
    char buf[256];
    const char* message = strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", message, code);
}

FileSystem& system_file_system() {
    static PosixFileSystem fs;
    return fs;
}

}  // namespace qv::platform
