/*
 * Tests the health check: parsing the startup-program count, reading the Defender probe, turning
 * findings into a score and summary texts, measuring temp files, and the whole system summary run
 * through launched PowerShell scripts. CareSystem bundles the launcher, environment, file system
 * and volume list that compute_system_summary reads. It runs the Defender probe before the Run-key
 * count, and its figures follow the same scoring rules that summarize_health shows directly. Temp
 * measuring reads TEMP and LOCALAPPDATA's Temp folder from the environment, counts only files
 * directly inside, never opens links, and counts one folder once however it is named.
 */
#include "care/health.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "fake_launcher.hpp"
#include "fake_tool_folder.hpp"
#include "folder_fixtures.hpp"
#include "tool_answers.hpp"

namespace {

using Json = nlohmann::ordered_json;
using qv::care::CareSystem;
using qv::care::HealthFindings;
using qv::care::SystemSummary;
using qv::fake_tool::FakeAnswer;
using qv::fake_tool::FakeLauncher;
using qv::fake_tool::FakeToolFolder;
using qv::platform::ProcessOutput;
using qv::platform::VolumeInfo;
using qv::testing::FakeEnvironment;
using qv::testing::FakeFileSystem;
using qv::testing::FakeNode;
using qv::testing::FakeVolumeList;
using qv::testing::says;
using qv::testing::TempFolder;
using qv::testing::to_text;
using qv::testing::write_file;
using ::testing::ElementsAre;
namespace stdfs = std::filesystem;
using Vars = std::map<std::string, std::string>;

// A whole path for a stand-in temp folder: a relative one is never cleaned.
#ifdef _WIN32
const std::string kWholeT = "C:\\T";
#else
const std::string kWholeT = "/T";
#endif

constexpr std::uint64_t MiB = 1ull << 20;

auto& real_fs() {
    return qv::platform::system_file_system();
}

// A file of the given listed size whose blocks are not written.
void sized_file(const stdfs::path& p, std::uint64_t size) {
    write_file(p, 0);
    stdfs::resize_file(p, size);
}

// Only total and free bytes vary; the used share the scoring checks is (total − free) / total, so
// volume(1000, 50) is 95 % used.
VolumeInfo volume(std::uint64_t total, std::uint64_t free) {
    return {"", "C:\\", "NTFS", total, free};
}

// Accepted: digits with at most one leading plus and any leading zeros, up to 4294967295. Anything
// above that, any sign but plus, any space, a decimal point, a hex prefix or a non-ASCII digit
// gives no number.
TEST(StartupCount, OnlyAnUnsignedDecimalWithinThirtyTwoBitsIsANumber) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> count;
    } cases[] = {
        {"0", 0u},
        {"7", 7u},
        {"+7", 7u},
        {"007", 7u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++7", std::nullopt},
        {"7 ", std::nullopt},
        {"1 2", std::nullopt},
        {"7.0", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::care::parse_startup_count(c.text), c.count) << '"' << c.text << '"';
    }
}

TEST(DefenderProbe, AnyCaseOfTrueAnywhereMeansProtected) {
    using qv::care::RunResult;
    const struct {
        RunResult probe;
        bool on;
    } cases[] = {
        {"True", true},
        {"TRUE", true},
        {"The value is true after all", true},
        {"False", false},
        {"", false},
        {"tru e", false},
        {std::unexpected(std::string("True")), false},  // a failed run, whatever its text
    };
    // Any case-insensitive "true" inside a successful run's text means protected. A failed run is
    // off even when its text says True, and a split word does not match.
    for (const auto& c : cases) EXPECT_EQ(qv::care::defender_enabled(c.probe), c.on);
}

// The base is 100 when protected and 75 when not. The fullest volume takes off 30 above 95 % used,
// 15 above 90 % and 5 above 85 %. More than six startup programs take off 5, more than ten take
// off 10. Temp files take off 5 from 101 MiB and 15 from 501 MiB. For the lowest case that is 75 −
// 30 − 10 − 15 = 20.
TEST(HealthScore, EachFindingSetsTheBaseOrTakesOffPoints) {
    const struct {
        const char* what;
        HealthFindings findings;
        std::uint32_t score;
        const char* disk_text;
        const char* cleanup_text;
    } cases[] = {
        {"nothing found", {true, {}, 0, 0}, 100, "", "System looks clean"},
        {"not protected", {false, {}, 0, 0}, 75, "", "System looks clean"},
        {"fullest at exactly 95.0 %",
         {true, {volume(1000, 50)}, 0, 0},
         85,
         "0.0 GB free",
         "System looks clean"},
        {"fullest at exactly 90.0 %",
         {true, {volume(1000, 100)}, 0, 0},
         95,
         "0.0 GB free",
         "System looks clean"},
        {"fullest at exactly 85.0 %",
         {true, {volume(1000, 150)}, 0, 0},
         100,
         "0.0 GB free",
         "System looks clean"},
        {"fullest at 95.01 %",
         {true, {volume(10000, 499)}, 0, 0},
         70,
         "0.0 GB free",
         "System looks clean"},
        {"the fullest volume counts, the first gives the text",
         {true, {volume(200ull << 30, 50ull << 30), volume(1000, 10)}, 0, 0},
         70,
         "50.0 GB free",
         "System looks clean"},
        {"a size-less first volume is passed over",
         {true, {volume(0, 0), volume(4ull << 30, 1'610'612'736)}, 0, 0},
         100,
         "1.5 GB free",
         "System looks clean"},
        {"six startup programs", {true, {}, 6, 0}, 100, "", "System looks clean"},
        {"seven", {true, {}, 7, 0}, 95, "", "System looks clean"},
        {"ten", {true, {}, 10, 0}, 95, "", "System looks clean"},
        {"eleven", {true, {}, 11, 0}, 90, "", "System looks clean"},
        {"one byte under 101 MiB", {true, {}, 0, 105'906'175}, 100, "", "System looks clean"},
        {"exactly 101 MiB", {true, {}, 0, 105'906'176}, 95, "", "101 MB of temp files"},
        {"one byte under 501 MiB", {true, {}, 0, 525'336'575}, 95, "", "500 MB of temp files"},
        {"exactly 501 MiB", {true, {}, 0, 525'336'576}, 85, "", "501 MB of temp files"},
        {"92 %, eight programs, 600 MiB",
         {true, {volume(1000, 80)}, 8, 600 * MiB},
         65,
         "0.0 GB free",
         "600 MB of temp files"},
        {"the lowest score",
         {false, {volume(1000, 10)}, 20, 1024 * MiB},
         20,
         "0.0 GB free",
         "1024 MB of temp files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SystemSummary s = qv::care::summarize_health(c.findings);
        EXPECT_EQ(s.health_score, c.score);
        EXPECT_EQ(s.defender_status, c.findings.defender_on ? "Protected" : "Not Protected");
        // The free-space text comes from the first volume with a non-zero size, not from the
        // fullest one, and it is empty when there are no volumes.
        EXPECT_EQ(s.disk_usage_text, c.disk_text);
        EXPECT_EQ(s.startup_count, c.findings.startup_count);
        // Below 101 MiB the text says the system looks clean. From there it gives whole MiB
        // rounded down, so 525,336,575 bytes reads as 500 MB.
        EXPECT_EQ(s.last_cleanup_text, c.cleanup_text);
    }
}

TEST(HealthScore, FreeSpaceHasOneDecimalWithTiesToEven) {
    const struct {
        std::uint64_t free;
        const char* text;
    } cases[] = {
        {53'687'091'200, "50.0 GB free"},        {1'610'612'736, "1.5 GB free"},
        {(1ull << 30) / 4, "0.2 GB free"},      // 0.25 exactly: the even neighbour
        {3 * (1ull << 30) / 4, "0.8 GB free"},  // 0.75 exactly
        {(1ull << 30) / 20 * 19, "0.9 GB free"},
    };
    // 0.25 and 0.75 GiB round to the even tenth. 19/20 of a GiB uses integer division, 53,687,091
    // × 19 bytes, which is just under 0.95 and so reads 0.9.
    for (const auto& c : cases) {
        const SystemSummary s =
            qv::care::summarize_health({true, {volume(1ull << 40, c.free)}, 0, 0});
        EXPECT_EQ(s.disk_usage_text, c.text);
    }
}

TEST(TempMeasure, CountsOnlyFilesDirectlyInsideEachFolder) {
    TempFolder base;
    const stdfs::path temp = base / "t";
    const stdfs::path local_temp = base / "la" / "Temp";
    write_file(temp / "a", 1000);
    write_file(temp / "sub" / "deep", 5000);
    write_file(local_temp / "b", 24);
#ifndef _WIN32
    stdfs::create_directory_symlink(base / "t" / "sub", temp / "link");
#endif
    const FakeEnvironment env({{"TEMP", to_text(temp)}, {"LOCALAPPDATA", to_text(base / "la")}});
    // Only a (1000) and b (24) count, 1024 in all: deep sits in a subfolder, and the link to sub
    // is not followed. With neither variable set, nothing is measured.
    EXPECT_EQ(qv::care::measure_temp_files(env, real_fs()), 1024u);
    EXPECT_EQ(qv::care::measure_temp_files(FakeEnvironment(), real_fs()), 0u);
}

TEST(TempMeasure, ListedLinksFoldersAndFailedEntriesAddNothing) {
    FakeFileSystem fs;
    fs.roots[kWholeT] =
        FakeNode::folder("T", {FakeNode::link("junction", 7777, {FakeNode::file("x", 1)}),
                               FakeNode::folder("sub", {FakeNode::file("y", 100)}),
                               FakeNode::file("z", 3), FakeNode::failed_entry()});
    // Only z counts. The link's listed 7777 bytes and its child, the subfolder's file and the
    // failed entry add nothing, and link_touches shows the link was never opened.
    EXPECT_EQ(qv::care::measure_temp_files(FakeEnvironment(Vars{{"TEMP", kWholeT}}), fs), 3u);
    EXPECT_EQ(fs.link_touches, 0);
}

TEST(TempMeasure, AFolderReachedUnderBothNamesCountsOnce) {
    TempFolder base;
    const stdfs::path local_temp = base / "la" / "Temp";
    sized_file(local_temp / "a", 40 * MiB);
    sized_file(local_temp / "b", 20 * MiB);
    const std::string la = to_text(base / "la");
    std::vector<std::pair<const char*, std::string>> temps = {
        {"the same text", to_text(local_temp)},
        {"another spelling", to_text(base / "la" / "." / "Temp")},
    };
#ifndef _WIN32
    stdfs::create_directory_symlink(local_temp, base / "temp-link");
    temps.push_back({"a link to it", to_text(base / "temp-link")});
#endif
    // TEMP names LOCALAPPDATA's Temp folder by the same text, with a dot step, or through a link.
    // Each time the 60 MiB inside counts once, so sameness is not judged by path text alone.
    for (const auto& [what, temp] : temps) {
        SCOPED_TRACE(what);
        const FakeEnvironment env({{"TEMP", temp}, {"LOCALAPPDATA", la}});
        EXPECT_EQ(qv::care::measure_temp_files(env, real_fs()), 60 * MiB);
    }
    // Two folders of their own both count.
    sized_file(base / "other" / "c", 60 * MiB);
    const FakeEnvironment two({{"TEMP", to_text(base / "other")}, {"LOCALAPPDATA", la}});
    // A separate TEMP folder adds its own 60 MiB, giving 120 MiB.
    EXPECT_EQ(qv::care::measure_temp_files(two, real_fs()), 120 * MiB);
}

TEST(SystemSummaryCommand, ScriptsReachPowerShellByteForByte) {
    FakeLauncher launcher;
    const FakeEnvironment env;
    FakeFileSystem fs;
    const FakeVolumeList volumes;
    CareSystem system{launcher, env, fs, volumes};
    // With nothing configured, the launcher still receives both scripts, in this order, as the
    // exact arguments after the PowerShell switches.
    qv::care::compute_system_summary(system);
    const auto calls = launcher.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0].arguments,
                ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                            "try { (Get-MpComputerStatus -ErrorAction Stop).AntivirusEnabled } "
                            "catch { 'False' }"));
    EXPECT_THAT(calls[1].arguments,
                ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                            "$k = Get-Item -Path "
                            "'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' "
                            "-ErrorAction SilentlyContinue; if ($k) { $k.ValueCount } else { 0 }"));
}

// The stand-in powershell started as a real program, real temp folders of sparse files.
TEST(SystemSummaryCommand, FiguresFromPowerShellTheVolumesAndTheTempFolders) {
    struct Case {
        const char* what;
        std::optional<std::vector<FakeAnswer>> powershell;
        std::uint64_t temp_bytes;
        const char* json;
    };
    // Every case loses 30 points to the fullest volume. Protected, two programs and 501 MiB give
    // 100 − 30 − 15 = 55, and False, +7 and 101 MiB give 75 − 30 − 5 − 5 = 35. A failed probe with
    // the count −1, which is no number and so gives 0 programs, leaves 75 − 30 = 45, as does
    // having no powershell. A leading byte-order mark must not change either answer.
    const std::vector<Case> cases = {
        {"protected, two Run values, 501 MiB of temp files",
         std::vector{says("True\r\n", "Get-MpComputerStatus"), says("2\r\n", "ValueCount")},
         525'336'576,
         R"({"healthScore":55,"defenderStatus":"Protected","diskUsageText":"25.0 GB free","startupCount":2,"lastCleanupText":"501 MB of temp files"})"},
        {"each answer after a byte-order mark, as on a UTF-8 console",
         std::vector{says("\xEF\xBB\xBFTrue\r\n", "Get-MpComputerStatus"), says("\xEF\xBB\xBF"
                                                                                "2\r\n",
                                                                                "ValueCount")},
         525'336'576,
         R"({"healthScore":55,"defenderStatus":"Protected","diskUsageText":"25.0 GB free","startupCount":2,"lastCleanupText":"501 MB of temp files"})"},
        {"seven Run values, 101 MiB",
         std::vector{says("False", "Get-MpComputerStatus"), says("+7", "ValueCount")}, 105'906'176,
         R"({"healthScore":35,"defenderStatus":"Not Protected","diskUsageText":"25.0 GB free","startupCount":7,"lastCleanupText":"101 MB of temp files"})"},
        {"a count that is no number, a run that fails",
         std::vector{says("", "Get-MpComputerStatus", 1), says("-1", "ValueCount")}, 0,
         R"({"healthScore":45,"defenderStatus":"Not Protected","diskUsageText":"25.0 GB free","startupCount":0,"lastCleanupText":"System looks clean"})"},
        {"no powershell", std::nullopt, 100 * MiB,
         R"({"healthScore":45,"defenderStatus":"Not Protected","diskUsageText":"25.0 GB free","startupCount":0,"lastCleanupText":"System looks clean"})"},
    };
    // 98 % used: 30 points off in every case.
    const FakeVolumeList volumes(
        {{"", "C:\\", "NTFS", 1250ull << 30, 25ull << 30}, {"", "D:\\", "NTFS", 1000, 990}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder base;
        // Only big.tmp counts: the 4096-byte file in sub never does, and 100 MiB stays under the
        // 101 MiB threshold.
        sized_file(base / "la" / "Temp" / "big.tmp", c.temp_bytes);
        write_file(base / "la" / "Temp" / "sub" / "uncounted", 4096);
        FakeToolFolder tools;
        if (c.powershell) tools.add("powershell", *c.powershell);
        auto launcher = tools.launcher();
        // TEMP is the Temp folder under LOCALAPPDATA, as Windows sets it up.
        const FakeEnvironment env(
            {{"TEMP", to_text(base / "la" / "Temp")}, {"LOCALAPPDATA", to_text(base / "la")}});
        CareSystem system{launcher, env, real_fs(), volumes};
        // ordered_json keeps the summary's key order, so the dump compares as exact text. Calling
        // value() expects a summary even when powershell is absent.
        EXPECT_EQ(Json(qv::care::compute_system_summary(system).value()).dump(), c.json);
    }
}

}  // namespace
