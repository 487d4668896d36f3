#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "app/command_task.hpp"
#include "app/runtime.hpp"
#include "config/build_settings.hpp"
#include "shell/program_facilities.hpp"
#include "shell/script_bridge.hpp"
#include "shell/update/channel_hub.hpp"
#include "shell/update/platform.hpp"
#include "shell/update/update_service.hpp"

namespace qv::shell {
namespace {

using update::DownloadedPackage;
using update::Release;

// The blocking work of one operation: its answer to the call, made while the call's reply (asked
// whether its page has gone) waits.
using Work = std::move_only_function<app::CommandReply(const app::ReplyHandle& reply)>;

// Threads for the blocking work of the update operations; joined when the program ends. Work
// that throws is answered with a failure, as a command's task is, and the program goes on.
class Workers {
  public:
    ~Workers() { join_all(); }
    // When no thread can be started, the call is answered with a failure at once and its work,
    // never run, goes with what it holds.
    void spawn(app::ReplyHandle reply, Work work) {
        std::lock_guard lock(mutex_);
        std::erase_if(threads_, [](Worker& w) {
            if (!w.done->load()) return false;
            w.thread.join();
            return true;
        });
        auto job = std::make_shared<Job>(std::move(reply), std::move(work));
        auto done = std::make_shared<std::atomic<bool>>(false);
        const std::uint64_t number = next_number_++;
        std::thread thread;
        try {
            thread = std::thread([job, done, number] {
                app::CommandReply answer;
                try {
                    // The work and what it holds go before the answer is sent.
                    auto work = std::move(job->work);
                    answer = work(job->reply);
                } catch (...) {
                    answer = app::CommandReply::failure(app::task_join_error_text(
                        app::join_error_from_current_exception(number)));
                }
                try {
                    std::move(job->reply).send(std::move(answer));
                } catch (...) {
                    // Nothing more can be said to a page that cannot be answered.
                }
                done->store(true);
            });
        } catch (const std::exception& e) {
            job->work = nullptr;
            std::move(job->reply).send(app::CommandReply::failure(
                fmt::format("The update work could not be started: {}", e.what())));
            return;
        }
        threads_.push_back({std::move(thread), done});
    }
    void join_all() {
        std::list<Worker> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& w : threads) w.thread.join();
    }

  private:
    struct Job {
        app::ReplyHandle reply;
        Work work;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Worker> threads_;
    std::uint64_t next_number_ = 1;
};

std::optional<std::uint64_t> number_arg(const app::Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

class UpdateFacility final : public Facility {
  public:
    UpdateFacility(UpdateTransferLimits limits, update::Installer installer)
        : limits_(limits), installer_(std::move(installer)) {}
    std::string_view name() const override { return "updater"; }

    std::expected<SetupOutcome, std::string> setup(SetupContext& context) override {
        // A shell that hands over no configuration gets no update operations: the page's calls
        // are then answered as unknown, and the program still starts.
        if (context.app_context == nullptr) return SetupOutcome::carry_on;
        const config::AppContext& app = *context.app_context;
        for (const auto& endpoint : app.config.updater.endpoints)
            if (auto secure = config::check_update_endpoint(endpoint); !secure)
                return std::unexpected(secure.error());
        update::UpdateSettings settings{
            .endpoints = app.config.updater.endpoints,
            .pubkey = app.config.updater.pubkey,
            .install_mode = app.config.updater.windows_install_mode,
            .current_version = app.package.version.to_string(),
            .target = std::string(update::update_target()),
            .arch = std::string(update::update_arch()),
            .installer_kind = update::installer_kind(),
            .stall_limit = limits_.stall,
        };
        identifier_ = std::string(context.identifier);
        service_ = std::make_unique<update::UpdateService>(
            std::move(settings),
            update::make_https_client(std::string(config::build_settings::update_ca_file()),
                                      limits_.connect),
            installer_ ? installer_ : update::Installer(update::run_installer));

        auto& ops = context.operations;
        const auto add = [&](std::string name, auto operation) {
            ops.add(std::move(name),
                    [this, operation](const app::Json& args, app::ReplyHandle reply) {
                        forget_gone_pages(reply);
                        (this->*operation)(args, std::move(reply));
                    });
        };
        add("plugin:updater|check", &UpdateFacility::check);
        add("plugin:updater|download", &UpdateFacility::download_only);
        add("plugin:updater|install", &UpdateFacility::install);
        add("plugin:updater|download_and_install", &UpdateFacility::download_and_install);
        add(std::string(channel_fetch_operation), &UpdateFacility::fetch);
        return SetupOutcome::carry_on;
    }

    void on_exit() override {
        stop_.store(true);
        channels_.close_all();
        workers_.join_all();
    }

  private:
    // What a page was handed, released once that page has gone.
    template <class T>
    struct OfPage {
        std::uint64_t page = 0;
        T item;
    };

    // Notes the calling page, and lets go of what belongs to pages that have gone: nobody can
    // name it any more.
    void forget_gone_pages(const app::ReplyHandle& reply) {
        std::vector<std::filesystem::path> unused;
        std::vector<std::uint64_t> gone;
        {
            std::lock_guard lock(mutex_);
            if (auto check = reply.page_gone_check(); check && !check())
                pages_.try_emplace(reply.page(), std::move(check));
            std::erase_if(pages_, [&](auto& page) {
                if (!page.second()) return false;
                gone.push_back(page.first);
                return true;
            });
            const auto of_gone = [&](const auto& entry) {
                return std::ranges::find(gone, entry.second.page) != gone.end();
            };
            std::erase_if(releases_, of_gone);
            std::erase_if(packages_, [&](const auto& entry) {
                if (!of_gone(entry)) return false;
                unused.push_back(entry.second.item.file);
                return true;
            });
        }
        for (const auto page : gone) channels_.forget_page(page);
        // Downloaded for a page that cannot install them.
        for (const auto& file : unused) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
    }

    void fetch(const app::Json& args, app::ReplyHandle reply) {
        auto id = number_arg(args, "id");
        if (!id)
            return std::move(reply).send(app::CommandReply::failure(
                "invalid args `id` for command `fetch`: a channel id is required"));
        const update::ChannelId channel{reply.page(), *id};
        channels_.fetch(channel, std::move(reply));
    }

    void check(const app::Json& args, app::ReplyHandle reply) {
        std::chrono::milliseconds timeout(30000);
        if (auto ms = number_arg(args, "timeout")) timeout = std::chrono::milliseconds(*ms);
        workers_.spawn(std::move(reply), [this, timeout](const app::ReplyHandle& reply) {
            auto offered = service_->check(timeout, [this] { return stop_.load(); });
            if (!offered) return app::CommandReply::failure(offered.error());
            if (!*offered) return app::CommandReply::success(nullptr);
            auto release = std::make_shared<Release>(std::move(**offered));
            std::uint64_t rid = 0;
            {
                std::lock_guard lock(mutex_);
                // Asked under the lock the clean-up takes: a page that went meanwhile may already
                // have been cleaned up, and what it is given now would stay for good.
                if (reply.page_gone())
                    return app::CommandReply::failure("The update check was stopped");
                rid = next_rid_++;
                releases_[rid] = {reply.page(), release};
            }
            return app::CommandReply::success(
                update::release_descriptor(rid, *release, service_->settings().current_version));
        });
    }

    std::shared_ptr<Release> release_of(const app::Json& args, std::string& failure) {
        auto rid = number_arg(args, "rid");
        std::lock_guard lock(mutex_);
        auto it = rid ? releases_.find(*rid) : releases_.end();
        if (it == releases_.end()) {
            failure = "The update handle is unknown: check for an update first";
            return nullptr;
        }
        return it->second.item;
    }

    std::expected<std::filesystem::path, std::string> download_folder() {
        return update::private_download_folder(identifier_);
    }

    void download_only(const app::Json& args, app::ReplyHandle reply) {
        download(args, std::move(reply), false);
    }
    void download_and_install(const app::Json& args, app::ReplyHandle reply) {
        download(args, std::move(reply), true);
    }

    void download(const app::Json& args, app::ReplyHandle reply, bool then_install) {
        std::string failure;
        auto release = release_of(args, failure);
        if (!release) return std::move(reply).send(app::CommandReply::failure(failure));
        // A page gone at its first call was never noted, so nothing of it would ever be let go.
        if (reply.page_gone())
            return std::move(reply).send(
                app::CommandReply::failure("The update package download was stopped"));
        // The channel ends with the download, however the download ends, or when it never starts.
        ChannelClosing closing{this, std::nullopt};
        if (auto id = number_arg(args, "onEvent")) {
            const update::ChannelId channel{reply.page(), *id};
            if (!channels_.open(channel))
                return std::move(reply).send(app::CommandReply::failure(
                    fmt::format("The download's event channel {} is in use", *id)));
            closing.channel = channel;
        }
        workers_.spawn(std::move(reply), [this, release, closing = std::move(closing),
                                          then_install](const app::ReplyHandle& reply) {
            // A page that has gone (reloaded or closed) reads neither the events nor the reply.
            const update::StopCheck stop = [this, &reply] {
                return stop_.load() || reply.page_gone();
            };
            return run_download(*release, closing.channel, then_install, stop, reply.page());
        });
    }

    struct ChannelClosing {
        UpdateFacility* facility;
        std::optional<update::ChannelId> channel;
        ChannelClosing(UpdateFacility* f, std::optional<update::ChannelId> c)
            : facility(f), channel(c) {}
        ChannelClosing(ChannelClosing&& other) noexcept
            : facility(other.facility), channel(std::exchange(other.channel, std::nullopt)) {}
        ChannelClosing& operator=(ChannelClosing&&) = delete;
        ~ChannelClosing() {
            if (channel) facility->channels_.close(*channel);
        }
    };

    app::CommandReply run_download(const Release& release, std::optional<update::ChannelId> channel,
                                   bool then_install, const update::StopCheck& stop,
                                   std::uint64_t page) {
        auto folder = download_folder();
        if (!folder) return app::CommandReply::failure(folder.error());
        auto package = service_->download(
            release, *folder,
            [&](app::Json event) {
                if (channel) channels_.post(*channel, std::move(event));
            },
            stop);
        if (!package) return app::CommandReply::failure(package.error());
        // Nobody will install it: ended just as its page went.
        const auto stopped = [&] {
            std::error_code ignored;
            std::filesystem::remove(package->file, ignored);
            return app::CommandReply::failure("The update package download was stopped");
        };
        if (stop()) return stopped();
        if (then_install) {
            if (auto installed = service_->install(release, *package); !installed)
                return app::CommandReply::failure(installed.error());
            return app::CommandReply::success(nullptr);
        }
        std::lock_guard lock(mutex_);
        // As for a check's release: not kept for a page that went since the test above.
        if (stop()) return stopped();
        const std::uint64_t rid = next_rid_++;
        packages_[rid] = {page, std::move(*package)};
        return app::CommandReply::success(rid);
    }

    void install(const app::Json& args, app::ReplyHandle reply) {
        std::string failure;
        auto release = release_of(args, failure);
        if (!release) return std::move(reply).send(app::CommandReply::failure(failure));
        std::optional<DownloadedPackage> package;
        if (auto bytes = number_arg(args, "bytesRid")) {
            std::lock_guard lock(mutex_);
            if (auto it = packages_.find(*bytes); it != packages_.end()) {
                package = std::move(it->second.item);
                packages_.erase(it);
            }
        }
        if (!package)
            return std::move(reply).send(app::CommandReply::failure(
                "The downloaded update is unknown: download the update first"));
        // Removed by the install, or here when the install never starts.
        workers_.spawn(std::move(reply),
                       [this, release, removed = std::make_unique<update::RemovedFile>(package->file),
                        package = std::move(*package)](
                           const app::ReplyHandle&) {
                           auto installed = service_->install(*release, package);
                           return installed ? app::CommandReply::success(nullptr)
                                            : app::CommandReply::failure(installed.error());
                       });
    }

    UpdateTransferLimits limits_;
    update::Installer installer_;
    std::string identifier_;
    std::unique_ptr<update::UpdateService> service_;
    update::ChannelHub channels_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::uint64_t next_rid_ = 1;
    std::map<std::uint64_t, OfPage<std::shared_ptr<Release>>> releases_;
    std::map<std::uint64_t, OfPage<DownloadedPackage>> packages_;
    // The pages that have called, each with its way to tell that it has gone.
    std::map<std::uint64_t, std::function<bool()>> pages_;
    // Last: its threads end before what they use goes.
    Workers workers_;
};

}  // namespace

std::unique_ptr<Facility> update_facility() {
    return update_facility(UpdateTransferLimits{});
}

std::unique_ptr<Facility> update_facility(UpdateTransferLimits limits) {
    return update_facility(limits, {});
}

std::unique_ptr<Facility> update_facility(UpdateTransferLimits limits, PackageInstaller installer) {
    return std::make_unique<UpdateFacility>(limits, std::move(installer));
}

}  // namespace qv::shell
