/*
 * Tests the maintenance run and the temp-folder cleanup behind its second step, using fake
 * launchers, environments, file systems and volume lists, or real folders under a TempFolder. The
 * tests check that run_maintenance_steps passes the exact PowerShell arguments, that step statuses
 * follow what the script printed, and that short and full runs list their steps in order, write
 * their JSON keys in order and time themselves with two clock reads. temp_cleanup_step and
 * disk_usage_step are checked as pure formatters over worked numbers. temp_folders and
 * clean_temp_files are checked on which folders they pick, what they delete and count, how they
 * treat links and swapped subfolders, and how they clean a folder reached under several names only
 * once.
 */
#include "care/maintenance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "care/cleanup.hpp"
#include "care/runner.hpp"
#include "fake_launcher.hpp"
#include "fake_tool_folder.hpp"
#include "folder_fixtures.hpp"
#include "tool_answers.hpp"

namespace {

using Json = nlohmann::ordered_json;
using qv::care::CareSystem;
using qv::care::MaintenanceReport;
using qv::care::MaintenanceStep;
using qv::care::TempCleanup;
using qv::fake_tool::FakeAnswer;
using qv::fake_tool::FakeLauncher;
using qv::fake_tool::FakeToolFolder;
using qv::platform::VolumeInfo;
using qv::testing::FakeEnvironment;
using qv::testing::FakeFileSystem;
using qv::testing::FakeNode;
using qv::testing::FakeVolumeList;
using qv::testing::FaultyFileSystem;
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

// The scripts as Windows PowerShell must receive them.
const std::string kQuickScan =
    "try { Start-MpScan -ScanType QuickScan -AsJob | Out-Null; 'Scan started' } catch { "
    "$_.Exception.Message }";
// When Get-PhysicalDisk fails, the catch prints 'Could not query', and the status test below
// expects that text to come back as a warning.
const std::string kDiskHealth =
    "try { $d = Get-PhysicalDisk -ErrorAction Stop; ($d | ForEach-Object { "
    "\"$($_.FriendlyName): $($_.HealthStatus)\" }) -join ', ' } catch { 'Could not query' }";

// The real platform file system, for tests that build actual folders on disk rather than FakeNode
// trees.
auto& real_fs() {
    return qv::platform::system_file_system();
}

#ifndef _WIN32
// Reports failure as false instead of throwing, so callers can skip the test or assert on it where
// links cannot be made.
bool make_link(const stdfs::path& target, const stdfs::path& link) {
    std::error_code ec;
    stdfs::create_directory_symlink(target, link, ec);
    return !ec;
}
#endif

// Sorted so that ElementsAre comparisons do not depend on directory listing order; an empty folder
// gives an empty vector.
std::vector<std::string> names_in(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One catch-all answer serves every powershell call. A full run starts powershell exactly twice,
// the scan first and disk health second. The temp cleanup and disk usage steps go through the fake
// file system and volume list, so they add no launcher calls.
TEST(MaintenanceRun, ScriptsReachPowerShellByteForByte) {
    FakeLauncher launcher({{"powershell", "", qv::platform::ProcessOutput{"Scan started", "", 0}}});
    const FakeEnvironment env;
    FakeFileSystem fs;
    const FakeVolumeList volumes;
    CareSystem system{launcher, env, fs, volumes};
    qv::care::run_maintenance_steps(true, system);
    const auto calls = launcher.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) EXPECT_EQ(call.program, "powershell");
    EXPECT_THAT(calls[0].arguments,
                ElementsAre("-NoProfile", "-NonInteractive", "-Command", kQuickScan));
    EXPECT_THAT(calls[1].arguments,
                ElementsAre("-NoProfile", "-NonInteractive", "-Command", kDiskHealth));
}

// Steps 1 and 4 through a stand-in powershell started as a real program.
TEST(MaintenanceRun, StepStatusesFollowWhatPowerShellPrinted) {
    // Answers are matched to a call by a needle in its arguments, so each script gets its own
    // output whatever order it runs in.
    struct Case {
        const char* what;
        std::optional<std::vector<FakeAnswer>> powershell;  // none: not installed
        MaintenanceStep scan;
        MaintenanceStep health;
    };
    // In the first case the trailing "\r\n" is trimmed from the detail. In the second, printed
    // text still gives a warning. An empty output with a non-zero exit becomes "powershell exited
    // with code N", and a missing program becomes the runner's launch failure text.
    const std::vector<Case> cases = {
        {"both scripts succeed",
         std::vector{says("Scan started", "Start-MpScan"),
                     says("Samsung SSD 980: Healthy, WDC WD10: Warning\r\n", "Get-PhysicalDisk")},
         {"Windows Defender Quick Scan", "ok", "Scan started"},
         {"Disk Health Check", "ok", "Samsung SSD 980: Healthy, WDC WD10: Warning"}},
        {"Start-MpScan raised an error and the disks cannot be listed",
         std::vector{says("Operation failed with the following error: 0x800106ba", "Start-MpScan"),
                     says("Could not query", "Get-PhysicalDisk")},
         {"Windows Defender Quick Scan", "warning",
          "Operation failed with the following error: 0x800106ba"},
         {"Disk Health Check", "warning", "Could not query"}},
        {"runs that fail without output",
         std::vector{says("", "Start-MpScan", 1), says("", "Get-PhysicalDisk", 3)},
         {"Windows Defender Quick Scan", "warning", "powershell exited with code 1"},
         {"Disk Health Check", "warning", "powershell exited with code 3"}},
        {"no powershell at all",
         std::nullopt,
         {"Windows Defender Quick Scan", "warning", "Failed to run powershell: program not found"},
         {"Disk Health Check", "warning", "Failed to run powershell: program not found"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeToolFolder tools;
        // Leaving powershell out of the tool folder makes the launch itself fail, which gives the
        // fourth case.
        if (c.powershell) tools.add("powershell", *c.powershell);
        auto launcher = tools.launcher();
        const FakeEnvironment env;
        FakeFileSystem fs;
        const FakeVolumeList volumes;
        CareSystem system{launcher, env, fs, volumes};
        const MaintenanceReport report = qv::care::run_maintenance_steps(true, system);
        // A full run has four steps; the scan is always index 0 and disk health index 3, with temp
        // cleanup and disk usage between them.
        ASSERT_EQ(report.steps.size(), 4u);
        EXPECT_EQ(Json(report.steps[0]), Json(c.scan));
        EXPECT_EQ(Json(report.steps[3]), Json(c.health));
    }
}

// The single volume has 500 of 1000 free, so it is 50% used and the disk usage step reports ok.
// The empty fake file system gives "Freed 0 MB".
TEST(MaintenanceRun, FullAddsTheDiskHealthStepAndTheReportKeepsItsKeyOrder) {
    FakeLauncher launcher(
        {{"powershell", "Start-MpScan", qv::platform::ProcessOutput{"Scan started", "", 0}},
         {"powershell", "Get-PhysicalDisk", qv::platform::ProcessOutput{"D0: Healthy", "", 0}}});
    const FakeEnvironment env;
    FakeFileSystem fs;
    const FakeVolumeList volumes({{"", "C:\\", "NTFS", 1000, 500}});
    CareSystem system{launcher, env, fs, volumes};

    // A short run (false) has three steps and starts powershell once, only for the scan.
    const MaintenanceReport short_run = qv::care::run_maintenance_steps(false, system);
    std::vector<std::string> names;
    for (const auto& s : short_run.steps) names.push_back(s.name);
    EXPECT_THAT(
        names, ElementsAre("Windows Defender Quick Scan", "Temp File Cleanup", "Disk Usage Check"));
    EXPECT_EQ(launcher.calls().size(), 1u);

    // The same system is reused, so the launcher's call count keeps growing; only the report
    // contents are checked after this.
    const MaintenanceReport full_run = qv::care::run_maintenance_steps(true, system);
    ASSERT_EQ(full_run.steps.size(), 4u);
    // ordered_json keeps insertion order, so the key order checked below is the order the
    // serializer writes.
    const Json written = full_run;
    EXPECT_EQ(written["steps"][1].dump(),
              R"({"name":"Temp File Cleanup","status":"ok","detail":"Freed 0 MB"})");
    EXPECT_EQ(
        written["steps"][2].dump(),
        R"({"name":"Disk Usage Check","status":"ok","detail":"All drives have adequate free space."})");
    EXPECT_EQ(written["steps"][3].dump(),
              R"({"name":"Disk Health Check","status":"ok","detail":"D0: Healthy"})");
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("steps", "totalFreedBytes", "durationMs"));
}

// The injected clock returns start on its first read and start + elapsed on every later read.
// duration_ms is that difference cut to whole milliseconds: 2,999,600 µs is 2999.6 ms and gives
// 2999, and 999,999 ns gives 0.
TEST(MaintenanceRun, DurationIsTheClockDifferenceInWholeMilliseconds) {
    using namespace std::chrono;
    const struct {
        steady_clock::duration elapsed;
        std::uint64_t ms;
    } cases[] = {
        {microseconds(2'999'600), 2999},
        {nanoseconds(999'999), 0},
        {milliseconds(1), 1},
        {seconds(0), 0},
    };
    for (const auto& c : cases) {
        FakeLauncher launcher;
        const FakeEnvironment env;
        FakeFileSystem fs;
        const FakeVolumeList volumes;
        // A non-zero start shows that only the difference between the two reads counts, not the
        // clock's absolute value.
        const steady_clock::time_point start{hours(5)};
        int reads = 0;
        CareSystem system{launcher, env, fs, volumes,
                          [&] { return reads++ == 0 ? start : start + c.elapsed; }};
        EXPECT_EQ(qv::care::run_maintenance_steps(true, system).duration_ms, c.ms);
        // The run must read the clock exactly twice, once at the start and once at the end.
        EXPECT_EQ(reads, 2);
    }
}

// Freed bytes are divided by 1,048,576 and cut: 1,048,575 gives 0 MB, 5,767,168 (5.5 MiB) gives 5
// MB, and 2^40 gives 1,048,576 MB. A non-zero locked count is added in parentheses, and an
// unreadable path turns the status to warning and adds "; Cannot read: path".
TEST(MaintenanceRun, FreedDetailCountsWholeMebibytesAndTheLockedFiles) {
    const struct {
        TempCleanup cleanup;
        const char* status;
        const char* detail;
    } cases[] = {
        {{0, 0, std::nullopt}, "ok", "Freed 0 MB"},
        {{1'048'575, 0, std::nullopt}, "ok", "Freed 0 MB"},
        {{1'048'576, 0, std::nullopt}, "ok", "Freed 1 MB"},
        {{5'767'168, 1, std::nullopt}, "ok", "Freed 5 MB (1 files locked)"},
        {{1ull << 40, 2, std::nullopt}, "ok", "Freed 1048576 MB (2 files locked)"},
        // A folder the walk could not open for want of descriptors was not cleaned.
        {{5'767'168, 1, "/tmp/a/b"},
         "warning",
         "Freed 5 MB (1 files locked); Cannot read: /tmp/a/b"},
    };
    for (const auto& c : cases) {
        const MaintenanceStep s = qv::care::temp_cleanup_step(c.cleanup);
        EXPECT_EQ(s.name, "Temp File Cleanup");
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.detail, c.detail);
    }
}

// Used is total minus free, and a volume is listed only when used/total is above 90%. With 97 free
// of 1000, 903 used is 90.3%, which prints as 90. With 45 free, 955 is 95.5% and prints 96. With
// 35 free, 965 is 96.5%, and the half goes down to the even 96. With 68 free it is 93.2% → 93, and
// with 22 free it is 97.8% → 98. The label is the mount point with every backslash removed.
TEST(MaintenanceRun, LowSpaceListsVolumesMoreThanNinetyPercentUsed) {
    const struct {
        const char* what;
        std::vector<VolumeInfo> volumes;
        const char* status;
        const char* detail;
    } cases[] = {
        {"no volume", {}, "ok", "All drives have adequate free space."},
        {"exactly 90.0 % is not listed",
         {{"", "C:\\", "NTFS", 1000, 100}},
         "ok",
         "All drives have adequate free space."},
        {"90.3 % shows as 90", {{"", "C:\\", "NTFS", 1000, 97}}, "warning", "Low space: C: at 90%"},
        {"an exact half goes to the even neighbour",
         {{"", "C:\\", "NTFS", 1000, 45}, {"", "E:\\", "NTFS", 1000, 35}},
         "warning",
         "Low space: C: at 96%, E: at 96%"},
        {"list order, rounded",
         {{"", "C:\\", "NTFS", 1000, 68}, {"", "D:\\", "NTFS", 1000, 22}},
         "warning",
         "Low space: C: at 93%, D: at 98%"},
        {"a folder mount loses every backslash",
         {{"", "D:\\Mounts\\Data\\", "NTFS", 1000, 10}},
         "warning",
         "Low space: D:MountsData at 99%"},
        {"total 0 is ignored, even alone",
         {{"", "X:\\", "NTFS", 0, 0}},
         "ok",
         "All drives have adequate free space."},
        {"free beyond the total is nothing used",
         {{"", "C:\\", "NTFS", 1000, 5000}},
         "ok",
         "All drives have adequate free space."},
        {"a full volume", {{"", "/", "ext4", 4096, 0}}, "warning", "Low space: / at 100%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MaintenanceStep s = qv::care::disk_usage_step(c.volumes);
        EXPECT_EQ(s.name, "Disk Usage Check");
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.detail, c.detail);
    }
}

// temp_folders returns TEMP, then LOCALAPPDATA\Temp, each only if it names an existing folder. A
// repeat is kept, so la_temp appears twice. TEMP naming a file, a missing folder or an empty value
// drops that entry. LOCALAPPDATA=t gives nothing, because t holds no Temp.
TEST(TempFolders, TempThenLocalTempWhenEachNamesAFolder) {
    TempFolder base;
    stdfs::create_directories(base / "t");
    stdfs::create_directories(base / "la" / "Temp");
    write_file(base / "file", 1);
    const std::string t = to_text(base / "t");
    const std::string la = to_text(base / "la");
    const std::string la_temp = to_text(base / "la" / "Temp");
    const struct {
        std::map<std::string, std::string> env;
        std::vector<std::string> folders;
    } cases[] = {
        {{}, {}},
        {{{"TEMP", t}, {"LOCALAPPDATA", la}}, {t, la_temp}},
        {{{"TEMP", la_temp}, {"LOCALAPPDATA", la}}, {la_temp, la_temp}},
        {{{"TEMP", to_text(base / "missing")}, {"LOCALAPPDATA", t}}, {}},
        {{{"TEMP", to_text(base / "file")}, {"LOCALAPPDATA", la}}, {la_temp}},
        {{{"TEMP", ""}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::care::temp_folders(FakeEnvironment(c.env), real_fs()), c.folders);
    }
}

// Top-level files are counted: 1000 + 48 + 1,048,576. Subfolders, including the empty one, are
// removed whole, but their contents add nothing to freed_bytes, and the temp folder itself stays.
TEST(TempCleanup, DeletesTopFilesAndWholeSubfoldersCountingOnlyTheTopFiles) {
    TempFolder base;
    const stdfs::path temp = base / "t";
    const stdfs::path local_temp = base / "la" / "Temp";
    write_file(temp / "a.tmp", 1000);
    write_file(temp / "b.tmp", 48);
    write_file(temp / "big" / "inner.bin", 500 * 1024);
    write_file(temp / "big" / "deeper" / "more.bin", 700);
    stdfs::create_directories(temp / "empty");
    write_file(local_temp / "c.tmp", 1'048'576);
    const FakeEnvironment env({{"TEMP", to_text(temp)}, {"LOCALAPPDATA", to_text(base / "la")}});

    const TempCleanup cleaned = qv::care::clean_temp_files(env, real_fs());
    EXPECT_EQ(cleaned.freed_bytes, 1000u + 48u + 1'048'576u);
    EXPECT_EQ(cleaned.locked_files, 0u);
    EXPECT_TRUE(names_in(temp).empty());
    EXPECT_TRUE(names_in(local_temp).empty());
    EXPECT_TRUE(stdfs::is_directory(temp));
}

#ifndef _WIN32
// Wine shows a unix link as a reparse point without a tag; the listed case below covers Windows.
TEST(TempCleanup, LinksStayAtTheTopAndGoAsLinksBelowItTheirTargetsUntouched) {
    // With no top-level regular file, nothing is freed. The top-level link survives, the link
    // inside sub goes together with sub, and keep.txt keeps its 4096 bytes.
    TempFolder base;
    const stdfs::path temp = base / "t";
    const stdfs::path outside = base / "outside";
    write_file(outside / "keep.txt", 4096);
    write_file(temp / "sub" / "x.tmp", 10);
    if (!make_link(outside, temp / "junction") ||
        !make_link(outside, temp / "sub" / "inner-link")) {
        GTEST_SKIP() << "folder links cannot be made here";
    }
    const TempCleanup cleaned =
        qv::care::clean_temp_files(FakeEnvironment(Vars{{"TEMP", to_text(temp)}}), real_fs());
    EXPECT_EQ(cleaned.freed_bytes, 0u);
    EXPECT_EQ(cleaned.locked_files, 0u);
    EXPECT_THAT(names_in(temp), ElementsAre("junction"));
    EXPECT_THAT(names_in(outside), ElementsAre("keep.txt"));
    EXPECT_EQ(stdfs::file_size(outside / "keep.txt"), 4096u);
}
#endif

// Junctions and symbolic links as Windows lists them, which a real folder cannot show under
// Wine: the top one is never touched, the one inside a subfolder is removed as a link.
TEST(TempCleanup, ListedLinksFollowTheSameRule) {
    // The tree holds a top link, a subfolder with an inner link and a file, a 30-byte top file and
    // an entry whose listing fails. The failed entry does not stop the run and adds nothing, so
    // the freed total is only top.tmp's 30 bytes.
    FakeFileSystem fs;
    fs.roots[kWholeT] = FakeNode::folder(
        "T", {FakeNode::link("junction", 0, {FakeNode::file("target.bin", 99)}),
              FakeNode::folder("sub", {FakeNode::link("inner", 0, {FakeNode::file("t2", 5)}),
                                       FakeNode::file("f", 7)}),
              FakeNode::file("top.tmp", 30), FakeNode::failed_entry()});
    const TempCleanup cleaned =
        qv::care::clean_temp_files(FakeEnvironment(Vars{{"TEMP", kWholeT}}), fs);
    EXPECT_EQ(cleaned.freed_bytes, 30u);
    EXPECT_EQ(cleaned.locked_files, 0u);
    // link_touches stays 0, so no link's target was opened or changed through the link.
    EXPECT_EQ(fs.link_touches, 0);
    const auto& top = fs.roots[kWholeT].children;
    // top[0] is the junction and top[1] is sub: the top link and its target stay, while sub and
    // its inner link are removed but the inner link's target is not.
    EXPECT_FALSE(top[0].removed);
    EXPECT_FALSE(top[0].children[0].removed);
    EXPECT_TRUE(top[1].children[0].removed);
    EXPECT_FALSE(top[1].children[0].children[0].removed);
    EXPECT_TRUE(top[1].removed);
}

TEST(TempCleanup, AFolderReachedUnderBothNamesIsCleanedOnceAndCountsItsLockedFileOnce) {
    TempFolder base;
    const stdfs::path local_temp = base / "la" / "Temp";
    std::vector<std::pair<const char*, stdfs::path>> temps = {
        {"the same text", local_temp},
        {"another spelling", base / "la" / "." / "Temp"},
    };
#ifndef _WIN32
    stdfs::create_directories(local_temp);
    ASSERT_TRUE(make_link(local_temp, base / "temp-link"));
    temps.push_back({"a link to it", base / "temp-link"});
    const qv::testing::BindMount bound(local_temp, base / "bound");
    if (bound.ok()) temps.push_back({"a bind mount of it", base / "bound"});
#endif
    for (const auto& [what, temp] : temps) {
        SCOPED_TRACE(what);
        // The files are written again on each pass because the previous pass deleted gone.tmp.
        write_file(local_temp / "gone.tmp", 2'000'000);
        write_file(local_temp / "in-use.tmp", 300);
        FaultyFileSystem fs;
        fs.undeletable = {"in-use.tmp"};
        const FakeEnvironment env(
            {{"TEMP", to_text(temp)}, {"LOCALAPPDATA", to_text(base / "la")}});
        const TempCleanup cleaned = qv::care::clean_temp_files(env, fs);
        EXPECT_EQ(cleaned.freed_bytes, 2'000'000u);
        EXPECT_EQ(cleaned.locked_files, 1u);
        EXPECT_EQ(qv::care::temp_cleanup_step(cleaned).detail, "Freed 1 MB (1 files locked)");
        EXPECT_THAT(names_in(local_temp), ElementsAre("in-use.tmp"));
    }
    // Two folders of their own are both cleaned, and a locked file in each counts in each.
    write_file(base / "other" / "in-use.tmp", 10);
    write_file(local_temp / "gone.tmp", 20);
    FaultyFileSystem fs;
    fs.undeletable = {"in-use.tmp"};
    const FakeEnvironment two(
        {{"TEMP", to_text(base / "other")}, {"LOCALAPPDATA", to_text(base / "la")}});
    const TempCleanup cleaned = qv::care::clean_temp_files(two, fs);
    EXPECT_EQ(cleaned.freed_bytes, 20u);
    EXPECT_EQ(cleaned.locked_files, 2u);
}

// On a Remote Desktop host TEMP is a subfolder of LOCALAPPDATA\Temp, one per session: both
// clean-ups empty it but leave it in place, so the session's programs can still write there.
TEST(TempCleanup, TheProgramsOwnTempFolderBelowACleanedFolderIsEmptiedButKept) {
    using Deletion = void (*)(const FakeEnvironment& env);
    // Both ways of cleaning LOCALAPPDATA\Temp must obey the same rule, so each case runs through
    // each of them.
    const std::pair<const char*, Deletion> deletions[] = {
        {"clean_items local_temp",
         [](const FakeEnvironment& env) {
             qv::care::clean_categories({"local_temp"}, env, real_fs());
         }},
        {"the maintenance run",
         [](const FakeEnvironment& env) { qv::care::clean_temp_files(env, real_fs()); }},
    };
    TempFolder base;
    const stdfs::path local_temp = base / "la" / "Temp";
    struct Case {
        const char* what;
        Vars vars;  // besides LOCALAPPDATA
        std::vector<std::string> kept;
    };
    // kept lists the names under LOCALAPPDATA\Temp that must remain after the run. Every other
    // subfolder and top.tmp must go, and a TEMP naming no folder keeps nothing.
    std::vector<Case> cases = {
        {"TEMP", {{"TEMP", to_text(local_temp / "2")}}, {"2"}},
        {"TMP", {{"TMP", to_text(local_temp / "2")}}, {"2"}},
        {"TEMP and TMP apart",
         {{"TEMP", to_text(local_temp / "2")}, {"TMP", to_text(local_temp / "3")}},
         {"2", "3"}},
        {"TEMP spelled another way", {{"TEMP", to_text(local_temp / "." / "2")}}, {"2"}},
        {"TEMP naming no folder", {{"TEMP", to_text(local_temp / "gone")}}, {}},
    };
#ifndef _WIN32
    stdfs::create_directories(local_temp / "2");
    ASSERT_TRUE(make_link(local_temp / "2", base / "temp-link"));
    cases.push_back({"TEMP through a link", {{"TEMP", to_text(base / "temp-link")}}, {"2"}});
#endif
    for (const auto& [deletion, run] : deletions) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(deletion) + ", " + c.what);
            // The folders are filled again for every case because the previous run deleted or
            // emptied them.
            for (const char* name : {"2", "3", "other"}) {
                write_file(local_temp / name / "a.tmp", 10);
                write_file(local_temp / name / "nested" / "b.tmp", 20);
            }
            write_file(local_temp / "top.tmp", 30);
            Vars vars = c.vars;
            vars["LOCALAPPDATA"] = to_text(base / "la");
            run(FakeEnvironment(vars));
            // names_in sorts, so kept must be listed in sorted order, as in "2", "3".
            EXPECT_EQ(names_in(local_temp), c.kept);
            // A kept folder must be emptied fully, including its nested subfolder.
            for (const auto& kept : c.kept) EXPECT_TRUE(names_in(local_temp / kept).empty());
        }
    }
}

// locked-dir cannot be listed, so it stays and its 5000 bytes are not counted. stuck stays because
// y cannot be deleted, yet y is not counted as locked, so locked_files counts only top-level
// files. Only z.tmp's 70 bytes are freed.
TEST(TempCleanup, UnremovableSubfoldersAndUnlistableFoldersCountNothing) {
    TempFolder base;
    const stdfs::path temp = base / "t";
    write_file(temp / "locked-dir" / "x", 5000);
    write_file(temp / "stuck" / "y", 6000);
    write_file(temp / "z.tmp", 70);
    FaultyFileSystem fs;
    fs.unlistable = {"locked-dir"};
    fs.undeletable = {"y"};
    const FakeEnvironment env({{"TEMP", to_text(temp)}});
    const TempCleanup cleaned = qv::care::clean_temp_files(env, fs);
    EXPECT_EQ(cleaned.freed_bytes, 70u);
    EXPECT_EQ(cleaned.locked_files, 0u);
    EXPECT_THAT(names_in(temp), ElementsAre("locked-dir", "stuck"));

    // The fake fails the open of "T" with error 13; the run still returns zero freed and zero
    // locked instead of failing.
    FakeFileSystem unlistable;
    unlistable.open_errors["T"] = {13, "Permission denied (os error 13)"};
    const TempCleanup none =
        qv::care::clean_temp_files(FakeEnvironment(Vars{{"TEMP", "T"}}), unlistable);
    EXPECT_EQ(none.freed_bytes, 0u);
    EXPECT_EQ(none.locked_files, 0u);
}

#ifndef _WIN32
// A subfolder's name is swapped for a link to an outside folder just before it is entered.
TEST(TempCleanup, ASubfolderSwappedForALinkDuringTheRunIsNeverEntered) {
    TempFolder base;
    const stdfs::path temp = base / "t";
    const stdfs::path outside = base / "outside";
    for (int i = 0; i < 5; ++i) write_file(outside / ("canary" + std::to_string(i)), 16);
    write_file(temp / "sub" / "f", 8);
    write_file(temp / "top.tmp", 8);
    FaultyFileSystem fs;
    bool swapped = false;
    // The hook runs when the cleanup is about to open an entry by name. On the first "sub" it
    // moves the real folder away and puts a link to the canaries in its place, and swapped keeps
    // it from firing again.
    fs.before_open = [&](const std::string& name) {
        if (name != "sub" || swapped) return;
        stdfs::rename(temp / "sub", base / "moved-away");
        stdfs::create_directory_symlink(outside, temp / "sub");
        swapped = true;
    };
    const TempCleanup cleaned =
        qv::care::clean_temp_files(FakeEnvironment(Vars{{"TEMP", to_text(temp)}}), fs);
    // Asserted first, so the checks below prove something only if the swap really happened.
    ASSERT_TRUE(swapped);
    // Only top.tmp's 8 bytes are freed. All five canaries stay, and the link itself is left in
    // place, neither followed nor removed.
    EXPECT_EQ(cleaned.freed_bytes, 8u);
    EXPECT_EQ(names_in(outside).size(), 5u);
    EXPECT_TRUE(stdfs::is_symlink(temp / "sub"));
}
#endif

// The two sizes sit on either side of the 1 MiB boundary. The subfolder's 4096 bytes are deleted
// but not counted, so total_freed_bytes equals the top file's size.
TEST(MaintenanceRun, TempStepReportsWhatTheRealFoldersFreed) {
    const struct {
        std::uint64_t bytes;
        const char* detail;
    } cases[] = {{1'048'575, "Freed 0 MB"}, {1'048'576, "Freed 1 MB"}};
    for (const auto& c : cases) {
        TempFolder base;
        write_file(base / "t" / "one.tmp", c.bytes);
        write_file(base / "t" / "sub" / "not-counted", 4096);
        FakeLauncher launcher;
        const FakeEnvironment env({{"TEMP", to_text(base / "t")}});
        const FakeVolumeList volumes;
        CareSystem system{launcher, env, real_fs(), volumes};
        const MaintenanceReport report = qv::care::run_maintenance_steps(false, system);
        EXPECT_EQ(report.total_freed_bytes, c.bytes);
        EXPECT_EQ(report.steps[1].detail, c.detail);
        EXPECT_TRUE(names_in(base / "t").empty());
    }
}

}  // namespace
