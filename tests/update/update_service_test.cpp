// The update facility's check, download, signature check and install against a loopback HTTPS
// release server with a test authority and test keys made for this run.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#endif
#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <atomic>
#include <memory>

#include "release_server.hpp"
#include "shell/update/update_service.hpp"

namespace qv::shell::update {
namespace {

using test::read_text;
using test::ReleaseServer;
using test::write_text;

constexpr const char* check_path = "/api/updates/check";

bool running_under_wine() {
#if defined(_WIN32)
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

class UpdateServiceTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        server_ = new ReleaseServer(std::filesystem::path(QV_TEST_BINARY_DIR) /
                                    ("update-server-" + std::to_string(::getpid())));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        downloads_ = server_->root() /
                     ("downloads-" +
                      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(downloads_);
        std::filesystem::create_directories(downloads_);
    }

    UpdateSettings settings(std::string endpoint = {}) const {
        return UpdateSettings{
            .endpoints = {endpoint.empty()
                              ? server_->url(std::string(check_path) +
                                             "?current_version={{current_version}}&target={{"
                                             "target}}&arch={{arch}}")
                              : endpoint},
            .pubkey = server_->pubkey("trusted"),
            .install_mode = "passive",
            .current_version = "1.0.4",
            .target = "linux",
            .arch = "x86_64",
            .installer_kind = std::nullopt,
        };
    }

    UpdateService service(UpdateSettings s) {
        return UpdateService(std::move(s), make_https_client((server_->root() / "ca.pem").string()),
                             [this](const std::filesystem::path& package, std::string_view mode) {
                                 installed_bytes_ = read_text(package);
                                 install_mode_ = std::string(mode);
                                 ++installs_;
                                 return std::expected<void, std::string>();
                             });
    }
    UpdateService service() { return service(settings()); }

    // A package of size bytes under name, and its signature by key.
    std::string package(const std::string& name, std::size_t size, const std::string& key,
                        bool legacy = false) const {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
        write_text(server_->root() / name, bytes);
        return server_->sign(name, key, legacy);
    }

    // A legacy signature of a new package with one character of its signature line changed.
    std::string damaged_signature(const std::string& name, std::size_t at) const {
        package(name, 5000, "trusted", true);
        auto text = read_text(server_->root() / (name + ".minisig"));
        auto where = text.find('\n') + 1 + at;
        text[where] = text[where] == 'A' ? 'B' : 'A';
        return test::base64(text);
    }

    // Routes the check to a release of version whose linux-x86_64 entry serves name.
    void offer(const std::string& version, const std::string& name, const std::string& signature,
               nlohmann::json extra_routes = nlohmann::json::object()) const {
        nlohmann::json release{
            {"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", server_->url("/packages/" + name)}, {"signature", signature}}}}}};
        extra_routes[check_path] = {{"text", release.dump()}};
        if (!extra_routes.contains("/packages/" + name))
            extra_routes["/packages/" + name] = {{"file", name}};
        server_->routes(extra_routes);
    }

    struct Download {
        std::expected<DownloadedPackage, std::string> result;
        std::vector<nlohmann::ordered_json> events;
    };
    Download download(UpdateService& s, const Release& release) {
        Download d{std::unexpected(std::string()), {}};
        std::atomic<bool> stop{false};
        d.result = s.download(
            release, downloads_, [&](app::Json e) { d.events.push_back(e); }, stop);
        return d;
    }

    static ReleaseServer* server_;
    std::filesystem::path downloads_;
    std::string installed_bytes_;
    std::string install_mode_;
    int installs_ = 0;
};

ReleaseServer* UpdateServiceTest::server_ = nullptr;

TEST_F(UpdateServiceTest, NoContentMeansNoUpdateAndTheQueryNamesVersionTargetAndArch) {
    server_->routes({{check_path, {{"status", 204}}}});
    auto s = service();
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_FALSE(offered->has_value());
    EXPECT_NE(server_->requests().find(
                  "/api/updates/check?current_version=1.0.4&target=linux&arch=x86_64"),
              std::string::npos);
}

TEST_F(UpdateServiceTest, AnOfferedUpdateDownloadsWithProgressInOrderAndInstallsTheCheckedBytes) {
    const std::size_t size = 3 * 1024 * 1024 + 17;
    offer("1.0.5", "good.run", package("good.run", size, "trusted"));
    auto s = service();
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(offered->has_value());
    const Release& release = **offered;
    EXPECT_EQ(release.version, "1.0.5");
    EXPECT_EQ(release.notes, "Fixes");
    EXPECT_EQ(release.pub_date, "2026-12-01T00:00:00Z");

    auto d = download(s, release);
    ASSERT_TRUE(d.result) << d.result.error();
    ASSERT_GE(d.events.size(), 3u);
    EXPECT_EQ(d.events.front()["event"], "Started");
    EXPECT_EQ(d.events.front()["data"]["contentLength"], size);
    EXPECT_EQ(d.events.back()["event"], "Finished");
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < d.events.size(); ++i) {
        EXPECT_EQ(d.events[i]["event"], "Progress");
        received += d.events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, size);
    EXPECT_EQ(d.result->size, size);
    EXPECT_EQ(read_text(d.result->file), read_text(server_->root() / "good.run"));

    auto installed = s.install(release, *d.result);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installs_, 1);
    EXPECT_EQ(install_mode_, "passive");
    EXPECT_EQ(installed_bytes_, read_text(server_->root() / "good.run"));
}

// A setup still running when its install ended could not be removed then: the next download
// removes it, and nothing else in the folder.
TEST_F(UpdateServiceTest, ADownloadRemovesThePackagesOfEarlierUpdates) {
    write_text(downloads_ / "quorvanel-1.0.3-setup.exe", "old package");
    write_text(downloads_ / "kept.txt", "not a package");
    offer("1.0.5", "next.run", package("next.run", 3000, "trusted"));
    auto s = service();
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered && offered->has_value());
    auto d = download(s, **offered);
    ASSERT_TRUE(d.result) << d.result.error();
    EXPECT_FALSE(std::filesystem::exists(downloads_ / "quorvanel-1.0.3-setup.exe"));
    EXPECT_TRUE(std::filesystem::exists(downloads_ / "kept.txt"));
    EXPECT_TRUE(std::filesystem::exists(d.result->file));
}

TEST_F(UpdateServiceTest, TheLegacyUnhashedSignatureFormIsAcceptedToo) {
    offer("1.0.5", "legacy.run", package("legacy.run", 70000, "trusted", true));
    auto s = service();
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered && offered->has_value());
    auto d = download(s, **offered);
    ASSERT_TRUE(d.result) << d.result.error();
    EXPECT_TRUE(s.install(**offered, *d.result));
}

// Every way a package and its signature can disagree: nothing is installed, the partial file
// is gone, and the text speaks of the signature.
TEST_F(UpdateServiceTest, APackageWhoseSignatureDoesNotHoldIsNeverInstalled) {
    struct Case {
        const char* name;
        const char* file;
        std::function<std::string(UpdateServiceTest&)> prepare;  // returns the signature
        bool fails_at_check;
    };
    const std::vector<Case> cases{
        {"signed by another key", "other.run",
         [](UpdateServiceTest& t) { return t.package("other.run", 5000, "other"); }, true},
        {"changed after signing", "changed.run",
         [](UpdateServiceTest& t) {
             auto sig = t.package("changed.run", 5000, "trusted");
             auto bytes = read_text(server_->root() / "changed.run");
             bytes[2500] ^= 1;
             write_text(server_->root() / "changed.run", bytes);
             return sig;
         },
         false},
        {"signature bytes damaged", "damaged.run",
         [](UpdateServiceTest& t) {
             t.package("damaged.run", 5000, "trusted");
             auto text = read_text(server_->root() / "damaged.run.minisig");
             auto second = text.find('\n') + 20;  // inside the signature line
             text[second] = text[second] == 'A' ? 'B' : 'A';
             return test::base64(text);
         },
         false},
        {"trusted comment altered", "comment.run",
         [](UpdateServiceTest& t) {
             t.package("comment.run", 5000, "trusted");
             auto text = read_text(server_->root() / "comment.run.minisig");
             auto at = text.find("test release");
             text.replace(at, 4, "best");
             return test::base64(text);
         },
         false},
        {"legacy form, changed after signing", "legacy-changed.run",
         [](UpdateServiceTest& t) {
             auto sig = t.package("legacy-changed.run", 70000, "trusted", true);
             auto bytes = read_text(server_->root() / "legacy-changed.run");
             bytes[69999] ^= 0x80;
             write_text(server_->root() / "legacy-changed.run", bytes);
             return sig;
         },
         false},
        // Characters 20 and 80 of the signature line fall in its R and S halves.
        {"legacy form, R damaged", "legacy-r.run",
         [](UpdateServiceTest& t) { return t.damaged_signature("legacy-r.run", 20); }, false},
        {"legacy form, S damaged", "legacy-s.run",
         [](UpdateServiceTest& t) { return t.damaged_signature("legacy-s.run", 80); }, false},
        {"not a signature at all", "missing.run",
         [](UpdateServiceTest&) { return test::base64("hello"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(downloads_);
        std::filesystem::create_directories(downloads_);
        const std::string signature = c.prepare(*this);
        offer("1.0.5", c.file, signature);
        auto s = service();
        auto offered = s.check(std::chrono::seconds(30));
        std::string failure;
        if (c.fails_at_check) {
            ASSERT_FALSE(offered);
            failure = offered.error();
        } else {
            ASSERT_TRUE(offered && offered->has_value()) << (offered ? "" : offered.error());
            auto d = download(s, **offered);
            ASSERT_FALSE(d.result);
            failure = d.result.error();
            EXPECT_NE(d.events.back()["event"], "Finished");
        }
        EXPECT_NE(failure.find("signature"), std::string::npos) << failure;
        EXPECT_EQ(installs_, 0);
        EXPECT_TRUE(std::filesystem::is_empty(downloads_));
    }
}

TEST_F(UpdateServiceTest, APackageChangedOnDiskAfterItsDownloadIsRefusedAtInstall) {
    offer("1.0.5", "swap.run", package("swap.run", 9000, "trusted"));
    auto s = service();
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered && offered->has_value());
    auto d = download(s, **offered);
    ASSERT_TRUE(d.result) << d.result.error();
    write_text(d.result->file, "#!/bin/sh\necho replaced\n");
    auto installed = s.install(**offered, *d.result);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("signature"), std::string::npos) << installed.error();
    EXPECT_EQ(installs_, 0);
}

// Checks that end without an offer, or fail with a text naming the reason.
TEST_F(UpdateServiceTest, CheckOutcomes) {
    const std::string signature = package("any.run", 100, "trusted");
    const auto platforms = [&](const char* version, nlohmann::json entries) {
        return nlohmann::json{{"version", version}, {"platforms", entries}}.dump();
    };
    const nlohmann::json entry{{"url", server_->url("/packages/any.run")},
                               {"signature", signature}};
    struct Case {
        const char* name;
        nlohmann::json routes;
        std::string endpoint;  // empty: the server's check path
        std::chrono::milliseconds timeout;
        std::optional<std::string> offered;  // the version offered, when the check succeeds
        std::string failure;                 // part of the failure's text otherwise
    };
    const auto ok = std::chrono::seconds(30);
    const std::vector<Case> cases{
        {"an older release",
         {{check_path, {{"text", platforms("1.0.3", {{"linux-x86_64", entry}})}}}},
         "",
         ok,
         std::nullopt,
         ""},
        {"the same release",
         {{check_path,
           {{"text",
             nlohmann::json{{"version", "1.0.4"}, {"url", "https://x/"}, {"signature", signature}}
                 .dump()}}}},
         "",
         ok,
         std::nullopt,
         ""},
        {"a newer release by name",
         {{check_path,
           {{"text",
             nlohmann::json{
                 {"name", "1.1.0"}, {"url", server_->url("/p")}, {"signature", signature}}
                 .dump()}}}},
         "",
         ok,
         "1.1.0",
         ""},
        {"a missing platform entry",
         {{check_path, {{"text", platforms("1.0.5", {{"windows-x86_64", entry}})}}}},
         "",
         ok,
         std::nullopt,
         "no platform entry for linux-x86_64"},
        {"a missing signature",
         {{check_path,
           {{"text", nlohmann::json{{"version", "1.0.5"}, {"url", "https://x/"}}.dump()}}}},
         "",
         ok,
         std::nullopt,
         "has no \"signature\""},
        {"a body that is no JSON",
         {{check_path, {{"text", "<html>"}}}},
         "",
         ok,
         std::nullopt,
         "not valid JSON"},
        {"a server error",
         {{check_path, {{"status", 500}, {"text", "{}"}}}},
         "",
         ok,
         std::nullopt,
         "status 500"},
        {"an http endpoint",
         {},
         "http://127.0.0.1:9/api/updates/check",
         ok,
         std::nullopt,
         "must use a secure protocol"},
        {"a redirect to http",
         {{check_path, {{"redirect", "http://127.0.0.1:9/api/updates/check"}}}},
         "",
         ok,
         std::nullopt,
         "not https"},
        {"a redirect to https",
         {{check_path, {{"redirect", server_->url("/moved")}}}, {"/moved", {{"status", 204}}}},
         "",
         ok,
         std::nullopt,
         ""},
        {"a time-out",
         {{check_path, {{"delay", 20}, {"status", 204}}}},
         "",
         std::chrono::milliseconds(700),
         std::nullopt,
         "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->routes(c.routes);
        auto s = service(settings(c.endpoint));
        auto offered = s.check(c.timeout);
        if (c.failure.empty()) {
            ASSERT_TRUE(offered) << offered.error();
            ASSERT_EQ(offered->has_value(), c.offered.has_value());
            if (c.offered) {
                EXPECT_EQ((*offered)->version, *c.offered);
            }
        } else {
            ASSERT_FALSE(offered);
            EXPECT_NE(offered.error().find(c.failure), std::string::npos) << offered.error();
        }
    }
}

TEST_F(UpdateServiceTest, AServerCertificateFromAnotherAuthorityIsRefused) {
    server_->routes({{check_path, {{"status", 204}}}});
    struct Case {
        const char* name;
        std::string ca_file;
    };
    const Case cases[] = {
        // The system's store does not hold the test authority.
        {"the system's store", ""},
        {"another authority's file", (server_->root() / "other-ca.pem").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ca_file.empty() && running_under_wine()) {
            // Wine's Schannel leaves a server's certificate unchecked unless the program checks
            // it against an authority file of its own; Windows checks it against its store.
            continue;
        }
        UpdateService s(settings(), make_https_client(c.ca_file), nullptr);
        auto offered = s.check(std::chrono::seconds(30));
        ASSERT_FALSE(offered);
        EXPECT_NE(offered.error().find("certificate"), std::string::npos) << offered.error();
    }
}

TEST_F(UpdateServiceTest, ADownloadCutShortFailsAndLeavesNoFile) {
    const std::string signature = package("cut.run", 2 * 1024 * 1024, "trusted");
    offer("1.0.5", "cut.run", signature,
          {{"/packages/cut.run", {{"file", "cut.run"}, {"cut", true}}}});
    auto s = service();
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered && offered->has_value());
    auto d = download(s, **offered);
    ASSERT_FALSE(d.result);
    EXPECT_NE(d.result.error().find("before every byte"), std::string::npos) << d.result.error();
    EXPECT_NE(d.events.back()["event"], "Finished");
    EXPECT_TRUE(std::filesystem::is_empty(downloads_));
    EXPECT_EQ(installs_, 0);
}

// A full disk is made with a file-size limit, which only POSIX systems have.
#if !defined(_WIN32)
TEST_F(UpdateServiceTest, ADownloadThatCannotBeWrittenFailsAndLeavesNoFile) {
    offer("1.0.5", "big.run", package("big.run", 6 * 1024 * 1024, "trusted"));
    auto s = service();
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered && offered->has_value());
    // A disk that takes only the first MiB: writes beyond it fail instead of ending the process.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 1024 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto d = download(s, **offered);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error(), "The update package could not be written to disk");
    EXPECT_NE(d.events.back()["event"], "Finished");
    EXPECT_TRUE(std::filesystem::is_empty(downloads_));
}
#endif

TEST_F(UpdateServiceTest, ADownloadAnsweredWithAnErrorStatusFails) {
    const std::string signature = package("gone.run", 100, "trusted");
    offer("1.0.5", "gone.run", signature,
          {{"/packages/gone.run", {{"status", 404}, {"text", ""}}}});
    auto s = service();
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered && offered->has_value());
    auto d = download(s, **offered);
    ASSERT_FALSE(d.result);
    EXPECT_NE(d.result.error().find("status 404"), std::string::npos) << d.result.error();
    EXPECT_TRUE(std::filesystem::is_empty(downloads_));
}

}  // namespace
}  // namespace qv::shell::update
