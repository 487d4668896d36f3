#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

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

// Threads for the blocking work of the update operations; joined when the program ends.
class Workers {
  public:
    void spawn(std::move_only_function<void()> work) {
        std::lock_guard lock(mutex_);
        std::erase_if(threads_, [](Worker& w) {
            if (!w.done->load()) return false;
            w.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({std::thread([work = std::move(work), done]() mutable {
                                work();
                                done->store(true);
                            }),
                            done});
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
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Worker> threads_;
};

std::optional<std::uint64_t> number_arg(const app::Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

class UpdateFacility final : public Facility {
  public:
    explicit UpdateFacility(UpdateTransferLimits limits) : limits_(limits) {}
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
            update::run_installer);

        auto& ops = context.operations;
        ops.add("plugin:updater|check", [this](const app::Json& args, app::ReplyHandle reply) {
            check(args, std::move(reply));
        });
        ops.add("plugin:updater|download", [this](const app::Json& args, app::ReplyHandle reply) {
            download(args, std::move(reply), false);
        });
        ops.add("plugin:updater|install", [this](const app::Json& args, app::ReplyHandle reply) {
            install(args, std::move(reply));
        });
        ops.add("plugin:updater|download_and_install",
                [this](const app::Json& args, app::ReplyHandle reply) {
                    download(args, std::move(reply), true);
                });
        ops.add(std::string(channel_fetch_operation),
                [this](const app::Json& args, app::ReplyHandle reply) {
                    auto id = number_arg(args, "id");
                    if (!id)
                        return std::move(reply).send(app::CommandReply::failure(
                            "invalid args `id` for command `fetch`: a channel id is required"));
                    const update::ChannelId channel{reply.page(), *id};
                    channels_.fetch(channel, std::move(reply));
                });
        return SetupOutcome::carry_on;
    }

    void on_exit() override {
        stop_.store(true);
        channels_.close_all();
        workers_.join_all();
    }

  private:
    void check(const app::Json& args, app::ReplyHandle reply) {
        std::chrono::milliseconds timeout(30000);
        if (auto ms = number_arg(args, "timeout")) timeout = std::chrono::milliseconds(*ms);
        workers_.spawn([this, timeout, reply = std::move(reply)]() mutable {
            auto offered = service_->check(timeout, [this] { return stop_.load(); });
            if (!offered) return std::move(reply).send(app::CommandReply::failure(offered.error()));
            if (!*offered) return std::move(reply).send(app::CommandReply::success(nullptr));
            auto release = std::make_shared<Release>(std::move(**offered));
            std::uint64_t rid = 0;
            {
                std::lock_guard lock(mutex_);
                rid = next_rid_++;
                releases_[rid] = release;
            }
            std::move(reply).send(app::CommandReply::success(
                update::release_descriptor(rid, *release, service_->settings().current_version)));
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
        return it->second;
    }

    std::expected<std::filesystem::path, std::string> download_folder() {
        return update::private_download_folder(identifier_);
    }

    void download(const app::Json& args, app::ReplyHandle reply, bool then_install) {
        std::string failure;
        auto release = release_of(args, failure);
        if (!release) return std::move(reply).send(app::CommandReply::failure(failure));
        std::optional<update::ChannelId> channel;
        if (auto id = number_arg(args, "onEvent")) {
            channel = update::ChannelId{reply.page(), *id};
            if (!channels_.open(*channel))
                return std::move(reply).send(app::CommandReply::failure(
                    fmt::format("The download's event channel {} is in use", *id)));
        }
        workers_.spawn([this, release, channel, then_install, reply = std::move(reply)]() mutable {
            // A page that has gone (reloaded or closed) reads neither the events nor the reply.
            const update::StopCheck stop = [this, &reply] {
                return stop_.load() || reply.page_gone();
            };
            auto answer = run_download(*release, channel, then_install, stop);
            if (channel) channels_.close(*channel);
            std::move(reply).send(std::move(answer));
        });
    }

    app::CommandReply run_download(const Release& release, std::optional<update::ChannelId> channel,
                                   bool then_install, const update::StopCheck& stop) {
        auto folder = download_folder();
        if (!folder) return app::CommandReply::failure(folder.error());
        auto package = service_->download(
            release, *folder,
            [&](app::Json event) {
                if (channel) channels_.post(*channel, std::move(event));
            },
            stop);
        if (!package) return app::CommandReply::failure(package.error());
        if (stop()) {
            // Nobody will install it: ended just as its page went.
            std::error_code ignored;
            std::filesystem::remove(package->file, ignored);
            return app::CommandReply::failure("The update package download was stopped");
        }
        if (then_install) {
            if (auto installed = service_->install(release, *package); !installed)
                return app::CommandReply::failure(installed.error());
            return app::CommandReply::success(nullptr);
        }
        std::lock_guard lock(mutex_);
        const std::uint64_t rid = next_rid_++;
        packages_[rid] = *package;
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
                package = it->second;
                packages_.erase(it);
            }
        }
        if (!package)
            return std::move(reply).send(app::CommandReply::failure(
                "The downloaded update is unknown: download the update first"));
        workers_.spawn([this, release, package = *package, reply = std::move(reply)]() mutable {
            auto installed = service_->install(*release, package);
            std::move(reply).send(installed ? app::CommandReply::success(nullptr)
                                            : app::CommandReply::failure(installed.error()));
        });
    }

    UpdateTransferLimits limits_;
    std::string identifier_;
    std::unique_ptr<update::UpdateService> service_;
    update::ChannelHub channels_;
    Workers workers_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::uint64_t next_rid_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Release>> releases_;
    std::map<std::uint64_t, DownloadedPackage> packages_;
};

}  // namespace

std::unique_ptr<Facility> update_facility() {
    return update_facility(UpdateTransferLimits{});
}

std::unique_ptr<Facility> update_facility(UpdateTransferLimits limits) {
    return std::make_unique<UpdateFacility>(limits);
}

}  // namespace qv::shell
