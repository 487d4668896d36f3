// Folder walks in a process that may open only a few files: each open level of a walk holds a
// descriptor, so a chain deeper than the limit cannot be walked in full. Every command must say
// so in its own words, never answer a smaller size or a clean that did not happen. Each case runs
// in a child process of its own, whose limit is lowered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "care/cleanup.hpp"
#include "care/disk.hpp"
#include "care/health.hpp"
#include "care/maintenance.hpp"
#include "folder_fixtures.hpp"
#include "platform/open_files.hpp"

namespace {

using Json = nlohmann::ordered_json;
using qv::testing::FakeEnvironment;
using qv::testing::TempFolder;
using qv::testing::to_text;

constexpr rlim_t kOpenFiles = 64;
constexpr int kLevels = 200;  // each level holds one file of 1 byte

auto& real_fs() {
    return qv::platform::system_file_system();
}

// Runs work in a child process with a soft limit of `open_files`, and gives back the text it
// made; empty when the child failed.
std::string in_child(rlim_t open_files, const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = open_files;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
        const std::string out = work();
        std::string_view rest = out;
        while (!rest.empty()) {
            const ssize_t n = ::write(fds[1], rest.data(), rest.size());
            if (n <= 0) ::_exit(4);
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

template <typename T>
std::string outcome(const std::expected<T, std::string>& result) {
    return result ? "value " + Json(*result).dump() : "error " + result.error();
}

class DeepChain : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(top_);
        qv::testing::make_deep_tree(top_, kLevels, 1, 1);
    }
    // The path of the chain's folder at a depth (1 is top/d).
    std::string at_depth(int depth) const {
        std::string path = to_text(top_);
        for (int i = 0; i < depth; ++i) path += "/d";
        return path;
    }
    bool deepest_file_is_there() const {
        return std::filesystem::exists(at_depth(kLevels) + "/f.bin");
    }

    TempFolder tmp_;
    std::filesystem::path top_ = tmp_ / "top";
};

TEST_F(DeepChain, ScanSaysItCannotReadTheFolder) {
    const std::string got = in_child(
        kOpenFiles, [&] { return outcome(qv::care::scan_directory(tmp_.text(), real_fs())); });
    EXPECT_EQ(got, "error Cannot read directory: " + qv::platform::describe_os_error(EMFILE));
}

TEST_F(DeepChain, CleanupListingSaysWhichFolderItCannotRead) {
    const std::string got = in_child(kOpenFiles, [&] {
        return outcome(
            qv::care::get_cleanable_items(FakeEnvironment({{"TEMP", to_text(top_)}}), real_fs()));
    });
    EXPECT_TRUE(got.starts_with("error Cannot read: " + at_depth(2))) << got;
}

TEST_F(DeepChain, CleaningReportsTheFolderItCouldNotReachAsAFailure) {
    const std::string got = in_child(kOpenFiles, [&] {
        return outcome(qv::care::clean_items(
            {"user_temp"}, FakeEnvironment({{"TEMP", to_text(top_)}}), real_fs()));
    });
    ASSERT_TRUE(got.starts_with("value ")) << got;
    const Json result = Json::parse(got.substr(6));
    ASSERT_EQ(result["failedCount"], 1) << got;
    EXPECT_TRUE(result["errors"][0].get<std::string>().starts_with("Cannot read: " + at_depth(2)));
    EXPECT_LT(result["freedBytes"].get<std::uint64_t>(), std::uint64_t{kLevels});
    EXPECT_TRUE(deepest_file_is_there());
}

TEST_F(DeepChain, MaintenanceTempCleanupWarnsThatItCouldNotReachAFolder) {
    const std::string got = in_child(kOpenFiles, [&] {
        const auto cleanup =
            qv::care::clean_temp_files(FakeEnvironment({{"TEMP", tmp_.text()}}), real_fs());
        return Json(qv::care::temp_cleanup_step(cleanup)).dump();
    });
    ASSERT_FALSE(got.empty());
    const Json step = Json::parse(got);
    EXPECT_EQ(step["status"], "warning") << got;
    EXPECT_TRUE(
        step["detail"].get<std::string>().starts_with("Freed 0 MB; Cannot read: " + at_depth(2)))
        << got;
    EXPECT_TRUE(deepest_file_is_there());
}

// The summary measures only the top of each temp folder: it runs short only when the process
// has no descriptor left at all.
TEST(OpenFileLimit, HealthSummaryMeasureSaysItCannotReadATempFolder) {
    TempFolder tmp;
    qv::testing::write_file(tmp / "a.tmp", 10);
    const std::string got = in_child(kOpenFiles, [&] {
        while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
        }
        return outcome(
            qv::care::measure_temp_files(FakeEnvironment({{"TEMP", tmp.text()}}), real_fs()));
    });
    EXPECT_EQ(got, "error Cannot read: " + tmp.text());
}

TEST(OpenFileLimit, RaisingTakesTheSoftLimitToTheHardOne) {
    const std::string got = in_child(kOpenFiles, [] {
        qv::platform::raise_open_file_limit();
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        return std::string(limit.rlim_cur == limit.rlim_max ? "raised" : "not raised");
    });
    EXPECT_EQ(got, "raised");
}

}  // namespace
