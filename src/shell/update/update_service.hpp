#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/command_call.hpp"
#include "shell/update/https_client.hpp"
#include "shell/update/release.hpp"

namespace qv::shell::update {

struct UpdateSettings {
    std::vector<std::string> endpoints;  // with {{current_version}}, {{target}}, {{arch}}
    std::string pubkey;                  // base64 of a minisign public-key file
    std::string install_mode;            // "passive"
    std::string current_version;         // "1.0.4"
    std::string target;                  // "windows", "linux"
    std::string arch;                    // "x86_64"
    std::optional<std::string> installer_kind;
    // A download that receives nothing for this long fails.
    std::chrono::milliseconds stall_limit = std::chrono::seconds(30);
};

struct DownloadedPackage {
    std::filesystem::path file;
    std::uint64_t size = 0;
    // While any copy of the package is held, the clean-up of earlier packages leaves its file.
    std::shared_ptr<const void> kept;
};

// One entry of the download folder as the clean-up of earlier packages sees it.
struct ListedFile {
    std::filesystem::path path;
    bool regular = false;  // a regular file, not a link
};
using FolderListing = std::function<std::vector<ListedFile>(const std::filesystem::path& folder)>;
std::vector<ListedFile> list_folder(const std::filesystem::path& folder);

// Removes the packages of earlier updates from folder: its own regular files with a package's
// name, except those kept. Names are compared as the system holds them: a name that is not
// valid text is passed over, never a failure.
void remove_earlier_packages(const std::filesystem::path& folder,
                             const std::multiset<std::filesystem::path>& kept,
                             const FolderListing& list = list_folder);

// Removes a file when it goes, however the scope ends, unless told to keep it.
class RemovedFile {
  public:
    explicit RemovedFile(std::filesystem::path file) : file_(std::move(file)) {}
    ~RemovedFile() {
        std::error_code ignored;
        if (!file_.empty()) std::filesystem::remove(file_, ignored);
    }
    RemovedFile(const RemovedFile&) = delete;
    RemovedFile& operator=(const RemovedFile&) = delete;
    void keep() { file_.clear(); }

  private:
    std::filesystem::path file_;
};

using Installer = std::function<std::expected<void, std::string>(
    const std::filesystem::path& package, std::string_view install_mode)>;

// The events of one download, in order: Started, Progress per chunk, Finished.
using DownloadEvents = std::function<void(app::Json event)>;

// Check, download and install, each run to its end on the calling thread.
class UpdateService {
  public:
    UpdateService(UpdateSettings settings, std::unique_ptr<HttpsClient> client, Installer installer)
        : settings_(std::move(settings)),
          client_(std::move(client)),
          installer_(std::move(installer)) {}

    // A release newer than the running version, or nothing; stop ends it early.
    std::expected<std::optional<Release>, std::string> check(std::chrono::milliseconds timeout,
                                                             const StopCheck& stop = {});
    // Streams the package to a new file of its own in folder (private to this user) and checks
    // its signature; stop ends it early, and its file goes.
    std::expected<DownloadedPackage, std::string> download(const Release& release,
                                                           const std::filesystem::path& folder,
                                                           const DownloadEvents& events,
                                                           const StopCheck& stop);
    // Checks the file's signature again, then runs those very bytes; the file is kept from the
    // clean-up of earlier packages meanwhile and goes once the install ends, however it ends.
    // One install runs at a time: another meanwhile fails at once with install_under_way_text.
    std::expected<void, std::string> install(const Release& release,
                                             const DownloadedPackage& package);

    const UpdateSettings& settings() const { return settings_; }

  private:
    // The files a download's clean-up leaves alone: those being written, held, checked or run.
    struct Kept {
        std::mutex mutex;
        std::multiset<std::filesystem::path> files;
    };
    // Keeps file until the last copy of the result goes.
    std::shared_ptr<const void> keep(const std::filesystem::path& file);

    UpdateSettings settings_;
    std::unique_ptr<HttpsClient> client_;
    Installer installer_;
    std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
    std::atomic<bool> installing_{false};
};

inline constexpr std::string_view install_under_way_text =
    "Another update install is under way: this one was not started";

// The descriptor the page receives for an offered release.
app::Json release_descriptor(std::uint64_t rid, const Release& release,
                             const std::string& current_version);

}  // namespace qv::shell::update
