// The update facility's operations as the page calls them, against the loopback release server,
// with the real Linux installer route. The package is a signed stand-in installer script: run as
// the facility runs a package, it records its arguments and its own bytes, or fails as told.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../wait_until.hpp"
#include "config/build_settings.hpp"
#include "release_server.hpp"
#include "shell/program_facilities.hpp"
#include "shell/update/platform.hpp"
#include "stalled_lookup.hpp"

namespace {
// Set on a thread whose next thread start should fail as it does when the system has no room
// for another thread.
thread_local bool refuse_thread_start = false;
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
    using Start = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Start>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (refuse_thread_start) return EAGAIN;
    return real(thread, attributes, start, argument);
}

namespace qv::shell {
namespace {

using test::count_of;
using test::entries_of;
using test::read_text;
using test::ReleaseServer;
using test::wait_until;
using test::write_text;

// The descriptors this process has open.
std::size_t open_descriptors() {
    return entries_of("/proc/self/fd").size();
}

constexpr const char* check_path = "/api/updates/check";
constexpr const char* identifier = "com.quorvanel.update-facility-test";

class NoWindows final : public AppHandle {
  public:
    Window* get_window(std::string_view) override { return nullptr; }
    std::optional<WindowIcon> default_window_icon() const override { return std::nullopt; }
};

// A reply that the test waits for: operations answer from the facility's own threads.
struct Awaited {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<app::CommandReply> reply;

    app::CommandReply wait() {
        std::unique_lock lock(mutex);
        // Generous: the machine running the suite may be busy.
        if (!ready.wait_for(lock, std::chrono::minutes(3), [&] { return reply.has_value(); }))
            return app::CommandReply::failure("no reply within three minutes");
        return *reply;
    }
};

// A document of the page as the shell tells them apart: its number, and whether it has gone.
struct Document {
    std::uint64_t number = 0;
    std::atomic<bool> gone{false};
};

app::ReplyHandle into(std::shared_ptr<Awaited> awaited,
                      std::shared_ptr<const Document> document = nullptr) {
    struct Sink final : app::ReplySink {
        std::shared_ptr<Awaited> awaited;
        std::shared_ptr<const Document> document;
        void deliver(app::CommandReply reply) override {
            std::lock_guard lock(awaited->mutex);
            awaited->reply = std::move(reply);
            awaited->ready.notify_all();
        }
        std::uint64_t page() const override { return document ? document->number : 0; }
        bool page_gone() const override { return document && document->gone; }
        std::function<bool()> page_gone_check() const override {
            if (!document) return {};
            return [document = document] { return document->gone.load(); };
        }
    };
    auto sink = std::make_unique<Sink>();
    sink->awaited = std::move(awaited);
    sink->document = std::move(document);
    return app::ReplyHandle(std::move(sink));
}

// Accepts connections and never answers, not even the TLS handshake.
class SilentServer {
  public:
    SilentServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        for (int client : clients_) ::close(client);
        ::close(listener_);
    }
    int port() const { return port_; }
    // True once a connection has been accepted.
    bool accepted() {
        for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            clients_.push_back(client);
        return !clients_.empty();
    }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
};

class UpdateFacilityTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        // The facility trusts only the build's authority: the server shows a certificate of it.
        const std::filesystem::path ca(config::build_settings::update_ca_file());
        if (ca.empty()) return;
        const auto root = std::filesystem::path(QV_TEST_BINARY_DIR) /
                          ("facility-server-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        for (const char* name : {"ca.pem", "server.pem", "server.key"})
            std::filesystem::copy_file(ca.parent_path() / name, root / name,
                                       std::filesystem::copy_options::overwrite_existing);
        server_ = new ReleaseServer(root);
    }
    static void TearDownTestSuite() {
        if (server_ == nullptr) return;
        const auto root = server_->root();
        delete server_;
        server_ = nullptr;
        std::filesystem::remove_all(root);
    }

    void SetUp() override {
        if (server_ == nullptr) GTEST_SKIP() << "this build trusts no test authority";
        work_ = server_->root() /
                ("work-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(work_);
        std::filesystem::create_directories(work_ / "cache");
        ::setenv("XDG_CACHE_HOME", (work_ / "cache").c_str(), 1);

        context_.config.updater.pubkey = server_->pubkey("trusted");
        context_.config.updater.windows_install_mode = "passive";
        context_.package.version = {1, 0, 4};
        set_up_facility(update_facility(), server_->url(""));
    }

    // The facility under test, its update checks going to origin.
    void set_up_facility(std::unique_ptr<Facility> facility, const std::string& origin) {
        if (facility_) facility_->on_exit();
        context_.config.updater.endpoints = {
            origin + check_path +
            "?current_version={{current_version}}&target={{target}}&arch={{arch}}"};
        facility_ = std::move(facility);
        SetupContext setup{app_, identifier, operations_, &context_};
        ASSERT_EQ(facility_->setup(setup), SetupOutcome::carry_on);
    }
    void TearDown() override {
        if (facility_) facility_->on_exit();
    }

    app::CommandReply call(const std::string& name, app::Json args,
                           std::shared_ptr<const Document> document = nullptr) {
        return start(name, std::move(args), std::move(document))->wait();
    }
    // A call whose reply the test waits for later.
    std::shared_ptr<Awaited> start(const std::string& name, app::Json args,
                                   std::shared_ptr<const Document> document = nullptr) {
        auto awaited = std::make_shared<Awaited>();
        const ShellOperation* operation = operations_.find(name);
        if (operation == nullptr)
            awaited->reply = app::CommandReply::failure("no operation " + name);
        else
            (*operation)(args, into(awaited, std::move(document)));
        return awaited;
    }
    // Every message of a document's channel until it is closed.
    std::vector<app::Json> drain(std::uint64_t channel,
                                 std::shared_ptr<const Document> document = nullptr) {
        std::vector<app::Json> messages;
        for (;;) {
            auto batch = call("plugin:channel|fetch", {{"id", channel}}, document);
            if (!batch.ok) {
                ADD_FAILURE() << batch.value;
                return messages;
            }
            for (const auto& message : batch.value["messages"]) messages.push_back(message);
            if (batch.value["closed"] == true) return messages;
        }
    }

    // Offers 1.0.5 as a stand-in installer that records how it ran into the work folder, then
    // prints failure on its standard error and exits with exit_code. Its tail is filler bytes
    // after the exit, so the package spans many reads. One that holds marks that it runs, then
    // waits (a few minutes at most) for the file "go" of the work folder before it records.
    void offer(int exit_code = 0, const std::string& failure = {}, bool holds = false) {
        std::string script = "#!/bin/sh\n";
        script += "record='" + work_.string() + "'\n";
        if (holds)
            script +=
                "echo start >> \"$record/starts\"\n"
                ": > \"$record/started\"\n"
                "i=0; while [ ! -e \"$record/go\" ] && [ $i -lt 3000 ]; do sleep 0.1; "
                "i=$((i+1)); done\n";
        script += "printf '%s\\n' \"$@\" > \"$record/arguments\"\n";
        script += "cat \"$0\" > \"$record/ran-bytes\"\n";
        script += "echo run >> \"$record/runs\"\n";
        if (!failure.empty()) script += "echo '" + failure + "' >&2\n";
        script += "exit " + std::to_string(exit_code) + "\n";
        std::string filler(3 * 1024 * 1024 + 5, '\0');
        for (std::size_t i = 0; i < filler.size(); ++i)
            filler[i] = static_cast<char>((i * 37 + 11) % 253);
        package_name_ = "installer-" + work_.filename().string() + ".run";
        write_text(server_->root() / package_name_, script + filler);
        const std::string signature = server_->sign(package_name_, "trusted");
        const nlohmann::json release{
            {"version", "1.0.5"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", server_->url("/packages/" + package_name_)}, {"signature", signature}}}}}};
        server_->routes({{check_path, {{"text", release.dump()}}},
                         {"/packages/" + package_name_, {{"file", package_name_}}}});
    }
    std::string offered_bytes() const { return read_text(server_->root() / package_name_); }
    // The server holds the package's answers until the returned file exists.
    std::filesystem::path hold_package() const {
        const auto go = server_->root() / ("go-" + work_.filename().string());
        std::filesystem::remove(go);
        server_->routes({{"/packages/" + package_name_,
                          {{"file", package_name_}, {"wait_for", go.filename().string()}}}});
        return go;
    }
    // One download's events in order: a start with the length, a progress event per chunk
    // adding up to the package, and a finish.
    void expect_one_whole_download(const std::vector<app::Json>& messages) const {
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(messages.front()["event"], "Started");
        EXPECT_EQ(messages.front()["data"]["contentLength"], offered_bytes().size());
        EXPECT_EQ(messages.back()["event"], "Finished");
        std::uint64_t received = 0;
        for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
            EXPECT_EQ(messages[i]["event"], "Progress");
            received += messages[i]["data"]["chunkLength"].get<std::uint64_t>();
        }
        EXPECT_EQ(received, offered_bytes().size());
    }

    std::uint64_t check() {
        auto reply = call("plugin:updater|check", {{"timeout", 60000u}});
        EXPECT_TRUE(reply.ok) << reply.value;
        EXPECT_EQ(reply.value["version"], "1.0.5");
        return reply.value["rid"].get<std::uint64_t>();
    }
    int runs() const {
        const auto text = read_text(work_ / "runs");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    std::filesystem::path updates_folder() const {
        return work_ / "cache" / identifier / "updates";
    }
    std::filesystem::path only_file(const std::filesystem::path& folder) const {
        auto entries = entries_of(folder);
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? folder / "none" : entries.front();
    }

    static ReleaseServer* server_;
    std::filesystem::path work_;
    std::string package_name_;
    NoWindows app_;
    ShellOperations operations_;
    config::AppContext context_;
    std::unique_ptr<Facility> facility_;
};

ReleaseServer* UpdateFacilityTest::server_ = nullptr;

TEST_F(UpdateFacilityTest, DownloadAndInstallRunsTheCheckedPackageOncePassively) {
    offer();
    const auto rid = check();
    auto reply = call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", 41u}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, nullptr);

    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(read_text(work_ / "arguments"),
              "--passive\n--target\n" + update::running_program().parent_path().string() + "\n");
    EXPECT_TRUE(read_text(work_ / "ran-bytes") == offered_bytes()) << "not the signed bytes";
    EXPECT_TRUE(std::filesystem::is_empty(updates_folder())) << "the package stayed behind";

    // The channel holds the download's events in order and is closed.
    auto events = call("plugin:channel|fetch", {{"id", 41u}});
    ASSERT_TRUE(events.ok) << events.value;
    EXPECT_EQ(events.value["closed"], true);
    expect_one_whole_download(events.value["messages"].get<std::vector<app::Json>>());
}

TEST_F(UpdateFacilityTest, DownloadThenInstallRunsTheDownloadedPackageOnce) {
    offer();
    const auto rid = check();
    auto downloaded = call("plugin:updater|download", {{"rid", rid}});
    ASSERT_TRUE(downloaded.ok) << downloaded.value;
    EXPECT_EQ(runs(), 0);
    const app::Json install{{"rid", rid}, {"bytesRid", downloaded.value}};
    auto installed = call("plugin:updater|install", install);
    ASSERT_TRUE(installed.ok) << installed.value;
    EXPECT_EQ(runs(), 1);
    EXPECT_TRUE(read_text(work_ / "ran-bytes") == offered_bytes());

    // A downloaded package is installed once: its handle is spent.
    auto again = call("plugin:updater|install", install);
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.value, "The downloaded update is unknown: download the update first");
    EXPECT_EQ(runs(), 1);
}

TEST_F(UpdateFacilityTest, APackageChangedBetweenDownloadAndInstallIsNotRun) {
    offer();
    const auto rid = check();
    auto downloaded = call("plugin:updater|download", {{"rid", rid}});
    ASSERT_TRUE(downloaded.ok) << downloaded.value;
    const auto file = only_file(updates_folder());
    ASSERT_TRUE(read_text(file) == offered_bytes());
    // Same length, one line changed: the script would now run something else.
    auto bytes = read_text(file);
    const auto at = bytes.find("echo run");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 8, "echo RUN");
    write_text(file, bytes);

    auto installed = call("plugin:updater|install", {{"rid", rid}, {"bytesRid", downloaded.value}});
    ASSERT_FALSE(installed.ok);
    EXPECT_NE(installed.value.get<std::string>().find("signature"), std::string::npos)
        << installed.value;
    EXPECT_EQ(runs(), 0);
    EXPECT_FALSE(std::filesystem::exists(work_ / "ran-bytes"));
}

TEST_F(UpdateFacilityTest, AFailingInstallerIsReportedWithItsExitCodeAndMessage) {
    struct Case {
        int exit_code;
        std::string message;
        std::string reply;
    };
    const std::vector<Case> cases{
        {3, "no room left on the disk",
         "The update installer failed with exit code 3: no room left on the disk"},
        {5, "", "The update installer failed with exit code 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        std::filesystem::remove(work_ / "runs");
        offer(c.exit_code, c.message);
        const auto rid = check();
        auto reply = call("plugin:updater|download_and_install", {{"rid", rid}});
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.reply);
        EXPECT_EQ(runs(), 1);
        EXPECT_TRUE(std::filesystem::is_empty(updates_folder()));
    }
}

TEST_F(UpdateFacilityTest, CallsWithUnknownHandlesAreRefusedWithoutRunningAnything) {
    offer();
    struct Case {
        const char* operation;
        app::Json args;
        const char* reply;
    };
    const std::vector<Case> cases{
        {"plugin:updater|download_and_install",
         {{"rid", 999u}},
         "The update handle is unknown: check for an update first"},
        {"plugin:updater|download", app::Json::object(),
         "The update handle is unknown: check for an update first"},
        {"plugin:updater|install",
         {{"rid", 999u}, {"bytesRid", 1u}},
         "The update handle is unknown: check for an update first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        auto reply = call(c.operation, c.args);
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.reply);
    }
    const auto rid = check();
    auto reply = call("plugin:updater|install", {{"rid", rid}, {"bytesRid", 12345u}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "The downloaded update is unknown: download the update first");
    EXPECT_EQ(runs(), 0);
}

// A page reloaded while its update downloads: the new document counts its channels from 1
// again and downloads the same release. Each document reads only its own download's events;
// the old document's download, which nobody will read, stops and its file goes; the new one's
// arrives whole and installs.
TEST_F(UpdateFacilityTest, ADownloadOfAFreshDocumentWithTheSameChannelIdIsItsOwn) {
    offer();
    const auto rid = check();
    // The server holds its answers until both downloads have asked.
    const auto go = hold_package();
    const auto asked = [&](std::size_t n) {
        return wait_until(
            [&] { return count_of(server_->requests(), "/packages/" + package_name_) >= n; },
            std::chrono::minutes(3));
    };
    auto old_document = std::make_shared<Document>(), new_document = std::make_shared<Document>();
    old_document->number = 7;
    new_document->number = 8;
    const app::Json args{{"rid", rid}, {"onEvent", 1u}};
    auto old_download = start("plugin:updater|download", args, old_document);
    ASSERT_TRUE(asked(1));
    old_document->gone = true;
    auto new_download = start("plugin:updater|download", args, new_document);
    const bool both_asked = asked(2);
    write_text(go, "");
    ASSERT_TRUE(both_asked);

    const auto old_reply = old_download->wait();
    ASSERT_FALSE(old_reply.ok);
    EXPECT_EQ(old_reply.value, "The update package download was stopped");
    const auto downloaded = new_download->wait();
    ASSERT_TRUE(downloaded.ok) << downloaded.value;

    expect_one_whole_download(drain(1, new_document));
    for (const auto& event : drain(1, old_document)) EXPECT_NE(event["event"], "Finished");

    const auto file = only_file(updates_folder());
    EXPECT_TRUE(read_text(file) == offered_bytes());
    auto installed = call("plugin:updater|install", {{"rid", rid}, {"bytesRid", downloaded.value}});
    ASSERT_TRUE(installed.ok) << installed.value;
    EXPECT_EQ(runs(), 1);
    EXPECT_TRUE(read_text(work_ / "ran-bytes") == offered_bytes());
}

// A page that names a channel already in use gets a failure, not a share of its events.
TEST_F(UpdateFacilityTest, ADownloadOnAChannelInUseIsRefused) {
    offer();
    const auto rid = check();
    const auto go = hold_package();
    const app::Json args{{"rid", rid}, {"onEvent", 3u}};
    auto first = start("plugin:updater|download", args);
    auto second = call("plugin:updater|download", args);
    write_text(go, "");
    ASSERT_FALSE(second.ok);
    EXPECT_EQ(second.value, "The download's event channel 3 is in use");
    EXPECT_TRUE(first->wait().ok);
}

// One page installs while another downloads: the download's clean-up of earlier packages leaves
// the package that is being checked and run.
TEST_F(UpdateFacilityTest, AnInstallRunningWhileAnotherPageDownloadsKeepsItsPackage) {
    offer(0, {}, true);
    auto installing_page = std::make_shared<Document>(), other_page = std::make_shared<Document>();
    installing_page->number = 7;
    other_page->number = 8;
    const auto rid = check();
    auto downloaded = call("plugin:updater|download", {{"rid", rid}}, installing_page);
    ASSERT_TRUE(downloaded.ok) << downloaded.value;
    auto installing = start("plugin:updater|install",
                            {{"rid", rid}, {"bytesRid", downloaded.value}}, installing_page);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(work_ / "started"); },
                           std::chrono::minutes(3)));
    auto second = call("plugin:updater|download", {{"rid", rid}}, other_page);
    write_text(work_ / "go", "");
    ASSERT_TRUE(second.ok) << second.value;
    const auto installed = installing->wait();
    ASSERT_TRUE(installed.ok) << installed.value;
    EXPECT_TRUE(read_text(work_ / "ran-bytes") == offered_bytes()) << "its package was removed";
    // What is left is the other page's package, waiting for its install.
    EXPECT_EQ(entries_of(updates_folder()).size(), 1u);
}

// A page reloaded: what the earlier document was handed goes once a later one calls. Its
// channel with the events it never read, its release and its downloaded package are gone.
TEST_F(UpdateFacilityTest, AfterAReloadTheEarlierPagesChannelsReleasesAndPackagesAreGone) {
    offer();
    auto earlier = std::make_shared<Document>(), later = std::make_shared<Document>();
    earlier->number = 7;
    later->number = 8;
    auto offered = call("plugin:updater|check", {{"timeout", 60000u}}, earlier);
    ASSERT_TRUE(offered.ok) << offered.value;
    const auto rid = offered.value["rid"].get<std::uint64_t>();
    auto downloaded = call("plugin:updater|download", {{"rid", rid}, {"onEvent", 1u}}, earlier);
    ASSERT_TRUE(downloaded.ok) << downloaded.value;
    ASSERT_EQ(entries_of(updates_folder()).size(), 1u);

    earlier->gone = true;
    auto again = call("plugin:updater|check", {{"timeout", 60000u}}, later);
    ASSERT_TRUE(again.ok) << again.value;
    auto events = call("plugin:channel|fetch", {{"id", 1u}}, earlier);
    ASSERT_TRUE(events.ok) << events.value;
    EXPECT_EQ(events.value, app::Json({{"messages", app::Json::array()}, {"closed", true}}));
    EXPECT_TRUE(std::filesystem::is_empty(updates_folder()));
    auto install =
        call("plugin:updater|install", {{"rid", rid}, {"bytesRid", downloaded.value}}, later);
    ASSERT_FALSE(install.ok);
    EXPECT_EQ(install.value, "The update handle is unknown: check for an update first");
    EXPECT_EQ(runs(), 0);
    // The later page's own release is still there.
    auto own = call("plugin:updater|download_and_install", {{"rid", again.value["rid"]}}, later);
    ASSERT_TRUE(own.ok) << own.value;
    EXPECT_EQ(runs(), 1);
}

// A page that goes while its check waits for the server: the release that the check brings back
// afterwards is not kept for it, even when a later page has already called in between.
TEST_F(UpdateFacilityTest, AReleaseThatArrivesForAPageThatWentMeanwhileIsNotKept) {
    offer();
    const auto go = server_->root() / ("go-check-" + work_.filename().string());
    std::filesystem::remove(go);
    auto routes = nlohmann::json::parse(read_text(server_->root() / "routes.json"));
    routes[check_path]["wait_for"] = go.filename().string();
    server_->routes(routes);
    auto earlier = std::make_shared<Document>(), later = std::make_shared<Document>();
    earlier->number = 7;
    later->number = 8;
    const auto before = count_of(server_->requests(), check_path);
    auto checking = start("plugin:updater|check", {{"timeout", 60000u}}, earlier);
    const bool asked =
        wait_until([&] { return count_of(server_->requests(), check_path) > before; },
                   std::chrono::minutes(3));
    earlier->gone = true;
    // The later page's first call, made while the earlier page's check still waits.
    auto first = call("plugin:channel|fetch", {{"id", 1u}}, later);
    write_text(go, "");
    ASSERT_TRUE(asked);
    ASSERT_TRUE(first.ok) << first.value;
    const auto offered = checking->wait();
    const app::Json rid = offered.ok ? offered.value["rid"] : app::Json(1u);
    auto download = call("plugin:updater|download", {{"rid", rid}}, later);
    ASSERT_FALSE(download.ok) << "the gone page's release was kept";
    EXPECT_EQ(download.value, "The update handle is unknown: check for an update first");
    EXPECT_FALSE(std::filesystem::exists(updates_folder()) &&
                 !std::filesystem::is_empty(updates_folder()));
}

// Work that throws (here the installer, through the facility's seam for it) is answered with a
// failure, as a command's is, its channel is closed, and the facility goes on.
TEST_F(UpdateFacilityTest, WorkThatThrowsIsAnsweredWithAFailureAndTheFacilityGoesOn) {
    set_up_facility(update_facility(UpdateTransferLimits{},
                                    [](const std::filesystem::path&,
                                       std::string_view) -> std::expected<void, std::string> {
                                        throw std::runtime_error("the installer broke");
                                    }),
                    server_->url(""));
    offer();
    struct Case {
        const char* name;
        std::function<app::Json(std::uint64_t rid)> call;  // the call's arguments
        const char* operation;
    };
    const std::vector<Case> cases{
        {"download and install",
         [](std::uint64_t rid) {
             return app::Json{{"rid", rid}, {"onEvent", 5u}};
         },
         "plugin:updater|download_and_install"},
        {"install of a downloaded package",
         [&](std::uint64_t rid) {
             auto downloaded = call("plugin:updater|download", {{"rid", rid}});
             EXPECT_TRUE(downloaded.ok) << downloaded.value;
             return app::Json{{"rid", rid}, {"bytesRid", downloaded.value}};
         },
         "plugin:updater|install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rid = check();
        auto reply = call(c.operation, c.call(rid));
        ASSERT_FALSE(reply.ok);
        const auto text = reply.value.get<std::string>();
        EXPECT_TRUE(text.starts_with("Task join error: task ")) << text;
        EXPECT_NE(text.find("the installer broke"), std::string::npos) << text;
    }
    auto events = call("plugin:channel|fetch", {{"id", 5u}});
    EXPECT_EQ(events.value["closed"], true) << events.value;
    check();
}

// Closing the window while a check or a download waits on a server that says nothing, or on a
// name server that says nothing: the facility's exit, which the program's end waits for, stops
// the transfer at once. The check's time-out, the connection's, the stall limit and the stalled
// lookup are far beyond the limit here, so only the stop ends them within it.
TEST_F(UpdateFacilityTest, TheExitStopsACheckOrADownloadTheServerNeverAnswers) {
    // The stalled name must not reach a real resolver.
    ASSERT_TRUE(test::lookup_interposed());
    const UpdateTransferLimits far{.connect = std::chrono::minutes(10),
                                   .stall = std::chrono::minutes(10)};
    const app::Json check_args{{"timeout", 600000u}};
    SilentServer silent;
    struct Case {
        const char* name;
        std::function<std::shared_ptr<Awaited>()> start;  // the transfer, once it is under way
    };
    const std::vector<Case> cases{
        {"a check whose host name is still being looked up",
         [&] {
             set_up_facility(update_facility(far), std::string("https://") + test::stalled_host +
                                                       ":" + std::to_string(silent.port()));
             const int before = test::stalled_lookups_begun();
             auto checking = start("plugin:updater|check", check_args);
             EXPECT_TRUE(wait_until([&] { return test::stalled_lookups_begun() > before; },
                                    std::chrono::minutes(3)));
             return checking;
         }},
        {"a check whose connection is accepted and never answered",
         [&] {
             set_up_facility(update_facility(far),
                             "https://127.0.0.1:" + std::to_string(silent.port()));
             auto checking = start("plugin:updater|check", check_args);
             EXPECT_TRUE(wait_until([&] { return silent.accepted(); }, std::chrono::minutes(3)));
             return checking;
         }},
        {"a check whose request is read and never answered",
         [&] {
             set_up_facility(update_facility(far), server_->url(""));
             server_->routes({{check_path, {{"delay", 3600}, {"status", 204}}}});
             const auto before = count_of(server_->requests(), check_path);
             auto checking = start("plugin:updater|check", check_args);
             EXPECT_TRUE(
                 wait_until([&] { return count_of(server_->requests(), check_path) > before; },
                            std::chrono::minutes(3)));
             return checking;
         }},
        {"a download stalled halfway",
         [&] {
             set_up_facility(update_facility(far), server_->url(""));
             offer();
             const auto rid = check();
             server_->routes(
                 {{"/packages/" + package_name_, {{"file", package_name_}, {"stall", 3600}}}});
             auto downloading = start("plugin:updater|download", {{"rid", rid}, {"onEvent", 9u}});
             // Under way once the first bytes have come.
             auto first = call("plugin:channel|fetch", {{"id", 9u}});
             EXPECT_EQ(first.value["messages"][0]["event"], "Started") << first.value;
             return downloading;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transfer = c.start();
        const auto closed = std::chrono::steady_clock::now();
        facility_->on_exit();
        const auto took = std::chrono::steady_clock::now() - closed;
        // Generous for a busy machine, and far below the transfer's own limits.
        EXPECT_LT(took, std::chrono::seconds(10));
        const auto reply = transfer->wait();
        ASSERT_FALSE(reply.ok);
        EXPECT_NE(reply.value.get<std::string>().find("was stopped"), std::string::npos)
            << reply.value;
        EXPECT_TRUE(!std::filesystem::exists(updates_folder()) ||
                    std::filesystem::is_empty(updates_folder()));
    }
    test::release_stalled_lookups();
}

}  // namespace
}  // namespace qv::shell

namespace qv::shell {
namespace {

// Anything that can write the download folder rewrites the package the moment its check has
// read it: the bytes that run are still the checked ones.
TEST_F(UpdateFacilityTest, APackageRewrittenRightAfterItsCheckStillRunsTheCheckedBytes) {
    offer();
    const auto rid = check();
    auto downloaded = call("plugin:updater|download", {{"rid", rid}});
    ASSERT_TRUE(downloaded.ok) << downloaded.value;
    const auto file = only_file(updates_folder());
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_CLOSE_NOWRITE), 0);
    // Same length, one line changed: the script would now run something else. Made and opened
    // beforehand, so the rewrite follows the check's read at once.
    auto bytes = offered_bytes();
    bytes.replace(bytes.find("echo run"), 8, "echo RUN");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<bool> rewritten{false};
    std::thread rewriter([&] {
        alignas(inotify_event) char event[sizeof(inotify_event) + 256];
        if (::read(watch, event, sizeof event) <= 0) return;
        rewritten = ::pwrite(fd, bytes.data(), bytes.size(), 0) ==
                    static_cast<ssize_t>(bytes.size());
    });
    auto installed = call("plugin:updater|install", {{"rid", rid}, {"bytesRid", downloaded.value}});
    rewriter.join();
    ::close(fd);
    ::close(watch);
    ASSERT_TRUE(rewritten) << "the package was never read, or could not be rewritten";
    ASSERT_TRUE(installed.ok) << installed.value;
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(read_text(work_ / "runs"), "run\n") << "the rewritten bytes ran";
    EXPECT_TRUE(read_text(work_ / "ran-bytes") == offered_bytes()) << "not the checked bytes";
}

// Two pages install at once: the second is refused at once while the first's installer runs,
// and its package goes.
TEST_F(UpdateFacilityTest, ASecondInstallWhileOneRunsIsRefusedAtOnce) {
    offer(0, {}, true);
    auto first_page = std::make_shared<Document>(), second_page = std::make_shared<Document>();
    first_page->number = 7;
    second_page->number = 8;
    auto first_rid = call("plugin:updater|check", {{"timeout", 60000u}}, first_page);
    auto second_rid = call("plugin:updater|check", {{"timeout", 60000u}}, second_page);
    ASSERT_TRUE(first_rid.ok && second_rid.ok);
    auto first = start("plugin:updater|download_and_install",
                       {{"rid", first_rid.value["rid"]}, {"onEvent", 1u}}, first_page);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(work_ / "started"); },
                           std::chrono::minutes(3)));
    auto second = start("plugin:updater|download_and_install",
                        {{"rid", second_rid.value["rid"]}, {"onEvent", 1u}}, second_page);
    // Answered while the first still holds; on a fault, its installer starts too.
    const auto starts = [&] {
        const auto text = read_text(work_ / "starts");
        return std::count(text.begin(), text.end(), '\n');
    };
    const bool settled = wait_until(
        [&] {
            std::lock_guard lock(second->mutex);
            return second->reply.has_value() || starts() > 1;
        },
        std::chrono::minutes(3));
    const auto second_reply = [&] {
        std::lock_guard lock(second->mutex);
        return second->reply;
    }();
    write_text(work_ / "go", "");
    ASSERT_TRUE(settled);
    ASSERT_TRUE(second_reply.has_value()) << "a second installer started";
    ASSERT_FALSE(second_reply->ok);
    EXPECT_EQ(second_reply->value, "Another update install is under way: this one was not started");
    const auto first_reply = first->wait();
    ASSERT_TRUE(first_reply.ok) << first_reply.value;
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(runs(), 1);
    EXPECT_TRUE(std::filesystem::is_empty(updates_folder()));
    // Once the first has ended, an install runs again.
    auto again = call("plugin:updater|download_and_install", {{"rid", first_rid.value["rid"]}},
                      first_page);
    EXPECT_TRUE(again.ok) << again.value;
}

// However a download or an install ends, it leaves no file, no channel and no descriptor, and a
// later check and download work.
TEST_F(UpdateFacilityTest, NothingIsLeftBehindHoweverAnInstallOrDownloadEnds) {
    bool installer_throws = false;
    set_up_facility(update_facility(UpdateTransferLimits{},
                                    [&](const std::filesystem::path& package,
                                        std::string_view mode) -> std::expected<void, std::string> {
                                        if (installer_throws)
                                            throw std::runtime_error("the installer broke");
                                        return update::run_installer(package, mode);
                                    }),
                    server_->url(""));
    offer();
    struct Case {
        const char* name;
        std::function<app::CommandReply(std::uint64_t rid, std::shared_ptr<Document> page)> end;
        const char* failure;  // the start of the reply's text
    };
    const std::vector<Case> cases{
        {"refused at install",
         [&](std::uint64_t rid, std::shared_ptr<Document> page) {
             auto downloaded = call("plugin:updater|download", {{"rid", rid}}, page);
             EXPECT_TRUE(downloaded.ok) << downloaded.value;
             const auto file = only_file(updates_folder());
             auto bytes = read_text(file);
             bytes.replace(bytes.find("echo run"), 8, "echo RUN");
             write_text(file, bytes);
             return call("plugin:updater|install", {{"rid", rid}, {"bytesRid", downloaded.value}},
                         page);
         },
         "The update signature does not match"},
        {"installer throws",
         [&](std::uint64_t rid, std::shared_ptr<Document> page) {
             installer_throws = true;
             auto reply = call("plugin:updater|download_and_install",
                               {{"rid", rid}, {"onEvent", 4u}}, page);
             installer_throws = false;
             // The page reads its events to the end, as it does.
             drain(4, page);
             return reply;
         },
         "Task join error: task "},
        {"worker thread cannot start",
         [&](std::uint64_t rid, std::shared_ptr<Document> page) {
             refuse_thread_start = true;
             auto reply = start("plugin:updater|download_and_install",
                                {{"rid", rid}, {"onEvent", 4u}}, page);
             refuse_thread_start = false;
             // Answered; the page's wait for events ends.
             auto events = call("plugin:channel|fetch", {{"id", 4u}}, page);
             EXPECT_EQ(events.value, app::Json({{"messages", app::Json::array()}, {"closed", true}}));
             return reply->wait();
         },
         "The update work could not be started: "},
        {"page gone at its first call",
         [&](std::uint64_t rid, std::shared_ptr<Document> page) {
             auto gone = std::make_shared<Document>();
             gone->number = page->number + 1000;
             gone->gone = true;
             auto reply = call("plugin:updater|download_and_install",
                               {{"rid", rid}, {"onEvent", 4u}}, gone);
             // The same document number calls again (a stand-in for a look at its channels):
             // its channel 4 is free.
             auto same = std::make_shared<Document>();
             same->number = gone->number;
             auto probe = call("plugin:updater|download", {{"rid", rid}, {"onEvent", 4u}}, same);
             EXPECT_TRUE(probe.ok) << probe.value;
             expect_one_whole_download(drain(4, same));
             // Its package goes with it at the next call.
             same->gone = true;
             check();
             return reply;
         },
         "The update package download was stopped"},
    };
    std::uint64_t number = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = std::make_shared<Document>();
        page->number = number++;
        auto offered = call("plugin:updater|check", {{"timeout", 60000u}}, page);
        ASSERT_TRUE(offered.ok) << offered.value;
        const auto before = open_descriptors();
        const auto reply = c.end(offered.value["rid"].get<std::uint64_t>(), page);
        ASSERT_FALSE(reply.ok);
        EXPECT_TRUE(reply.value.get<std::string>().starts_with(c.failure)) << reply.value;
        EXPECT_EQ(runs(), 0);
        EXPECT_TRUE(!std::filesystem::exists(updates_folder()) ||
                    std::filesystem::is_empty(updates_folder()));
        // Every descriptor of the work is closed once it has answered; some may close a moment
        // after on another thread.
        EXPECT_TRUE(wait_until([&] { return open_descriptors() <= before; },
                               std::chrono::minutes(1)))
            << open_descriptors() << " open, " << before << " before";
        // The channel id is free again, and a later check and download work.
        auto again = call("plugin:updater|check", {{"timeout", 60000u}}, page);
        ASSERT_TRUE(again.ok) << again.value;
        auto downloaded =
            call("plugin:updater|download", {{"rid", again.value["rid"]}, {"onEvent", 4u}}, page);
        ASSERT_TRUE(downloaded.ok) << downloaded.value;
        expect_one_whole_download(drain(4, page));
        page->gone = true;
        // The gone page's package goes at the next call.
        check();
        EXPECT_TRUE(std::filesystem::is_empty(updates_folder()));
    }
}

}  // namespace
}  // namespace qv::shell
