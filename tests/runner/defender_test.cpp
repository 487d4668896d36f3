// The Defender scripts' outputs, printed by a stand-in powershell and read back through the real
// runner, so decoding, trimming and parsing are tested together.
#include "care/defender.hpp"

#include <cstdint>
#include <ostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "care/runner.hpp"
#include "fake_tool_folder.hpp"

namespace qv::care {

// Placed in the record's own namespace so gtest finds it by argument-dependent lookup and prints a
// mismatched ThreatRecord as its JSON text.
void PrintTo(const ThreatRecord& t, std::ostream* out) {
    *out << nlohmann::ordered_json(t).dump();
}

}  // namespace qv::care

namespace {

using nlohmann::ordered_json;
using qv::care::RunResult;
using qv::fake_tool::FakeAnswer;
using qv::fake_tool::FakeToolFolder;

// 64-bit FNV-1a: start from the standard offset basis, then for each byte XOR it in and multiply
// by the FNV prime, wrapping modulo 2^64. Together with the size, this pins a script's exact bytes
// without keeping a copy of them in the test.
std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3u;
    return hash;
}

// Places a powershell that answers `answer` and runs `script` through it.
RunResult run_through_stand_in(FakeToolFolder& tools, std::string_view script, FakeAnswer answer) {
    // When called again on the same folder, the new answer takes the place of the last one, which
    // lets the loops below reuse one FakeToolFolder. The result is what run_powershell made of the
    // answer after decoding and trimming.
    tools.add("powershell", answer);
    auto launcher = tools.launcher();
    return qv::care::run_powershell(launcher, script);
}

// Serializes through the type's ordered_json conversion, so expected values are written as JSON
// text with keys in the order that conversion emits them.
template <class T>
std::string as_json(const T& value) {
    return ordered_json(value).dump();
}

// Guards the two embedded scripts against any edit, including ones invisible in source such as
// line endings, tabs or indentation.
TEST(DefenderScripts, AreStoredByteForByte) {
    struct ScriptCase {
        const char* name;
        std::string_view script;
        std::size_t size;
        std::uint64_t hash;
        const char* cmdlet;
    };
    // Each row pairs a script with its expected byte count, its FNV-1a hash and one command that
    // must appear inside it, so a failure names the script that changed.
    const ScriptCase cases[] = {
        {"status", qv::care::defender_status_script, 799, 0xc27919af76a33322u,
         "Get-MpComputerStatus -ErrorAction Stop"},
        {"threats", qv::care::defender_threats_script, 818, 0x5d5d118683cd0f32u,
         "Get-MpThreatDetection -ErrorAction Stop | Select-Object -First 20"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.script.size(), c.size) << c.name;
        EXPECT_EQ(fnv1a(c.script), c.hash) << c.name;
        // The exact leading and trailing white space is part of the pinned text: a newline and
        // eight spaces before try, and the closing brace's line followed by four spaces at the
        // end.
        EXPECT_TRUE(c.script.starts_with("\n        try {\n")) << c.name;
        EXPECT_TRUE(c.script.ends_with("\n        }\n    ")) << c.name;
        EXPECT_EQ(c.script.find('\r'), std::string_view::npos) << c.name;
        EXPECT_EQ(c.script.find('\t'), std::string_view::npos) << c.name;
        EXPECT_NE(c.script.find(c.cmdlet), std::string_view::npos) << c.name;
    }
}

// Each script must arrive as one argument after the three fixed switches, with no quoting or
// line-ending change made by the way it is passed.
TEST(DefenderScripts, ReachPowershellWholeAsTheLastArgument) {
    FakeToolFolder tools;
    for (auto script : {qv::care::defender_status_script, qv::care::defender_threats_script}) {
        // With echo_arguments the fake tool prints the arguments it received, and
        // decode_echoed_arguments reads them back into a list.
        const auto echoed = run_through_stand_in(tools, script, {.echo_arguments = true});
        ASSERT_TRUE(echoed) << echoed.error();
        EXPECT_EQ(qv::fake_tool::decode_echoed_arguments(*echoed),
                  (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                            std::string(script)}));
    }
}

// Whatever JSON the status script prints, parse_defender_status yields all six fields. A field is
// taken only when its exact key holds the expected JSON type; otherwise it falls back to false or
// null.
TEST(DefenderStatus, ReadsTheSixValuesAndDefaultsTheRest) {
    // The result when nothing usable is read: both flags false and the four text fields null.
    const std::string defaults =
        R"({"antivirusEnabled":false,"realTimeProtection":false,"lastQuickScan":null,)"
        R"("lastFullScan":null,"definitionVersion":null,"definitionLastUpdated":null})";
    struct StatusCase {
        const char* label;
        std::string output;
        std::string expected;
    };
    // Dates are copied as text and not checked. A BOM and the surrounding white space are removed
    // before parsing. Any top level that is not an object, including an array holding a status
    // object, gives the defaults rather than an error.
    const StatusCase cases[] = {
        {"keys in another order",
         R"({"FullScanEndTime":null,"AntivirusSignatureVersion":"1.2.3.4",)"
         R"("RealTimeProtectionEnabled":false,"QuickScanEndTime":null,)"
         R"("AntivirusSignatureLastUpdated":null,"AntivirusEnabled":true})",
         R"({"antivirusEnabled":true,"realTimeProtection":false,"lastQuickScan":null,)"
         R"("lastFullScan":null,"definitionVersion":"1.2.3.4","definitionLastUpdated":null})"},
        {"dates passed on unread, around white space and a CRLF",
         "\r\n {\"AntivirusEnabled\":true,\"RealTimeProtectionEnabled\":true,"
         "\"QuickScanEndTime\":\"2025-03-01T08:15:42.1234567+01:00\","
         "\"FullScanEndTime\":\"not a date\",\"AntivirusSignatureVersion\":\"1.421.0.0\","
         "\"AntivirusSignatureLastUpdated\":\"2025-03-02T00:00:00.0000000Z\"}\r\n",
         R"({"antivirusEnabled":true,"realTimeProtection":true,)"
         R"("lastQuickScan":"2025-03-01T08:15:42.1234567+01:00","lastFullScan":"not a date",)"
         R"("definitionVersion":"1.421.0.0",)"
         R"("definitionLastUpdated":"2025-03-02T00:00:00.0000000Z"})"},
        {"only JSON true is true", R"({"AntivirusEnabled":"True","RealTimeProtectionEnabled":1})",
         defaults},
        {"true under another letter case is not the key",
         R"({"antivirusenabled":true,"REALTIMEPROTECTIONENABLED":true})", defaults},
        {"an empty text stays an empty text",
         R"({"QuickScanEndTime":"","AntivirusSignatureVersion":""})",
         R"({"antivirusEnabled":false,"realTimeProtection":false,"lastQuickScan":"",)"
         R"("lastFullScan":null,"definitionVersion":"","definitionLastUpdated":null})"},
        {"texts of other types are null",
         R"({"QuickScanEndTime":0,"FullScanEndTime":false,"AntivirusSignatureVersion":[1,2],)"
         R"("AntivirusSignatureLastUpdated":{"value":"x"}})",
         defaults},
        {"an empty array", "[]", defaults},
        {"an array holding a status object", R"([{"AntivirusEnabled":true}])", defaults},
        {"null", "null", defaults},
        {"a number", "7", defaults},
        {"an empty object", "{}", defaults},
        {"a byte-order mark before the value (PowerShell on a UTF-8 console)",
         "\xEF\xBB\xBF{\"AntivirusEnabled\":true,\"AntivirusSignatureVersion\":\"1.2.3.4\"}\r\n",
         R"({"antivirusEnabled":true,"realTimeProtection":false,"lastQuickScan":null,)"
         R"("lastFullScan":null,"definitionVersion":"1.2.3.4","definitionLastUpdated":null})"},
        {"a byte that is not UTF-8 becomes U+FFFD", "{\"AntivirusSignatureVersion\":\"1.2\x81\"}",
         R"({"antivirusEnabled":false,"realTimeProtection":false,"lastQuickScan":null,)"
         "\"lastFullScan\":null,\"definitionVersion\":\"1.2\xEF\xBF\xBD\","
         R"("definitionLastUpdated":null})"},
    };
    FakeToolFolder tools;
    for (const auto& c : cases) {
        // The answer has exit code 0 and empty standard error, so the runner passes the output
        // through and only the parser decides the outcome.
        const auto output =
            run_through_stand_in(tools, qv::care::defender_status_script, {c.output, "", 0});
        ASSERT_TRUE(output) << c.label << ": " << output.error();
        const auto status = qv::care::parse_defender_status(*output);
        ASSERT_TRUE(status) << c.label << ": " << status.error();
        // Compared as JSON text so that a wrong field shows up by name in the failure message.
        EXPECT_EQ(as_json(*status), c.expected) << c.label;
    }
}

// Two ways to fail. Output that is not exactly one JSON value, including one with a warning before
// it or text after it, gives the prefix plus the reader's reason. A failed script gives
// powershell's own error text with its trailing CRLF trimmed.
TEST(DefenderStatus, FailsWithTheReadersDescriptionOrThePowershellError) {
    const std::string prefix = "Failed to parse Defender status: ";
    FakeToolFolder tools;
    // Exit code 0 and text that is not exactly one JSON value.
    for (const std::string output :
         {"", "   \n", "WARNING: slow\n{\"AntivirusEnabled\":true}",
          "{\"AntivirusEnabled\":true} x", "{\"AntivirusEnabled\":", "True"}) {
        const auto ran =
            run_through_stand_in(tools, qv::care::defender_status_script, {output, "", 0});
        ASSERT_TRUE(ran) << output;
        const auto status = qv::care::parse_defender_status(*ran);
        ASSERT_FALSE(status) << output;
        EXPECT_TRUE(status.error().starts_with(prefix)) << status.error();
        // The message must be longer than the prefix, so the reader's own description has to
        // follow it.
        EXPECT_GT(status.error().size(), prefix.size()) << output;
    }
    // The script's catch block: the message on standard error, exit code 1.
    EXPECT_EQ(
        run_through_stand_in(tools, qv::care::defender_status_script,
                             {"", "Get-MpComputerStatus : The service cannot be started.\r\n", 1}),
        RunResult(std::unexpected("Get-MpComputerStatus : The service cannot be started.")));

    // A folder with no tools: the launcher cannot find powershell, and run_powershell puts the
    // program name in front of the launcher's error.
    FakeToolFolder empty;
    auto launcher = empty.launcher();
    EXPECT_EQ(qv::care::run_powershell(launcher, qv::care::defender_status_script),
              RunResult(std::unexpected("Failed to run powershell: program not found")));
}

// Each lookup matches the whole text exactly, so leading zeros, white space, a sign, an embedded
// NUL or a name are not accepted. Codes outside a table fall back to Unknown, and severity also
// has gaps at 0, 3 and 6.
TEST(ThreatNames, MatchTheWholeTextExactly) {
    struct NameCase {
        std::string text;
        const char* severity;
        const char* status;
    };
    // The embedded-NUL row uses the length constructor so that the NUL is part of the text; a
    // lookup that stopped at it would read 5 and answer Severe and Allowed.
    const NameCase cases[] = {
        {"0", "Unknown", "Unknown"},
        {"1", "Low", "Detected"},
        {"2", "Medium", "Cleaned"},
        {"3", "Unknown", "Quarantined"},
        {"4", "High", "Removed"},
        {"5", "Severe", "Allowed"},
        {"6", "Unknown", "Blocked"},
        {"7", "Unknown", "Unknown"},
        {"", "Unknown", "Unknown"},
        {"10", "Unknown", "Unknown"},
        {"102", "Unknown", "Unknown"},
        {"05", "Unknown", "Unknown"},
        {" 5", "Unknown", "Unknown"},
        {"5 ", "Unknown", "Unknown"},
        {"Low", "Unknown", "Unknown"},
        {"-1", "Unknown", "Unknown"},
        {std::string("5\0", 2), "Unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::care::threat_severity_name(c.text), c.severity) << '"' << c.text << '"';
        EXPECT_EQ(qv::care::threat_status_name(c.text), c.status) << '"' << c.text << '"';
    }
}

struct ThreatCase {
    const char* label;
    std::string output;
    std::vector<qv::care::ThreatRecord> expected;
};

// Runs each case's output through the fake powershell and then the threats parser, and fails the
// case if either step errors before the records are compared.
void expect_threats(const std::vector<ThreatCase>& cases) {
    FakeToolFolder tools;
    for (const auto& c : cases) {
        const auto output =
            run_through_stand_in(tools, qv::care::defender_threats_script, {c.output, "", 0});
        ASSERT_TRUE(output) << c.label << ": " << output.error();
        const auto threats = qv::care::parse_defender_threats(*output);
        ASSERT_TRUE(threats) << c.label << ": " << threats.error();
        EXPECT_EQ(*threats, c.expected) << c.label;
    }
}

// The record for a detection where nothing can be read: Unknown name, severity and status and an
// empty detection time, in field order name, severity, time, status.
const qv::care::ThreatRecord unknown_threat{"Unknown", "Unknown", "", "Unknown"};

// A bare object counts as a list of one, and any other non-array top level gives no records. Each
// array element yields one record in order. Identifiers that are not strings read as code 0, and a
// missing or non-text time becomes an empty text.
TEST(DefenderThreats, MapsEachItemInOrder) {
    expect_threats({
        {"the script's empty answer", "[]", {}},
        {"null", "null", {}},
        {"a number", "3", {}},
        {"a text", "\"Trojan:Win32/X\"", {}},
        {"true", "true", {}},
        {"one detection as a bare object",
         R"({"ThreatName":"X","SeverityID":"5","InitialDetectionTime":"",)"
         R"("CurrentThreatStatusID":"3"})",
         {{"X", "Severe", "", "Quarantined"}}},
        {"dates passed on and each table applied",
         R"([{"ThreatName":"Trojan:Win32/Wacatac.B!ml","SeverityID":"4",)"
         R"("InitialDetectionTime":"2025-02-11T10:20:30.0000000+01:00",)"
         R"("CurrentThreatStatusID":"6"},)"
         R"({"CurrentThreatStatusID":"1","SeverityID":"1","ThreatName":"PUA:Win32/Y",)"
         R"("InitialDetectionTime":"yesterday"},)"
         R"({"ThreatName":"Z","SeverityID":"2","CurrentThreatStatusID":"102"}])",
         {{"Trojan:Win32/Wacatac.B!ml", "High", "2025-02-11T10:20:30.0000000+01:00", "Blocked"},
          {"PUA:Win32/Y", "Low", "yesterday", "Detected"},
          {"Z", "Medium", "", "Unknown"}}},
        {"identifiers that are not texts count as 0",
         R"([{"ThreatName":"A","SeverityID":5,"CurrentThreatStatusID":3},)"
         R"({"ThreatName":"B","SeverityID":null,"CurrentThreatStatusID":true},)"
         R"({"ThreatName":"C","SeverityID":"","CurrentThreatStatusID":""}])",
         {{"A", "Unknown", "", "Unknown"},
          {"B", "Unknown", "", "Unknown"},
          {"C", "Unknown", "", "Unknown"}}},
        {"an empty name is kept, a missing or non-text one is Unknown",
         R"([{"ThreatName":""},{},{"ThreatName":42,"InitialDetectionTime":7}])",
         {{"", "Unknown", "", "Unknown"}, unknown_threat, unknown_threat}},
        {"elements that are not objects",
         R"([1,"ThreatName",null,[{"ThreatName":"inner"}]])",
         {unknown_threat, unknown_threat, unknown_threat, unknown_threat}},
        {"keys are case-sensitive",
         R"({"threatname":"x","SEVERITYID":"5","currentThreatStatusID":"2"})",
         {unknown_threat}},
    });
}

// Twenty-five items, more than the script's First 20, show that the parser keeps every item and
// leaves any limit to the script. The expected names come from the tables themselves, so the two
// checks at the end pin table rows 4 and 6 independently.
TEST(DefenderThreats, KeepsEveryItemItIsGiven) {
    auto items = ordered_json::array();
    std::vector<qv::care::ThreatRecord> expected;
    for (int i = 0; i < 25; ++i) {
        const auto name = fmt::format("T{}", i);
        const auto severity = fmt::format("{}", i % 6);
        const auto status = fmt::format("{}", i % 7);
        items.push_back({{"ThreatName", name},
                         {"SeverityID", severity},
                         {"InitialDetectionTime", ""},
                         {"CurrentThreatStatusID", status}});
        expected.push_back({name, qv::care::threat_severity_name(severity), "",
                            qv::care::threat_status_name(status)});
    }
    expect_threats({{"twenty-five detections", items.dump(), expected}});
    EXPECT_EQ(expected[4].severity, "High");
    EXPECT_EQ(expected[6].status, "Blocked");
}

// Anything the JSON reader rejects gives the same fixed message with no reader detail, unlike the
// status parser. This includes empty output, an error line, two values, a truncated array or a
// warning before the array.
TEST(DefenderThreats, FailsWithOneTextWhenTheOutputIsNotJson) {
    FakeToolFolder tools;
    for (const std::string output : {"", "Get-MpThreatDetection : not recognized", "[{}] []",
                                     "[{\"ThreatName\":\"X\"}", "WARNING: x\n[]"}) {
        const auto ran =
            run_through_stand_in(tools, qv::care::defender_threats_script, {output, "", 0});
        ASSERT_TRUE(ran) << output;
        EXPECT_EQ(qv::care::parse_defender_threats(*ran),
                  (std::expected<std::vector<qv::care::ThreatRecord>, std::string>(
                      std::unexpected("Failed to parse threat data"))))
            << output;
    }
    // PowerShell that prints nothing and fails is the runner's text, not a parse error.
    EXPECT_EQ(run_through_stand_in(tools, qv::care::defender_threats_script, {"", "", 1}),
              RunResult(std::unexpected("powershell exited with code 1")));
}

// Only the exact lowercase words quick and full are accepted. Any other text, including case
// variants, padding, a trailing NUL or appended commands, gets an error that quotes it back. The
// valid scripts are fixed text with nothing from the caller in them.
TEST(DefenderScan, BuildsTheScriptOnlyForQuickOrFull) {
    EXPECT_EQ(qv::care::defender_scan_script("quick"),
              "Start-MpScan -ScanType QuickScan -AsJob | Out-Null; Write-Output 'Scan started'");
    EXPECT_EQ(qv::care::defender_scan_script("full"),
              "Start-MpScan -ScanType FullScan -AsJob | Out-Null; Write-Output 'Scan started'");
    const std::vector<std::string> refused = {"Full",
                                              "QUICK",
                                              "Quick",
                                              " quick",
                                              "full ",
                                              "",
                                              "custom",
                                              "quickscan",
                                              "QuickScan",
                                              "full; Remove-Item C:\\",
                                              std::string("quick\0", 6)};
    for (const auto& type : refused) {
        EXPECT_EQ(qv::care::defender_scan_script(type),
                  (std::expected<std::string, std::string>(
                      std::unexpected("Invalid scan type: " + type + ". Use 'quick' or 'full'."))))
            << type;
    }
}

// Any non-empty output counts as success, even with a warning and exit code 1. The trimmed error
// text is returned only when the output is empty.
TEST(DefenderScan, AnswersWhatTheScriptPrinted) {
    FakeToolFolder tools;
    const auto script = qv::care::defender_scan_script("quick");
    ASSERT_TRUE(script);
    struct ScanCase {
        const char* label;
        FakeAnswer answer;
        RunResult expected;
    };
    const ScanCase cases[] = {
        {"started", {"Scan started\r\n", "", 0}, "Scan started"},
        {"started with a warning and a non-zero exit code",
         {"Scan started\r\n", "WARNING: the job may take long\r\n", 1},
         "Scan started"},
        {"refused",
         {"", "Start-MpScan : Access is denied.\r\n", 1},
         std::unexpected("Start-MpScan : Access is denied.")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_through_stand_in(tools, *script, c.answer), c.expected) << c.label;
    // The built scan script reaches powershell unchanged as the last argument.
    const auto echoed = run_through_stand_in(tools, *script, {.echo_arguments = true});
    ASSERT_TRUE(echoed);
    EXPECT_EQ(qv::fake_tool::decode_echoed_arguments(*echoed).back(), *script);
}

}  // namespace
