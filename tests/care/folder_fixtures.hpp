#pragma once

// Real temporary folders and stand-in facilities for the folder-walk tests.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/volumes.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv::testing {

namespace stdfs = std::filesystem;

// On Windows the native path is wide and is narrowed with text::narrow; elsewhere the native
// string is already narrow.
inline std::string to_text(const stdfs::path& p) {
#ifdef _WIN32
    return text::narrow(p.native());
#else
    return p.native();
#endif
}

// A fresh folder below the system's temp folder, removed afterwards.
class TempFolder {
  public:
    // The name joins a random number with a process-wide counter. create_directory returns false
    // when the name already exists, so the loop tries another name until one is new.
    TempFolder() {
        static std::atomic<int> counter{0};
        const auto base = stdfs::temp_directory_path();
        for (int i = 0;; ++i) {
            path_ = base / ("qv-care-" + std::to_string(std::random_device{}()) + "-" +
                            std::to_string(counter++));
            if (stdfs::create_directory(path_)) break;
        }
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    ~TempFolder() {
        std::error_code ec;
        stdfs::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const stdfs::path& path() const { return path_; }
    std::string text() const { return to_text(path_); }
    stdfs::path operator/(const stdfs::path& rel) const { return path_ / rel; }

  private:
    stdfs::path path_;
};

// Missing parent folders are made first; a size of 0 gives an empty file.
inline void write_file(const stdfs::path& p, std::size_t size) {
    stdfs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << std::string(size, 'x');
}

// Clears the write bit for owner, group and others, leaving the read bits as they were.
inline void make_read_only(const stdfs::path& p) {
    stdfs::permissions(
        p, stdfs::perms::owner_write | stdfs::perms::group_write | stdfs::perms::others_write,
        stdfs::perm_options::remove);
}

// A chain of `levels` folders with names of `name_length` characters, each holding one file of
// `file_size` bytes; made without full paths, so it may go deeper than the system's path limit.
// Returns the length of the deepest folder's path.
inline std::size_t make_deep_tree(const stdfs::path& root, int levels, std::size_t name_length,
                                  std::size_t file_size) {
    const std::string name(name_length, 'd');
    const std::string content(file_size, 'x');
    // The returned length starts with the root's text and grows by a separator plus the name at
    // each level: a root of 6 characters with 2 levels of 3-character names gives 6 + 4 + 4 = 14.
    std::size_t length = to_text(root).size();
#ifdef _WIN32
    std::wstring path = L"\\\\?\\" + root.native();
    for (int i = 0; i < levels; ++i) {
        path += L"\\" + text::widen(name);
        length += 1 + name.size();
        CreateDirectoryW(path.c_str(), nullptr);
        const std::wstring file = path + L"\\f.bin";
        HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        CloseHandle(h);
    }
#else
    // Each level is made and opened relative to the previous folder's descriptor, so no call ever
    // gets a long path. The parent is closed once the child is open, so only one folder descriptor
    // is held at a time.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels; ++i) {
        mkdirat(fd, name.c_str(), 0700);
        const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = child;
        length += 1 + name.size();
        const int f = openat(fd, "f.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const ssize_t written = write(f, content.data(), content.size());
        (void)written;
        close(f);
    }
    close(fd);
#endif
    return length;
}

#ifndef _WIN32
// A folder bind-mounted at another place for the life of the object; ok() is false where this
// process may not mount.
class BindMount {
  public:
    BindMount(const stdfs::path& from, const stdfs::path& at) : at_(at) {
        stdfs::create_directories(at);
        // ok_ records whether the bind mount succeeded, and the destructor unmounts only in that
        // case.
        ok_ = mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        // MNT_DETACH detaches the mount even while something under it is still in use.
        if (ok_) umount2(at_.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool ok() const { return ok_; }

  private:
    stdfs::path at_;
    bool ok_ = false;
};
#endif

// A volume list with fixed contents.
class FakeVolumeList final : public platform::VolumeList {
  public:
    explicit FakeVolumeList(std::vector<platform::VolumeInfo> v = {}) : v_(std::move(v)) {}
    // Each call returns a copy of the fixed list.
    std::vector<platform::VolumeInfo> volumes() const override { return v_; }

  private:
    std::vector<platform::VolumeInfo> v_;
};

class FakeEnvironment final : public platform::Environment {
  public:
    FakeEnvironment(std::map<std::string, std::string> vars = {}) : vars_(std::move(vars)) {}
    // Unset names give nullopt, and a name set to an empty string gives an empty string.
    std::optional<std::string> text(std::string_view name) const override {
        const auto it = vars_.find(std::string(name));
        if (it == vars_.end()) return std::nullopt;
        return it->second;
    }

  private:
    std::map<std::string, std::string> vars_;
};

// The real file system with chosen entries refusing to be deleted or opened, and a hook that
// runs just before an entry is opened (to change the tree under the walk).
class FaultyFileSystem final : public platform::FileSystem {
  public:
    // Both sets match bare entry names rather than paths, so a name is refused at any depth.
    std::set<std::string> undeletable;  // entry names
    std::set<std::string> unlistable;   // entry names
    std::function<void(const std::string& name)> before_open;

    bool is_folder(const std::string& path) override { return real_.is_folder(path); }
    std::expected<std::unique_ptr<platform::Folder>, platform::OsError> open_folder(
        const std::string& path) override {
        // Open errors from the real file system pass through unchanged; only successes are
        // wrapped.
        auto opened = real_.open_folder(path);
        if (!opened) return std::unexpected(opened.error());
        return std::make_unique<FaultyFolder>(std::move(*opened), *this);
    }

  private:
    class FaultyFolder final : public platform::Folder {
      public:
        FaultyFolder(std::unique_ptr<platform::Folder> inner, FaultyFileSystem& owner)
            : inner_(std::move(inner)), owner_(owner) {}
        bool next(platform::EntryInfo& e) override { return inner_->next(e); }
        std::string current_name() const override { return inner_->current_name(); }
        // The hook runs before the unlistable check, so it also fires for entries that are then
        // refused. Each child is wrapped again, so the faults reach grandchildren too.
        std::unique_ptr<platform::Folder> open_current(platform::LinkSize link_size) override {
            const std::string name = inner_->current_name();
            if (owner_.before_open) owner_.before_open(name);
            if (owner_.unlistable.contains(name)) return nullptr;
            auto child = inner_->open_current(link_size);
            if (!child) return nullptr;
            return std::make_unique<FaultyFolder>(std::move(child), owner_);
        }
        // An undeletable name blocks only file deletion: remove_current_folder and
        // remove_current_link still reach the real folder.
        bool delete_current_file() override {
            if (owner_.undeletable.contains(inner_->current_name())) return false;
            return inner_->delete_current_file();
        }
        bool remove_current_folder() override { return inner_->remove_current_folder(); }
        bool remove_current_link() override { return inner_->remove_current_link(); }
        std::optional<platform::FileIdentity> identity() const override {
            return inner_->identity();
        }
        std::optional<platform::OsError> out_of_descriptors() const override {
            return inner_->out_of_descriptors();
        }

      private:
        std::unique_ptr<platform::Folder> inner_;
        FaultyFileSystem& owner_;
    };

    platform::FileSystem& real_ = platform::system_file_system();
};

// An in-memory tree, for what a real folder cannot be made to show here: junction and symlink
// reparse tags under Wine, entries the listing reports as failed, folders denied to root.
struct FakeNode {
    std::string name;
    platform::EntryKind kind = platform::EntryKind::file;
    std::uint64_t size = 0;
    std::vector<FakeNode> children;
    // failed: the listing reports the entry as failed. unlistable: open_current refuses it.
    // removed: next skips it from then on.
    bool failed = false;
    bool unlistable = false;
    bool removed = false;

    // Aggregate initialisation leaves failed, unlistable and removed false.
    static FakeNode file(std::string n, std::uint64_t s) {
        return {std::move(n), platform::EntryKind::file, s, {}};
    }
    static FakeNode folder(std::string n, std::vector<FakeNode> c = {}) {
        return {std::move(n), platform::EntryKind::folder, 0, std::move(c)};
    }
    // A link carries what it points to, so following it would show.
    static FakeNode link(std::string n, std::uint64_t s, std::vector<FakeNode> target = {}) {
        // The children hold the target, so an open_current on the link would list them and also
        // count a link touch.
        return {std::move(n), platform::EntryKind::link, s, std::move(target)};
    }
    static FakeNode failed_entry() {
        // An empty name and file kind, flagged failed.
        FakeNode n{"", platform::EntryKind::file, 0, {}};
        n.failed = true;
        return n;
    }
};

class FakeFileSystem final : public platform::FileSystem {
  public:
    std::map<std::string, FakeNode> roots;  // by path
    std::map<std::string, platform::OsError> open_errors;
    int link_touches = 0;  // a link opened or deleted: must stay 0
    // Counts open_folder calls per path, including those that then fail.
    std::map<std::string, int> opens;

    bool is_folder(const std::string& path) override {
        // A path in open_errors also reads as a folder, so a walk tries to open it and meets the
        // error.
        return roots.contains(path) || open_errors.contains(path);
    }
    std::expected<std::unique_ptr<platform::Folder>, platform::OsError> open_folder(
        const std::string& path) override {
        // Counted before the error check, so refused opens are counted too.
        ++opens[path];
        if (const auto e = open_errors.find(path); e != open_errors.end()) {
            return std::unexpected(e->second);
        }
        const auto it = roots.find(path);
        if (it == roots.end())
            return std::unexpected(platform::OsError{2, "not found (os error 2)"});
        return std::make_unique<FakeFolder>(it->second, *this);
    }

  private:
    class FakeFolder final : public platform::Folder {
      public:
        FakeFolder(FakeNode& node, FakeFileSystem& owner) : node_(node), owner_(owner) {}
        bool next(platform::EntryInfo& e) override {
            // index_ starts at the largest size_t, so the first increment wraps it to 0. Once past
            // the end, later calls keep returning false.
            while (++index_ < node_.children.size()) {
                const FakeNode& c = node_.children[index_];
                if (c.removed) continue;
                e = platform::EntryInfo{c.kind, c.size, c.failed};
                return true;
            }
            return false;
        }
        // Valid only after next has returned true; current indexes children with index_.
        std::string current_name() const override { return current().name; }
        std::unique_ptr<platform::Folder> open_current(platform::LinkSize) override {
            FakeNode& c = current();
            // The touch is counted before any refusal, so even a link with no target is caught.
            if (c.kind == platform::EntryKind::link) ++owner_.link_touches;
            // Files and unlistable entries give nullptr. A link that is not unlistable opens as a
            // folder over its target.
            if (c.unlistable || c.kind == platform::EntryKind::file) return nullptr;
            return std::make_unique<FakeFolder>(c, owner_);
        }
        bool delete_current_file() override {
            FakeNode& c = current();
            // Any kind is marked removed, a folder with its children included; links also count a
            // touch.
            if (c.kind == platform::EntryKind::link) ++owner_.link_touches;
            c.removed = true;
            return true;
        }
        bool remove_current_link() override {
            FakeNode& c = current();
            // Non-links are refused. Removing a link this way counts no touch.
            if (c.kind != platform::EntryKind::link) return false;
            c.removed = true;
            return true;
        }
        bool remove_current_folder() override {
            FakeNode& c = current();
            // Refused while any child is still present; a folder with no children, or with all of
            // them removed, can be removed. The entry's kind is not checked.
            for (const auto& g : c.children) {
                if (!g.removed) return false;
            }
            c.removed = true;
            return true;
        }

      private:
        FakeNode& current() const { return node_.children[index_]; }
        FakeNode& node_;
        FakeFileSystem& owner_;
        std::size_t index_ = static_cast<std::size_t>(-1);
    };
};

}  // namespace qv::testing
