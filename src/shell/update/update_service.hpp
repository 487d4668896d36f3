#pragma once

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
    // Checks the file's signature again, then runs it.
    std::expected<void, std::string> install(const Release& release,
                                             const DownloadedPackage& package);

    const UpdateSettings& settings() const { return settings_; }

  private:
    UpdateSettings settings_;
    std::unique_ptr<HttpsClient> client_;
    Installer installer_;
    // The files of downloads still running, which a download's clean-up leaves alone.
    std::mutex mutex_;
    std::set<std::filesystem::path> downloading_;
};

// The descriptor the page receives for an offered release.
app::Json release_descriptor(std::uint64_t rid, const Release& release,
                             const std::string& current_version);

}  // namespace qv::shell::update
