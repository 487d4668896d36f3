// The update facility's operations as the page calls them, against the loopback release server,
// with the real Linux installer route. The package is a signed stand-in installer script: run as
// the facility runs a package, it records its arguments and its own bytes, or fails as told.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "config/build_settings.hpp"
#include "release_server.hpp"
#include "shell/program_facilities.hpp"
#include "shell/update/platform.hpp"

namespace qv::shell {
namespace {

using test::read_text;
using test::ReleaseServer;
using test::write_text;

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

app::ReplyHandle into(std::shared_ptr<Awaited> awaited) {
    struct Sink final : app::ReplySink {
        std::shared_ptr<Awaited> awaited;
        void deliver(app::CommandReply reply) override {
            std::lock_guard lock(awaited->mutex);
            awaited->reply = std::move(reply);
            awaited->ready.notify_all();
        }
    };
    auto sink = std::make_unique<Sink>();
    sink->awaited = std::move(awaited);
    return app::ReplyHandle(std::move(sink));
}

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

        context_.config.updater.endpoints = {
            server_->url(std::string(check_path) +
                         "?current_version={{current_version}}&target={{target}}&arch={{arch}}")};
        context_.config.updater.pubkey = server_->pubkey("trusted");
        context_.config.updater.windows_install_mode = "passive";
        context_.package.version = {1, 0, 4};
        facility_ = update_facility();
        SetupContext setup{app_, identifier, operations_, &context_};
        ASSERT_EQ(facility_->setup(setup), SetupOutcome::carry_on);
    }
    void TearDown() override {
        if (facility_) facility_->on_exit();
    }

    app::CommandReply call(const std::string& name, app::Json args) {
        const ShellOperation* operation = operations_.find(name);
        if (operation == nullptr) return app::CommandReply::failure("no operation " + name);
        auto awaited = std::make_shared<Awaited>();
        (*operation)(args, into(awaited));
        return awaited->wait();
    }

    // Offers 1.0.5 as a stand-in installer that records how it ran into the work folder, then
    // prints failure on its standard error and exits with exit_code. Its tail is filler bytes
    // after the exit, so the package spans many reads.
    void offer(int exit_code = 0, const std::string& failure = {}) {
        std::string script = "#!/bin/sh\n";
        script += "record='" + work_.string() + "'\n";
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
    const auto& messages = events.value["messages"];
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
    const auto file = updates_folder() / update::package_file_name("1.0.5");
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

}  // namespace
}  // namespace qv::shell
