/*
 * Tests the storage care functions of the page: each PowerShell script goes through a fake tool
 * folder whose "powershell" returns a canned answer, and the matching parser turns that output
 * into records that are compared as compact ordered JSON text. The disk usage warnings are checked
 * on fake volume lists for the severity edges, the list order and the key order, and then checked
 * against the disk overview, including on the machine's own volume list. With no powershell in the
 * folder, run_powershell must return the same error that run_hidden_command gives for the same
 * program.
 */
#include "care/storage.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "care/disk.hpp"
#include "care/runner.hpp"
#include "fake_tool_folder.hpp"
#include "folder_fixtures.hpp"

namespace {

using Json = nlohmann::ordered_json;
using qv::fake_tool::FakeAnswer;
using qv::fake_tool::FakeToolFolder;
using qv::platform::VolumeInfo;
using qv::testing::FakeVolumeList;

// A command's answer as the page receives it: the JSON list, or "error: " and the text.
template <typename Parse>
std::string answer_through_powershell(FakeToolFolder& tools, const FakeAnswer& answer,
                                      std::string_view script, Parse parse) {
    // The answer is added before the launcher is taken, and expect_answers reuses one folder for
    // every case, so each case depends on its own add being the one this run sees.
    tools.add("powershell", answer);
    auto launcher = tools.launcher();
    const auto output = qv::care::run_powershell(launcher, script);
    // A failing run returns before the parser is called. For example, exit code 1 with standard
    // error "Get-PhysicalDisk: denied\n" comes back as "error: Get-PhysicalDisk: denied", with the
    // trailing newline gone.
    if (!output) return "error: " + output.error();
    const auto records = parse(*output);
    if (!records) return "error: " + records.error();
    // The dump is compact and keeps the key order the records are written in, so each expected
    // string must match byte for byte.
    return Json(*records).dump();
}

// One row of a table test: the label is printed on failure, the answer is what the fake powershell
// returns, and expected is the text from answer_through_powershell.
struct OutputCase {
    const char* label;
    FakeAnswer answer;
    std::string expected;
};

template <typename Parse>
void expect_answers(const std::vector<OutputCase>& cases, std::string_view script, Parse parse) {
    FakeToolFolder tools;
    for (const auto& c : cases) {
        EXPECT_EQ(answer_through_powershell(tools, c.answer, script, parse), c.expected) << c.label;
    }
}

// Pins both scripts exactly: their byte counts, their leading and trailing whitespace, no carriage
// returns or tabs, and that run_powershell passes the script unchanged as its final argument.
TEST(StorageScripts, ReachPowerShellByteForByteAsTheLastArgument) {
    struct ScriptCase {
        std::string_view script;
        std::size_t bytes;
        std::string_view inside;
    } cases[] = {
        {qv::care::disk_health_script, 829,
         "$disks = Get-PhysicalDisk -ErrorAction Stop | Select-Object FriendlyName, Model, "
         "MediaType, HealthStatus, Size, BusType\n"},
        {qv::care::fragmentation_script, 1174, "if ($txt -match '(\\d+)%') {\n"},
    };
    FakeToolFolder tools;
    // With echo_arguments the fake prints the arguments it received, and decode_echoed_arguments
    // reads them back from the output.
    tools.add("powershell", FakeAnswer{.echo_arguments = true});
    auto launcher = tools.launcher();
    for (const auto& c : cases) {
        // The byte count changes with any edit to a script, so changing a script means updating
        // the count here.
        EXPECT_EQ(c.script.size(), c.bytes);
        EXPECT_TRUE(c.script.starts_with("\n        try {\n"));
        EXPECT_TRUE(c.script.ends_with("\n        }\n    "));
        EXPECT_EQ(c.script.find('\r'), std::string_view::npos);
        EXPECT_EQ(c.script.find('\t'), std::string_view::npos);
        EXPECT_NE(c.script.find(c.inside), std::string_view::npos) << c.inside;

        const auto output = qv::care::run_powershell(launcher, c.script);
        ASSERT_TRUE(output) << output.error();
        const auto arguments = qv::fake_tool::decode_echoed_arguments(*output);
        ASSERT_FALSE(arguments.empty());
        EXPECT_EQ(arguments.back(), c.script);
    }
    // The fragmentation script reports that a volume needs optimizing only when the share is known
    // and strictly above 10.
    EXPECT_NE(qv::care::fragmentation_script.find("($fragPct -ne $null -and $fragPct -gt 10)"),
              std::string_view::npos);
}

// Missing or wrongly typed fields fall back to defaults: "Unknown" for the name, model, health and
// bus, "Unspecified" for the media type, and 0 for the size.
TEST(DiskHealth, MapsEachDiskWithItsDefaults) {
    const std::string healthy =
        R"({"friendlyName":"Samsung SSD 970","model":"MZ-V7E500","mediaType":"SSD",)"
        R"("healthStatus":"Healthy","sizeBytes":500107862016,"busType":"NVMe"})";
    const std::string defaults =
        R"({"friendlyName":"Unknown","model":"Unknown","mediaType":"Unspecified",)"
        R"("healthStatus":"Unknown","sizeBytes":0,"busType":"Unknown"})";
    // Builds a default record in which only sizeBytes is replaced, so the size cases differ in
    // that field alone.
    const auto with_size = [](const char* size) {
        return std::string(R"({"friendlyName":"Unknown","model":"Unknown",)") +
               R"("mediaType":"Unspecified","healthStatus":"Unknown","sizeBytes":)" + size +
               R"(,"busType":"Unknown"})";
    };
    // A bare object counts as a one-item list, and each item that is not an object still yields
    // one default record. Only whole numbers from 0 to 18446744073709551615 are kept as the size;
    // 2^64, -1, 1.5, 1e3, "100" and null all give 0. Any top-level value that is neither a list
    // nor an object gives an empty list.
    const std::vector<OutputCase> cases = {
        {"full disk",
         {R"([{"FriendlyName":"Samsung SSD 970","Model":"MZ-V7E500","MediaType":"SSD",)"
          R"("HealthStatus":"Healthy","SizeBytes":500107862016,"BusType":"NVMe"}])"},
         std::string("[") + healthy + "]"},
        {"one disk as a bare object, keys in any order",
         {R"({"BusType":"NVMe","SizeBytes":500107862016,"HealthStatus":"Healthy",)"
          R"("MediaType":"SSD","Model":"MZ-V7E500","FriendlyName":"Samsung SSD 970"})"},
         std::string("[") + healthy + "]"},
        {"empty object", {"[{}]"}, std::string("[") + defaults + "]"},
        {"items that are not objects",
         {R"([1, "disk", null])"},
         std::string("[") + defaults + "," + defaults + "," + defaults + "]"},
        {"values of other types",
         {R"([{"FriendlyName":7,"Model":null,"MediaType":true,"HealthStatus":["Healthy"],)"
          R"("BusType":{"x":1}}])"},
         std::string("[") + defaults + "]"},
        {"empty texts stay empty",
         {R"([{"FriendlyName":"","Model":"","MediaType":"","HealthStatus":"","BusType":""}])"},
         R"([{"friendlyName":"","model":"","mediaType":"","healthStatus":"","sizeBytes":0,)"
         R"("busType":""}])"},
        {"absent media type and status",
         {R"({"FriendlyName":"HDD","Model":"WD","BusType":"SATA","SizeBytes":1})"},
         R"([{"friendlyName":"HDD","model":"WD","mediaType":"Unspecified",)"
         R"("healthStatus":"Unknown","sizeBytes":1,"busType":"SATA"}])"},
        {"size zero", {R"({"SizeBytes":0})"}, std::string("[") + with_size("0") + "]"},
        {"largest size",
         {R"({"SizeBytes":18446744073709551615})"},
         std::string("[") + with_size("18446744073709551615") + "]"},
        {"size beyond 64 bits",
         {R"({"SizeBytes":18446744073709551616})"},
         std::string("[") + with_size("0") + "]"},
        {"negative size", {R"({"SizeBytes":-1})"}, std::string("[") + with_size("0") + "]"},
        {"fractional size", {R"({"SizeBytes":1.5})"}, std::string("[") + with_size("0") + "]"},
        {"size with exponent", {R"({"SizeBytes":1e3})"}, std::string("[") + with_size("0") + "]"},
        {"size as text", {R"({"SizeBytes":"100"})"}, std::string("[") + with_size("0") + "]"},
        {"size null", {R"({"SizeBytes":null})"}, std::string("[") + with_size("0") + "]"},
        {"no disks", {"[]"}, "[]"},
        {"null", {"null"}, "[]"},
        {"a number", {"42\r\n"}, "[]"},
        {"runner error passed on",
         {"", "Get-PhysicalDisk: denied\n", 1},
         "error: Get-PhysicalDisk: denied"},
    };
    expect_answers(cases, qv::care::disk_health_script, qv::care::disk_health_from_output);
}

// Text that is not exactly one JSON value, such as a warning line, a cut-off array or two arrays,
// gives the fixed prefix followed by a non-empty reason from the JSON reader.
TEST(DiskHealth, OutputThatIsNotOneJsonValueNamesTheReadersReason) {
    FakeToolFolder tools;
    for (const char* output : {"WARNING: no storage module", "[{\"Model\":", "[] []"}) {
        const auto answer = answer_through_powershell(tools, {output}, qv::care::disk_health_script,
                                                      qv::care::disk_health_from_output);
        const std::string prefix = "error: Failed to parse disk health: ";
        ASSERT_TRUE(answer.starts_with(prefix)) << answer;
        EXPECT_GT(answer.size(), prefix.size()) << output;
    }
}

// fragmentPercent is written as a double, so 12 becomes 12.0. It is null when the field is absent
// or not a number. The defaults are "?:" for the drive letter and "Unknown" for the media type,
// and needsOptimization is true only for a JSON true, not for "True" or 1.
TEST(DiskFragmentation, MapsEachVolumeWithItsDefaults) {
    const auto volume = [](const char* letter, const char* percent, const char* media,
                           const char* needs) {
        return std::string(R"({"driveLetter":")") + letter + R"(","fragmentPercent":)" + percent +
               R"(,"mediaType":")" + media + R"(","needsOptimization":)" + needs + "}";
    };
    const std::vector<OutputCase> cases = {
        {"two volumes in order",
         {R"([{"DriveLetter":"C:","FragmentPercent":12,"MediaType":"Fixed",)"
          R"("NeedsOptimization":true},{"DriveLetter":"D:","FragmentPercent":null,)"
          R"("MediaType":"Fixed","NeedsOptimization":false}])"},
         std::string("[") + volume("C:", "12.0", "Fixed", "true") + "," +
             volume("D:", "null", "Fixed", "false") + "]"},
        {"one volume as a bare object",
         {R"({"NeedsOptimization":false,"MediaType":"Fixed","FragmentPercent":3.25,)"
          R"("DriveLetter":"E:"})"},
         std::string("[") + volume("E:", "3.25", "Fixed", "false") + "]"},
        {"empty object",
         {"[{}]"},
         std::string("[") + volume("?:", "null", "Unknown", "false") + "]"},
        {"negative percentage",
         {R"({"FragmentPercent":-4})"},
         std::string("[") + volume("?:", "-4.0", "Unknown", "false") + "]"},
        {"percentage as text",
         {R"({"FragmentPercent":"12"})"},
         std::string("[") + volume("?:", "null", "Unknown", "false") + "]"},
        {"needs optimization as text or number",
         {R"([{"NeedsOptimization":"True"},{"NeedsOptimization":1}])"},
         std::string("[") + volume("?:", "null", "Unknown", "false") + "," +
             volume("?:", "null", "Unknown", "false") + "]"},
        {"the script's verdict is kept, not recomputed",
         {R"([{"DriveLetter":"C:","FragmentPercent":3,"NeedsOptimization":true},)"
          R"({"DriveLetter":"D:","FragmentPercent":40,"NeedsOptimization":false}])"},
         std::string("[") + volume("C:", "3.0", "Unknown", "true") + "," +
             volume("D:", "40.0", "Unknown", "false") + "]"},
        {"letter and media of other types",
         {R"({"DriveLetter":67,"MediaType":null})"},
         std::string("[") + volume("?:", "null", "Unknown", "false") + "]"},
        {"no volumes", {"[]"}, "[]"},
        {"a text", {"\"C:\""}, "[]"},
        {"runner error passed on", {"", "Get-Volume failed\n", 2}, "error: Get-Volume failed"},
    };
    expect_answers(cases, qv::care::fragmentation_script, qv::care::fragmentation_from_output);
}

// Unlike the disk health parser, every unreadable output here, whether empty, blank, plain text or
// an unclosed array, gives one fixed message without the reader's reason.
TEST(DiskFragmentation, OutputThatIsNotOneJsonValueIsOneFixedError) {
    const FakeAnswer answers[] = {{""}, {" \r\n"}, {"", "", 0}, {"Optimize-Volume: 5%"}, {"[{}"}};
    FakeToolFolder tools;
    for (const auto& answer : answers) {
        EXPECT_EQ(answer_through_powershell(tools, answer, qv::care::fragmentation_script,
                                            qv::care::fragmentation_from_output),
                  "error: Failed to parse fragmentation data")
            << answer.standard_output;
    }
}

// The folder is empty, so launching powershell fails before any script can run.
TEST(DiskHealthAndFragmentation, WithoutPowerShellGiveTheRunnersError) {
    FakeToolFolder tools;  // nothing placed in it
    auto launcher = tools.launcher();
    const auto direct =
        qv::care::run_hidden_command(launcher, qv::care::powershell_program,
                                     qv::care::powershell_arguments(qv::care::disk_health_script));
    ASSERT_FALSE(direct);
    // Both scripts must fail with exactly the error from the direct call, and that error must name
    // powershell.
    for (auto script : {qv::care::disk_health_script, qv::care::fragmentation_script}) {
        const auto output = qv::care::run_powershell(launcher, script);
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), direct.error());
        EXPECT_NE(output.error().find("powershell"), std::string::npos) << output.error();
    }
}

// The used share is (total − free) / total × 100. It must be strictly above 85 to be listed as
// info, above 90 for warning and above 95 for critical, so a share of exactly 85 is left out and
// exactly 90 is still info. usedPercent is rounded to one decimal: 10000 and 1254 give 87.46,
// shown as 87.5. A volume with more free space than its total, or with a total of 0, is not
// listed.
TEST(DiskUsageWarnings, StrictThresholdsOnTheUnroundedShare) {
    struct Case {
        std::uint64_t total;
        std::uint64_t free;
        const char* expected;  // usedPercent and severity, or nullptr when not listed
    } cases[] = {
        {100, 15, nullptr},                 // 85 exactly
        {10000, 1496, "85.0 info"},         // 85.04
        {100, 10, "90.0 info"},             // 90 exactly
        {10000, 999, "90.0 warning"},       // 90.01
        {100, 5, "95.0 warning"},           // 95 exactly
        {10000, 499, "95.0 critical"},      // 95.01
        {100, 0, "100.0 critical"},         // full
        {10000, 1254, "87.5 info"},         // 87.46
        {1000, 86, "91.4 warning"},         // 91.4
        {200, 9, "95.5 critical"},          // 95.5
        {1000, 2000, nullptr},              // more free than total
        {0, 0, nullptr},                    // size 0
        {UINT64_MAX, 0, "100.0 critical"},  // no overflow on the largest volume
    };
    for (const auto& c : cases) {
        // The fields are name, mount point, file system, total bytes and free bytes.
        const FakeVolumeList list({{"Data", "D:\\", "NTFS", c.total, c.free}});
        const auto warnings = qv::care::collect_disk_usage_warnings(list);
        const std::string label = std::to_string(c.total) + " / " + std::to_string(c.free);
        if (!c.expected) {
            EXPECT_TRUE(warnings.empty()) << label;
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u) << label;
        const Json written(warnings[0]);
        // Joins the written usedPercent and the severity into text such as "90.0 warning".
        EXPECT_EQ(written["usedPercent"].dump() + " " + warnings[0].severity, c.expected) << label;
    }
}

// C: is 960/1000 used, giving 96.0 and critical. D: is only 40 % used and is left out. E: is 88.0,
// info, and keeps its empty name. F: has a total of 0 and is skipped. The UTF-8 name is 900/1000,
// exactly 90.0, so it is info. The keys come out as mountPoint, name, usedPercent, severity.
TEST(DiskUsageWarnings, ListsOnlyFullVolumesInListOrderWithKeysInOrder) {
    const FakeVolumeList list({{"System", "C:\\", "NTFS", 1000, 40},
                               {"Roomy", "D:\\", "NTFS", 1000, 600},
                               {"", "E:\\mnt\\cards\\", "FAT32", 1000, 120},
                               {"Empty", "F:\\", "exFAT", 0, 0},
                               {"Caf\xC3\xA9", "/media/caf\xC3\xA9", "ext4", 1000, 100}});
    const auto warnings = qv::care::collect_disk_usage_warnings(list);
    EXPECT_EQ(
        Json(warnings).dump(),
        R"([{"mountPoint":"C:\\","name":"System","usedPercent":96.0,"severity":"critical"},)"
        R"({"mountPoint":"E:\\mnt\\cards\\","name":"","usedPercent":88.0,"severity":"info"},)"
        R"({"mountPoint":"/media/café","name":"Café","usedPercent":90.0,"severity":"info"}])");
    EXPECT_TRUE(qv::care::collect_disk_usage_warnings(FakeVolumeList()).empty());
}

// Each warning names a volume of the overview, at a share that rounds from above 85 %.
void expect_warnings_agree_with_overview(const qv::platform::VolumeList& volumes) {
    // The overview must succeed on the same list before the warnings are compared with it.
    const auto overview = qv::care::get_disk_overview(volumes);
    ASSERT_TRUE(overview);
    for (const auto& warning : qv::care::collect_disk_usage_warnings(volumes)) {
        // 85.00 to 85.05 % used is listed and shows as 85.0.
        EXPECT_GE(warning.used_percent, 85.0) << warning.mount_point;
        EXPECT_LE(warning.used_percent, 100.0) << warning.mount_point;
        // A warning's mount point must equal a mount point in the overview.
        const auto volume = std::find_if(overview->begin(), overview->end(), [&](const auto& v) {
            return v.mount_point == warning.mount_point;
        });
        EXPECT_NE(volume, overview->end()) << warning.mount_point;
    }
}

TEST(DiskUsageWarnings, TheVolumesAgreeWithTheOverview) {
    // The real volume list differs from machine to machine, so only the agreement with the
    // overview is checked, not which volumes are listed.
    expect_warnings_agree_with_overview(qv::platform::system_volume_list());
    // Just above the threshold: listed, and shown as 85.0.
    const FakeVolumeList barely({{"Data", "D:\\", "NTFS", 10000, 1496}});
    // 10000 and 1496 give 85.04 %, which is above the threshold, so exactly one warning is listed.
    ASSERT_EQ(qv::care::collect_disk_usage_warnings(barely).size(), 1u);
    expect_warnings_agree_with_overview(barely);
}

}  // namespace
