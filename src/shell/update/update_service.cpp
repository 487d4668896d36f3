#include "shell/update/update_service.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "config/context.hpp"
#include "shell/update/minisign.hpp"
#include "shell/update/platform.hpp"

namespace qv::shell::update {
namespace {

// Writes a package and feeds its signature check on a thread of its own, so the transfer
// never waits for the disk or the hash. The same buffer is hashed and then written, so the
// check covers exactly the bytes in the file. At most a few MiB wait in between, in reused
// buffers, so memory stays flat whatever the package's size.
class PackageWriter {
  public:
    PackageWriter(std::FILE* out, SignatureCheck& check)
        : out_(out), check_(check), thread_([this] { run(); }) {}
    ~PackageWriter() { finish(); }

    // False once a write has failed: the transfer should stop. Small chunks (a TLS record
    // each) are gathered into blocks, so the thread wakes once per block.
    bool push(std::span<const std::uint8_t> chunk) {
        std::unique_lock lock(mutex_);
        room_.wait(
            lock, [&] { return failed_ || queued_ + chunk.size() <= max_waiting || queued_ == 0; });
        if (failed_) return false;
        if (queue_.empty() || queue_.back().size() + chunk.size() > block_size) {
            std::vector<std::uint8_t> buffer;
            if (!spare_.empty()) {
                buffer = std::move(spare_.back());
                spare_.pop_back();
            }
            buffer.clear();
            buffer.reserve(block_size);
            queue_.push_back(std::move(buffer));
            // The block before this one is complete.
            if (queue_.size() > 1) work_.notify_one();
        }
        queue_.back().insert(queue_.back().end(), chunk.begin(), chunk.end());
        queued_ += chunk.size();
        return true;
    }

    // Waits until every byte pushed is written and hashed; true when all writes succeeded.
    bool finish() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            work_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        return !failed_;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // The last block is still being filled until the transfer ends.
            work_.wait(lock, [&] { return queue_.size() > 1 || closing_; });
            if (queue_.empty()) return;
            auto buffer = std::move(queue_.front());
            queue_.pop_front();
            const bool skip = failed_;
            lock.unlock();
            bool written = true;
            if (!skip) {
                check_.update(buffer);
                written = std::fwrite(buffer.data(), 1, buffer.size(), out_) == buffer.size();
            }
            lock.lock();
            if (!written) failed_ = true;
            queued_ -= buffer.size();
            spare_.push_back(std::move(buffer));
            room_.notify_one();
        }
    }

    static constexpr std::size_t block_size = 256 * 1024;
    static constexpr std::size_t max_waiting = 16 * block_size;

    std::FILE* out_;
    SignatureCheck& check_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::size_t queued_ = 0;
    bool closing_ = false;
    bool failed_ = false;
    std::thread thread_;
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::expected<std::optional<Release>, std::string> UpdateService::check(
    std::chrono::milliseconds timeout, const StopCheck& stop) {
    if (settings_.endpoints.empty())
        return std::unexpected(std::string("No update endpoint is configured"));
    auto running = parse_release_version(settings_.current_version);
    if (!running) return std::unexpected(running.error());
    const auto keys = platform_keys(settings_.target, settings_.arch,
                                    settings_.installer_kind
                                        ? std::optional<std::string_view>(*settings_.installer_kind)
                                        : std::nullopt);
    std::string failure;
    for (const auto& endpoint : settings_.endpoints) {
        if (auto secure = config::check_update_endpoint(endpoint); !secure) {
            failure = secure.error();
            continue;
        }
        const auto url = config::expand_update_endpoint(
            endpoint, {settings_.current_version, settings_.target, settings_.arch});
        auto answer = client_->get(url, timeout, stop);
        if (!answer) {
            failure = answer.error();
            continue;
        }
        if (answer->status == 204) return std::optional<Release>();
        if (answer->status != 200) {
            failure = fmt::format("The update service answered with status {}", answer->status);
            continue;
        }
        auto release = parse_release(answer->body, keys);
        if (!release) return std::unexpected(release.error());
        // Only a newer release is offered: an older or equal one is never a downgrade target.
        auto offered = parse_release_version(release->version);
        if (compare_release_versions(*offered, *running) <= 0) return std::optional<Release>();
        // A signature that cannot even be read fails now, before any byte is fetched.
        if (auto readable = SignatureCheck::create(settings_.pubkey, release->signature); !readable)
            return std::unexpected(readable.error());
        return std::optional<Release>(std::move(*release));
    }
    return std::unexpected(failure);
}

namespace {

// Each download's own number for its file: never the same twice in a run, and from a random
// start, so another copy of the program does not pick it either.
std::uint64_t next_download_number() {
    static std::atomic<std::uint64_t> next{[] {
        std::random_device source;
        return (std::uint64_t{source()} << 32) ^ source();
    }()};
    return next.fetch_add(1);
}

}  // namespace

std::vector<ListedFile> list_folder(const std::filesystem::path& folder) {
    std::vector<ListedFile> files;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        files.push_back({it->path(), it->is_regular_file(ignored) && !it->is_symlink(ignored)});
    }
    return files;
}

// Packages of earlier updates: a Windows setup is still running when the program ends, so it
// cannot be removed after its install and is removed here, the next time. Only the folder's own
// files are touched; one that cannot be removed (still running) stays.
void remove_earlier_packages(const std::filesystem::path& folder,
                             const std::multiset<std::filesystem::path>& kept,
                             const FolderListing& list) {
    static const std::filesystem::path prefix("quorvanel-");
    for (const auto& file : list(folder)) {
        std::error_code ignored;
        if (file.regular && file.path.filename().native().starts_with(prefix.native()) &&
            !kept.contains(file.path))
            std::filesystem::remove(file.path, ignored);
    }
}

std::shared_ptr<const void> UpdateService::keep(const std::filesystem::path& file) {
    {
        std::lock_guard lock(kept_->mutex);
        kept_->files.insert(file);
    }
    return std::shared_ptr<const void>(kept_.get(), [kept = kept_, file](const void*) {
        std::lock_guard lock(kept->mutex);
        kept->files.erase(kept->files.find(file));
    });
}

std::expected<DownloadedPackage, std::string> UpdateService::download(
    const Release& release, const std::filesystem::path& folder, const DownloadEvents& events,
    const StopCheck& stop) {
    auto check = SignatureCheck::create(settings_.pubkey, release.signature);
    if (!check) return std::unexpected(check.error());

    const auto file = folder / package_file_name(next_download_number());
    DownloadedPackage package{file, 0, keep(file)};
    {
        std::lock_guard lock(kept_->mutex);
        remove_earlier_packages(folder, kept_->files);
    }
    auto opened = create_private_file(file);
    if (!opened) return std::unexpected(opened.error());
    // Until the package is complete and checked, its file goes however the download ends, a
    // throw included.
    RemovedFile removed(file);
    std::unique_ptr<std::FILE, FileCloser> out(*opened);

    bool write_failed = false;
    std::optional<std::expected<void, std::string>> fetched;
    {
        PackageWriter writer(out.get(), *check);
        DownloadReceiver receiver{
            .on_start =
                [&](std::optional<std::uint64_t> length) {
                    app::Json data = app::Json::object();
                    if (length) data["contentLength"] = *length;
                    events({{"event", "Started"}, {"data", std::move(data)}});
                },
            .on_bytes =
                [&](std::span<const std::uint8_t> chunk) {
                    if (stop && stop()) return false;
                    if (!writer.push(chunk)) {
                        write_failed = true;
                        return false;
                    }
                    package.size += chunk.size();
                    events({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
                    return true;
                },
        };
        fetched = client_->download(release.url, receiver, settings_.stall_limit, stop);
        if (!writer.finish()) write_failed = true;
    }
    const bool closed = std::fclose(out.release()) == 0;
    if (write_failed || (*fetched && !closed))
        return std::unexpected(std::string("The update package could not be written to disk"));
    if (!*fetched) return std::unexpected(fetched->error());
    if (auto verified = check->finish(); !verified) return std::unexpected(verified.error());
    events({{"event", "Finished"}});
    removed.keep();
    return package;
}

std::expected<void, std::string> UpdateService::install(const Release& release,
                                                        const DownloadedPackage& package) {
    // Installed or not, the package is not needed again.
    RemovedFile removed(package.file);
    // Two installers at once would both write the program's folder.
    if (installing_.exchange(true)) return std::unexpected(std::string(install_under_way_text));
    struct Done {
        std::atomic<bool>& installing;
        ~Done() { installing.store(false); }
    } done{installing_};
    auto check = SignatureCheck::create(settings_.pubkey, release.signature);
    if (!check) return std::unexpected(check.error());
    const auto kept = keep(package.file);
    // Checked and run through one hold on the bytes: nothing can change them in between.
    auto held = hold_package(package.file);
    if (!held) return std::unexpected(held.error());
    HeldPackage& bytes = **held;
    if (auto verified = std::move(*check).verify([&](std::span<std::uint8_t> into) {
            return bytes.read(into);
        });
        !verified)
        return std::unexpected(verified.error());
    return installer_(bytes.run_path(), settings_.install_mode);
}

app::Json release_descriptor(std::uint64_t rid, const Release& release,
                             const std::string& current_version) {
    return app::Json{{"rid", rid},
                     {"currentVersion", current_version},
                     {"version", release.version},
                     {"date", release.pub_date ? app::Json(*release.pub_date) : app::Json()},
                     {"body", release.notes ? app::Json(*release.notes) : app::Json()},
                     {"rawJson", release.raw}};
}

}  // namespace qv::shell::update
