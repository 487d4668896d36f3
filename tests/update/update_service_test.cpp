// The update facility's check, download, signature check and install against a loopback HTTPS
// release server with a test authority and test keys made for this run.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif
#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "../wait_until.hpp"
#include "release_server.hpp"
#include "shell/update/update_service.hpp"

namespace qv::shell::update {
namespace {

using test::count_of;
using test::entries_of;
using test::read_text;
using test::ReleaseServer;
using test::wait_until;
using test::write_text;

// Route of the release check: settings() builds the default endpoint from it, and offer() and the
// tests key their check answers on it, so any route table holding this key decides what a check
// sees.
constexpr const char* check_path = "/api/updates/check";

// True only on a Windows build whose ntdll exports wine_get_version; other builds always answer
// false.
bool running_under_wine() {
#if defined(_WIN32)
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// One release server is shared by every test in the suite, while each test gets its own downloads
// folder and fixture state. Services built through service() report installs into
// installed_bytes_, install_mode_ and installs_, which the tests read to learn whether anything
// was run.
class UpdateServiceTest : public ::testing::Test {
  public:
    // The server's folder sits under the test binary folder and carries the process id, so two
    // runs of this binary at once do not share files.
    static void SetUpTestSuite() {
        server_ = new ReleaseServer(std::filesystem::path(QV_TEST_BINARY_DIR) /
                                    ("update-server-" + std::to_string(::getpid())));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // The folder is named after the current test and emptied first, so files left by an earlier
    // run cannot break the later is_empty and entries_of checks.
    void SetUp() override {
        downloads_ = server_->root() /
                     ("downloads-" +
                      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(downloads_);
        std::filesystem::create_directories(downloads_);
    }

    // An empty endpoint gives the loopback check URL with placeholders; the first test shows they
    // expand to current_version=1.0.4, target=linux and arch=x86_64. Only the "trusted" key is
    // accepted, so a package signed with "other" must be refused.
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

    // The HTTPS client trusts only the test authority's ca.pem under the server root. The install
    // callback runs nothing: it records the bytes at the path it is handed, the mode and a count,
    // and it always reports success.
    UpdateService service(UpdateSettings s) {
        return UpdateService(std::move(s), make_https_client((server_->root() / "ca.pem").string()),
                             [this](const std::filesystem::path& package, std::string_view mode) {
                                 // The bytes are read during the callback, so the record holds
                                 // what the path contained when the install ran, not what it
                                 // contains later.
                                 installed_bytes_ = read_text(package);
                                 install_mode_ = std::string(mode);
                                 ++installs_;
                                 return std::expected<void, std::string>();
                             });
    }
    // Same as service(settings()), with the default endpoint.
    UpdateService service() { return service(settings()); }

    // A package of size bytes under name, and its signature by key.
    std::string package(const std::string& name, std::size_t size, const std::string& key,
                        bool legacy = false) const {
        // The bytes depend only on their position, so two calls with the same size write identical
        // files, and a changed byte always differs from the signed content.
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
        // The file is written under the server root, where the route {"file", name} that offer()
        // adds serves it from.
        write_text(server_->root() / name, bytes);
        // The returned signature text is what offer() puts in the release; legacy selects the
        // other signature form that the server can make.
        return server_->sign(name, key, legacy);
    }

    // A legacy signature of a new package with one character of its signature line changed.
    std::string damaged_signature(const std::string& name, std::size_t at) const {
        package(name, 5000, "trusted", true);
        // The .minisig file written next to the package by the signing step is read back as text.
        auto text = read_text(server_->root() / (name + ".minisig"));
        // The character is counted from the start of the second line, which holds the signature;
        // at 20 or 80 it is the spot named in the case list below.
        auto where = text.find('\n') + 1 + at;
        // Swapping A and B always changes the character, whatever it was.
        text[where] = text[where] == 'A' ? 'B' : 'A';
        // The whole damaged file is base64-encoded, so it takes the place of a signature that
        // sign() returned.
        return test::base64(text);
    }

    // Routes the check to a release of version whose linux-x86_64 entry serves name.
    void offer(const std::string& version, const std::string& name, const std::string& signature,
               nlohmann::json extra_routes = nlohmann::json::object()) const {
        // Only a linux-x86_64 entry is written, matching the target and arch in settings(), so the
        // check finds this entry.
        nlohmann::json release{
            {"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", server_->url("/packages/" + name)}, {"signature", signature}}}}}};
        // The check answer is always set here, overwriting any check_path entry the caller passed
        // in extra_routes.
        extra_routes[check_path] = {{"text", release.dump()}};
        // A caller's own route for the package (cut, stall, 404, wait_for) is kept; otherwise the
        // route serves the file written by package().
        if (!extra_routes.contains("/packages/" + name))
            extra_routes["/packages/" + name] = {{"file", name}};
        // The whole table is handed over at once, so the check and package routes from one call
        // are in place before any request.
        server_->routes(extra_routes);
    }

    // The outcome of one download together with every event it reported, in the order they
    // arrived.
    struct Download {
        std::expected<DownloadedPackage, std::string> result;
        std::vector<nlohmann::ordered_json> events;
    };
    // By default the stop check never asks the transfer to end.
    Download download(UpdateService& s, const Release& release,
                      const StopCheck& stop = [] { return false; }) {
        // The result starts out as a failure with empty text and is overwritten with whatever
        // download returns.
        Download d{std::unexpected(std::string()), {}};
        // The event callback captures d by reference, so every event reported during the call
        // lands in d.events in order.
        d.result = s.download(
            release, downloads_, [&](app::Json e) { d.events.push_back(e); }, stop);
        return d;
    }

    // A raw pointer owned by SetUpTestSuite and TearDownTestSuite; it is null outside the suite's
    // run.
    static ReleaseServer* server_;
    std::filesystem::path downloads_;
    std::string installed_bytes_;
    std::string install_mode_;
    // The count starts at zero in each test because gtest makes a new fixture object for every
    // test.
    int installs_ = 0;
};

ReleaseServer* UpdateServiceTest::server_ = nullptr;

// A 204 answer is a successful check that offers nothing: the outer expected holds a value and the
// inner optional is empty.
TEST_F(UpdateServiceTest, NoContentMeansNoUpdateAndTheQueryNamesVersionTargetAndArch) {
    server_->routes({{check_path, {{"status", 204}}}});
    auto s = service();
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_FALSE(offered->has_value());
    // The server's request log shows the placeholders filled in from settings().
    EXPECT_NE(server_->requests().find(
                  "/api/updates/check?current_version=1.0.4&target=linux&arch=x86_64"),
              std::string::npos);
}

TEST_F(UpdateServiceTest, AnOfferedUpdateDownloadsWithProgressInOrderAndInstallsTheCheckedBytes) {
    // 3 * 1048576 + 17 = 3145745 bytes: not a whole number of MiB, so the progress sum below must
    // count the final odd bytes too.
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
    // At least one Started, one Progress and one Finished event.
    ASSERT_GE(d.events.size(), 3u);
    EXPECT_EQ(d.events.front()["event"], "Started");
    EXPECT_EQ(d.events.front()["data"]["contentLength"], size);
    EXPECT_EQ(d.events.back()["event"], "Finished");
    std::uint64_t received = 0;
    // Every event between the first and the last must be Progress, and their chunkLength values
    // must add up to exactly 3145745.
    for (std::size_t i = 1; i + 1 < d.events.size(); ++i) {
        EXPECT_EQ(d.events[i]["event"], "Progress");
        received += d.events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, size);
    EXPECT_EQ(d.result->size, size);
    EXPECT_EQ(read_text(d.result->file), read_text(server_->root() / "good.run"));

    // Install hands the callback a path whose bytes must equal the served package, in the mode
    // taken from settings().
    auto installed = s.install(release, *d.result);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installs_, 1);
    EXPECT_EQ(install_mode_, "passive");
    EXPECT_EQ(installed_bytes_, read_text(server_->root() / "good.run"));
}

// A setup still running when its install ended could not be removed then: the next download
// removes it, and nothing else in the folder.
TEST_F(UpdateServiceTest, ADownloadRemovesThePackagesOfEarlierUpdates) {
    // The first file is named like an earlier version's setup and counts as an old package;
    // kept.txt does not match and must survive the download's clean-up.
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

// 70000 bytes in the legacy form: the download accepts it, and the install check accepts it again.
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
    // fails_at_check marks the cases whose signature text the check itself already refuses, so no
    // download is ever attempted.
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
             // The lowest bit of byte 2500 is flipped after signing, so the signature no longer
             // matches the served bytes.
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
             // The trusted comment written by the server contains "test release"; turning "test"
             // into "best" changes signed text without touching the signature line.
             auto at = text.find("test release");
             text.replace(at, 4, "best");
             return test::base64(text);
         },
         false},
        {"legacy form, changed after signing", "legacy-changed.run",
         [](UpdateServiceTest& t) {
             auto sig = t.package("legacy-changed.run", 70000, "trusted", true);
             auto bytes = read_text(server_->root() / "legacy-changed.run");
             // The top bit of the last byte (index 69999 of 70000) is flipped, so the change falls
             // in the final stretch of the file.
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
        // Each case needs an empty folder of its own, because its last check is that the folder is
        // empty again.
        std::filesystem::remove_all(downloads_);
        std::filesystem::create_directories(downloads_);
        const std::string signature = c.prepare(*this);
        // Each case's offer replaces the route table, so only this case's release is seen.
        offer("1.0.5", c.file, signature);
        auto s = service();
        auto offered = s.check(std::chrono::seconds(30));
        std::string failure;
        if (c.fails_at_check) {
            // For these cases the check fails and its text must name the signature.
            ASSERT_FALSE(offered);
            failure = offered.error();
        } else {
            // Otherwise the offer goes through, the download fails, and its events must not end
            // with Finished.
            ASSERT_TRUE(offered && offered->has_value()) << (offered ? "" : offered.error());
            auto d = download(s, **offered);
            ASSERT_FALSE(d.result);
            failure = d.result.error();
            EXPECT_NE(d.events.back()["event"], "Finished");
        }
        EXPECT_NE(failure.find("signature"), std::string::npos) << failure;
        EXPECT_EQ(installs_, 0);
        // A failed verification removes the partial file instead of leaving it in the folder.
        EXPECT_TRUE(std::filesystem::is_empty(downloads_));
    }
}

// After a good download the file is overwritten with a script; the install verifies the bytes
// again, refuses, never calls the callback and removes the file.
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
    // Refused, it is not left for anyone.
    EXPECT_TRUE(std::filesystem::is_empty(downloads_));
}

#ifndef _WIN32
// What stands at the package's name by the install is not a plain file: the install fails at once
// with a text, runs nothing and reads nothing through a link; a pipe never holds it up.
TEST_F(UpdateServiceTest, APackageReplacedByAnythingButAFileIsRefusedAtOnce) {
    // A signed package is offered so that every download in the loop succeeds before its file is
    // replaced.
    offer("1.0.5", "odd.run", package("odd.run", 9000, "trusted"));
    // A copy of the checked package elsewhere: a link to it would lead to good bytes, yet the
    // install must still refuse it.
    const auto elsewhere = server_->root() / "elsewhere.run";
    std::filesystem::copy_file(server_->root() / "odd.run", elsewhere,
                               std::filesystem::copy_options::overwrite_existing);
    const auto pipe_elsewhere = server_->root() / "elsewhere.fifo";
    // Any fifo left from an earlier run is removed first, because mkfifo fails on an existing
    // name.
    std::filesystem::remove(pipe_elsewhere);
    ASSERT_EQ(::mkfifo(pipe_elsewhere.c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>>
        replacements{
            {"a pipe", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
            {"a link to the checked package",
             [&](const auto& file) { std::filesystem::create_symlink(elsewhere, file); }},
            {"a link to a pipe",
             [&](const auto& file) { std::filesystem::create_symlink(pipe_elsewhere, file); }},
            {"a folder", [](const auto& file) { std::filesystem::create_directory(file); }},
        };
    auto s = service();
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered && offered->has_value());
    // Each replacement gets a fresh download, whose file is then removed and replaced by something
    // that is not a plain file.
    for (const auto& [name, replace] : replacements) {
        SCOPED_TRACE(name);
        auto d = download(s, **offered);
        ASSERT_TRUE(d.result) << d.result.error();
        std::filesystem::remove(d.result->file);
        replace(d.result->file);
        std::atomic<bool> ended{false};
        std::optional<std::expected<void, std::string>> installed;
        // The install runs on its own thread, so an install blocked opening a pipe for reading can
        // be seen instead of hanging the test.
        std::thread installing([&] {
            installed = s.install(**offered, *d.result);
            ended = true;
        });
        // Up to 60 seconds for the install to end on its own.
        const bool ended_by_itself =
            test::wait_until([&] { return ended.load(); }, std::chrono::seconds(60));
        // A non-blocking open for writing succeeds only when a reader is waiting on the fifo, and
        // closing it at once gives that reader end-of-file; with no reader the open fails and
        // nothing happens.
        if (!ended_by_itself) {
            // Held up on a pipe: a writer that goes at once lets it go on.
            for (const auto& fifo : {d.result->file, pipe_elsewhere}) {
                const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) ::close(writer);
            }
        }
        // The join comes before any ASSERT, because leaving the function with a joinable
        // std::thread would terminate the process.
        installing.join();
        EXPECT_TRUE(ended_by_itself) << "the install waited on a pipe";
        ASSERT_TRUE(installed.has_value());
        EXPECT_FALSE(*installed);
        EXPECT_EQ(installs_, 0);
        // The link target must still exist: the install did not remove anything through the link.
        EXPECT_TRUE(std::filesystem::exists(elsewhere));
        std::error_code ignored;
        // Errors are ignored, so the next replacement starts at a free name either way.
        std::filesystem::remove(d.result->file, ignored);
    }
    std::filesystem::remove(pipe_elsewhere);
}
#endif

// Whatever writes the download folder while the installer starts: the installer is handed the
// checked bytes, and on Windows the file cannot even be opened for writing or removed.
TEST_F(UpdateServiceTest, ThePackageCannotBeChangedBetweenItsCheckAndItsRun) {
    // This test builds its own service, because its install callback tries to change the
    // downloaded file while the installer is running.
    offer("1.0.5", "held.run", package("held.run", 9000, "trusted"));
    // Set after the download (further below) and read by reference in the callback, so it names
    // the downloaded file at install time.
    std::filesystem::path file;
    std::string rewrite_outcome;
    UpdateService s(settings(), make_https_client((server_->root() / "ca.pem").string()),
                    [&](const std::filesystem::path& run, std::string_view) {
#if defined(_WIN32)
                        // Opening the downloaded file for writing, while sharing everything, must
                        // fail with a sharing violation, which means the install holds it without
                        // allowing writes.
                        HANDLE writer = CreateFileW(
                            file.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                        const DWORD open_error = GetLastError();
                        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
                        // Deleting it must fail with a sharing violation as well; any other result
                        // ends up in the outcome text with both error codes.
                        const bool deleted = DeleteFileW(file.c_str()) != 0;
                        const DWORD delete_error = GetLastError();
                        rewrite_outcome =
                            writer == INVALID_HANDLE_VALUE && open_error == ERROR_SHARING_VIOLATION &&
                                    !deleted && delete_error == ERROR_SHARING_VIOLATION
                                ? "refused"
                                : "open " + std::to_string(open_error) + ", delete " +
                                      std::to_string(delete_error);
#else
                        // On POSIX the write is allowed to succeed and the outcome is set to
                        // "refused" without a check; what counts here is that the bytes at run
                        // stay the checked ones.
                        write_text(file, "#!/bin/sh\necho replaced\n");
                        rewrite_outcome = "refused";
#endif
                        // run is the path the install handed over, which must still hold the
                        // served bytes after the rewrite above.
                        installed_bytes_ = read_text(run);
                        ++installs_;
                        return std::expected<void, std::string>();
                    });
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered && offered->has_value());
    auto d = download(s, **offered);
    ASSERT_TRUE(d.result) << d.result.error();
    file = d.result->file;
    auto installed = s.install(**offered, *d.result);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installs_, 1);
    EXPECT_EQ(rewrite_outcome, "refused");
    EXPECT_TRUE(installed_bytes_ == read_text(server_->root() / "held.run")) << "not the checked bytes";
}

// The page's side of a transfer throws (it is out of memory): the transfer ends, its file goes,
// nothing stays open, and the next download works.
TEST_F(UpdateServiceTest, ADownloadWhoseEventsThrowLeavesNothingBehind) {
    offer("1.0.5", "thrown.run", package("thrown.run", 2 * 1024 * 1024, "trusted"));
    auto s = service();
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered && offered->has_value());
#if !defined(_WIN32)
    // Open descriptors are counted as the entries of /proc/self/fd, taken once before the throwing
    // downloads.
    const auto descriptors = [] { return entries_of("/proc/self/fd").size(); };
    const auto before = descriptors();
#endif
    for (const char* thrown_at : {"Started", "Progress"}) {
        SCOPED_TRACE(thrown_at);
        // bad_alloc thrown from the event callback must come out of download unchanged, first from
        // the Started event and then from a Progress event.
        EXPECT_THROW(s.download(
                         **offered, downloads_,
                         [&](app::Json event) {
                             if (event["event"] == thrown_at) throw std::bad_alloc();
                         },
                         [] { return false; }),
                     std::bad_alloc);
        // The thrown-out transfer still removes its partial file.
        EXPECT_TRUE(std::filesystem::is_empty(downloads_));
#if !defined(_WIN32)
        // The count is polled for up to a minute instead of being read once, and must drop back to
        // the level it had before.
        EXPECT_TRUE(wait_until([&] { return descriptors() <= before; }, std::chrono::minutes(1)))
            << descriptors() << " open, " << before << " before";
#endif
    }
    // After both throws, a normal download of the same release must still work from the same
    // service.
    auto d = download(s, **offered);
    ASSERT_TRUE(d.result) << d.result.error();
    EXPECT_EQ(read_text(d.result->file), read_text(server_->root() / "thrown.run"));
}

// Checks that end without an offer, or fail with a text naming the reason.
TEST_F(UpdateServiceTest, CheckOutcomes) {
    // One signed 100-byte package serves every case that needs a valid signature.
    const std::string signature = package("any.run", 100, "trusted");
    // Release JSON with a version and a platforms table, and no notes or date.
    const auto platforms = [&](const char* version, nlohmann::json entries) {
        return nlohmann::json{{"version", version}, {"platforms", entries}}.dump();
    };
    const nlohmann::json entry{{"url", server_->url("/packages/any.run")},
                               {"signature", signature}};
    // A case passes when the check fails with failure as part of its text, or, with an empty
    // failure, when it succeeds and offers the version in offered, or nothing at all.
    struct Case {
        const char* name;
        nlohmann::json routes;
        std::string endpoint;  // empty: the server's check path
        std::chrono::milliseconds timeout;
        std::optional<std::string> offered;  // the version offered, when the check succeeds
        std::string failure;                 // part of the failure's text otherwise
    };
    // The normal time-out; only the time-out case uses a shorter one.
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
    // Each case installs its own routes and builds its own service, so no state carries over from
    // one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->routes(c.routes);
        // An empty endpoint keeps the default check URL; the http case swaps it for a plain-http
        // URL.
        auto s = service(settings(c.endpoint));
        auto offered = s.check(c.timeout);
        // "a newer release by name" only checks: its url /p is never fetched, so no route is
        // needed for it.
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

// Both clients trust something other than the authority that signed the server's certificate, so
// the TLS handshake must fail and the text must say "certificate".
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
        // Only the system-store case is skipped, and only under that environment; the file case
        // always runs.
        if (c.ca_file.empty() && running_under_wine()) {
            // Wine's Schannel leaves a server's certificate unchecked unless the program checks
            // it against an authority file of its own; Windows checks it against its store.
            continue;
        }
        // No install callback is given, because these cases never get past the check.
        UpdateService s(settings(), make_https_client(c.ca_file), nullptr);
        auto offered = s.check(std::chrono::seconds(30));
        ASSERT_FALSE(offered);
        EXPECT_NE(offered.error().find("certificate"), std::string::npos) << offered.error();
    }
}

// The cut route ends the body early; the download must fail with "before every byte", without a
// Finished event and without leaving a file.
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
// Runs what with a disk that takes only the first MiB of a file: writes beyond it fail instead of
// ending the process.
void with_one_mib_of_disk(const std::function<void()>& what) {
    // The current limits are saved so that they can be put back after what() runs.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // process.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, to 1048576 bytes, and the hard limit stays as it was.
    small.rlim_cur = 1024 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    what();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
}

// 6 MiB does not fit under the 1 MiB limit; the failure text must match exactly, and no partial
// file may remain.
TEST_F(UpdateServiceTest, ADownloadThatCannotBeWrittenFailsAndLeavesNoFile) {
    offer("1.0.5", "big.run", package("big.run", 6 * 1024 * 1024, "trusted"));
    auto s = service();
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered && offered->has_value());
    std::optional<Download> d;
    with_one_mib_of_disk([&] { d = download(s, **offered); });
    ASSERT_FALSE(d->result);
    EXPECT_EQ(d->result.error(), "The update package could not be written to disk");
    EXPECT_NE(d->events.back()["event"], "Finished");
    EXPECT_TRUE(std::filesystem::is_empty(downloads_));
}

// No room for the install's own copy of the package: nothing runs, not even a part of it.
TEST_F(UpdateServiceTest, AnInstallWithNoRoomForItsCopyRunsNothing) {
    // The 3 MiB package is downloaded with no limit; only the install, which copies it, runs under
    // the 1 MiB limit.
    offer("1.0.5", "roomless.run", package("roomless.run", 3 * 1024 * 1024, "trusted"));
    auto s = service();
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered && offered->has_value());
    auto d = download(s, **offered);
    ASSERT_TRUE(d.result) << d.result.error();
    std::optional<std::expected<void, std::string>> installed;
    with_one_mib_of_disk([&] { installed = s.install(**offered, *d.result); });
    ASSERT_TRUE(installed.has_value());
    ASSERT_FALSE(*installed);
    // The copy fails, so the callback is never called and the downloaded file is removed as well.
    EXPECT_TRUE(installed->error().starts_with("The update package cannot be held for its check: "))
        << installed->error();
    EXPECT_EQ(installs_, 0);
    EXPECT_TRUE(std::filesystem::is_empty(downloads_));
}
#endif

// The package route answers 404 with an empty body; the failure text must carry the status, and no
// file may remain.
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

// The release description is not signed, and its version once named the package's file. A
// version that could steer the file elsewhere (another folder, an NTFS stream, a device, a
// name too long for the system) is no version; and whatever the version, the file is made in
// the folder under a name of the download's own.
TEST_F(UpdateServiceTest, NoVersionTextSteersThePackageFileOutOfItsFolder) {
    // The versions below try separators, parent-folder steps, a colon, an embedded NUL, a device
    // name and overlong text. Those marked false must be refused by the check; those marked true
    // are valid versions.
    const std::string signature = package("steer.run", 4000, "trusted");
    struct Case {
        std::string version;
        bool offered;
    };
    const std::vector<Case> cases{
        {"1.0.5-a/../../escaped", false},
        {"1.0.5-a\\..\\..\\escaped", false},
        {"1.0.5-..", false},
        {"1.0.5-a:escaped", false},
        {std::string("1.0.5-a\0escaped", 15), false},
        {"CON", false},
        {"1.0.5-CON", true},
        {"1.0.5+CON", true},
        {"1.0.5-" + std::string(250, 'a'), true},
        {"1.0.5-" + std::string(10000, 'a'), false},
    };
    for (const auto& c : cases) {
        // The trace is cut to 40 characters, because one version is over 10000 characters long.
        SCOPED_TRACE(c.version.substr(0, 40));
        std::filesystem::remove_all(downloads_);
        std::filesystem::create_directories(downloads_);
        offer(c.version, "steer.run", signature);
        auto s = service();
        auto offered = s.check(std::chrono::seconds(30));
        Release release;
        if (c.offered) {
            ASSERT_TRUE(offered && offered->has_value()) << (offered ? "" : offered.error());
            release = **offered;
        } else {
            ASSERT_FALSE(offered) << "offered as " << (*offered ? (*offered)->version : "nothing");
            EXPECT_NE(offered.error().find("is not a dotted version"), std::string::npos)
                << offered.error();
            // A download of it all the same keeps to the folder.
            release = Release{c.version, std::nullopt, std::nullopt,
                              server_->url("/packages/steer.run"), signature, {}};
        }
        auto d = download(s, release);
        ASSERT_TRUE(d.result) << d.result.error();
        // The folder holds exactly one entry, the result file.
        EXPECT_EQ(entries_of(downloads_), std::vector<std::filesystem::path>{d.result->file});
        const auto name = d.result->file.filename().string();
        // The file name starts with the download's fixed prefix and never carries the version
        // text.
        EXPECT_TRUE(name.starts_with("quorvanel-update-")) << name;
        EXPECT_EQ(name.find("escaped"), std::string::npos) << name;
        EXPECT_EQ(read_text(d.result->file), read_text(server_->root() / "steer.run"));
        // Nothing named "escaped" appears under the server root either, the folder that holds
        // downloads_.
        for (const auto& entry : entries_of(server_->root()))
            EXPECT_EQ(entry.filename().string().find("escaped"), std::string::npos) << entry;
    }
}

// Two downloads of one release at the same time (a page reloaded during the first): each
// writes a file of its own, and the second's clean-up of earlier packages leaves the first's.
TEST_F(UpdateServiceTest, TwoDownloadsOfOneReleaseAtOnceEachWriteAFileOfTheirOwn) {
    // 300000 bytes, large enough that both transfers run at the same time.
    const std::string signature = package("twice.run", 300000, "trusted");
    // The go-file must not exist yet, or the server would answer the first request at once.
    std::filesystem::remove(server_->root() / "twice.go");
    // The server holds both answers until both downloads have asked.
    offer("1.0.5", "twice.run", signature,
          {{"/packages/twice.run", {{"file", "twice.run"}, {"wait_for", "twice.go"}}}});
    auto s = service();
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered && offered->has_value());
    const Release release = **offered;
    // Waits up to three minutes for the server log to show at least n requests for the package.
    const auto asked = [&](std::size_t n) {
        return wait_until([&] { return count_of(server_->requests(), "/packages/twice.run") >= n; },
                          std::chrono::minutes(3));
    };
    std::optional<Download> first, second;
    std::thread one([&] { first = download(s, release); });
    // The second download starts only after the first has asked, so the two overlap at the server.
    const bool first_asked = asked(1);
    std::thread two([&] { second = download(s, release); });
    const bool both_asked = asked(2);
    // Creating the go-file lets the server answer both held requests.
    write_text(server_->root() / "twice.go", "");
    one.join();
    two.join();
    // The asserts come after both joins, because leaving with a joinable std::thread would
    // terminate the process.
    ASSERT_TRUE(first_asked && both_asked);
    ASSERT_TRUE(first->result) << first->result.error();
    ASSERT_TRUE(second->result) << second->result.error();
    // Each download wrote its own file, and the second download's clean-up left the first one's
    // file in place.
    EXPECT_NE(first->result->file, second->result->file);
    for (const auto* d : {&*first, &*second}) {
        EXPECT_EQ(read_text(d->result->file), read_text(server_->root() / "twice.run"));
        EXPECT_EQ(d->events.front()["event"], "Started");
        EXPECT_EQ(d->events.back()["event"], "Finished");
    }
}

// A transfer ends as soon as it is asked to stop (the program is ending), whatever the server
// does: a check it never answers, a download stalled halfway. The check's time-out and the
// stall limit lie far beyond the wait here, so only the stop ends them within it.
TEST_F(UpdateServiceTest, ATransferStopsWhenAskedWhileTheServerSaysNothing) {
    const std::string signature = package("stalled.run", 2 * 1024 * 1024, "trusted");
    offer("1.0.5", "stalled.run", signature);
    // The stall limit is raised to 10 minutes, far beyond how long the test waits for the stop.
    auto slow = settings();
    slow.stall_limit = std::chrono::minutes(10);
    auto s = service(slow);
    auto offered = s.check(std::chrono::seconds(30));
    ASSERT_TRUE(offered && offered->has_value());
    const Release release = **offered;
    // The routes change only after the check, so the next check is answered only after a long
    // delay and the package stalls partway.
    server_->routes({{check_path, {{"delay", 3600}, {"status", 204}}},
                     {"/packages/stalled.run", {{"file", "stalled.run"}, {"stall", 3600}}}});

    struct Case {
        const char* name;
        // Runs the transfer with stop; true once it is under way, and then its failure.
        std::function<std::string(const StopCheck& stop, std::atomic<bool>& under_way)> run;
        std::string asked;  // the request the server sees
    };
    const std::vector<Case> cases{
        {"a check never answered",
         [&](const StopCheck& stop, std::atomic<bool>& under_way) {
             // A check reports no events, so it counts as under way as soon as it is called.
             under_way = true;
             auto checked = s.check(std::chrono::minutes(10), stop);
             return checked ? std::string("the check ended without a failure") : checked.error();
         },
         check_path},
        {"a download stalled halfway",
         [&](const StopCheck& stop, std::atomic<bool>& under_way) {
             auto fetched = s.download(
                 release, downloads_,
                 [&](app::Json event) {
                     // A Progress event means bytes have started to arrive, so the stall that
                     // follows is mid-transfer.
                     if (event["event"] == "Progress") under_way = true;
                 },
                 stop);
             return fetched ? std::string("the download ended without a failure")
                            : fetched.error();
         },
         "/packages/stalled.run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request count is taken before the case starts, so only a request made by this case
        // is counted.
        const std::size_t before = count_of(server_->requests(), c.asked);
        std::atomic<bool> stop{false}, under_way{false};
        std::string failure;
        std::thread transfer([&] { failure = c.run([&] { return stop.load(); }, under_way); });
        // Stop is set only once the transfer is under way and the server has seen its request, so
        // the stop reaches a transfer that is really waiting.
        const bool waiting = wait_until(
            [&] { return under_way && count_of(server_->requests(), c.asked) > before; },
            std::chrono::minutes(3));
        const auto asked_to_stop = std::chrono::steady_clock::now();
        stop = true;
        // The join comes before the ASSERT, so an early return never leaves the thread joinable.
        transfer.join();
        const auto took = std::chrono::steady_clock::now() - asked_to_stop;
        ASSERT_TRUE(waiting) << "the transfer never got under way";
        // Generous for a busy machine, and far below the transfer's own limits.
        EXPECT_LT(took, std::chrono::seconds(30));
        // Either way the failure text must say "was stopped", and no file may remain in the
        // folder.
        EXPECT_NE(failure.find("was stopped"), std::string::npos) << failure;
        EXPECT_TRUE(std::filesystem::is_empty(downloads_));
    }
}

}  // namespace
}  // namespace qv::shell::update
