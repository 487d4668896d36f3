/*
 * Tests network status collection, DNS flushing, the network stack reset, download speed
 * measurement and the connection checks. Each test drives them through fake launchers that answer
 * per program, and per needle in the arguments, and the speed tests also use a stepped clock. They
 * pin exact command lines, show how exit codes, standard output and standard error turn into
 * results and details, check the JSON shapes, and check that the checks run from loopback outward.
 * Small helpers build answers, run the checks with some tools missing and flatten the results to
 * text for whole-report comparison.
 */
#include "care/network.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "fake_launcher.hpp"
#include "fake_tool_folder.hpp"

namespace {

using namespace std::chrono_literals;
using qv::care::NetworkCheck;
using qv::fake_tool::FakeAnswer;
using qv::fake_tool::FakeLauncher;
using qv::fake_tool::FakeToolFolder;
using qv::platform::NetworkInterfaceInfo;
using Strings = std::vector<std::string>;

// The fields are used as the speed-test URL, the internet ping host, the name passed to nslookup
// and the HTTPS URL, as the expected command lines below show.
const qv::care::NetworkEndpoints endpoints{"http://127.0.0.1:9/1MB.zip", "127.0.0.2", "localhost",
                                           "https://localhost:9"};

// Returns the same fixed list by value on every call.
class ListedInterfaces final : public qv::platform::NetworkInterfaceList {
  public:
    explicit ListedInterfaces(std::vector<NetworkInterfaceInfo> list) : list_(std::move(list)) {}
    std::vector<NetworkInterfaceInfo> interfaces() const override { return list_; }

  private:
    std::vector<NetworkInterfaceInfo> list_;
};

// Gives the listed instants in turn and counts how often it was read.
class SteppedClock final : public qv::platform::MonotonicClock {
  public:
    explicit SteppedClock(std::deque<std::chrono::nanoseconds> instants)
        : instants_(std::move(instants)) {}
    // Callers always give at least one instant. Once one is left it is never popped, so any
    // further read repeats the last instant.
    std::chrono::nanoseconds now() const override {
        ++reads;
        auto next = instants_.front();
        if (instants_.size() > 1) instants_.pop_front();
        return next;
    }
    // Mutable because now() is const, yet each read must be counted.
    mutable int reads = 0;

  private:
    mutable std::deque<std::chrono::nanoseconds> instants_;
};

// Builds an answer the fake picks only when some argument contains needle; error text and exit
// code default to empty and 0.
FakeAnswer when(std::string needle, std::string out, std::string err = "",
                std::uint32_t exit_code = 0) {
    FakeAnswer answer{std::move(out), std::move(err), exit_code};
    answer.when_argument_contains = std::move(needle);
    return answer;
}

TEST(SplitDnsServers, SplitsTrimsAndDropsEmptyPieces) {
    const struct {
        const char* text;
        Strings expected;
    } cases[] = {
        {"192.168.1.1,192.168.1.2", {"192.168.1.1", "192.168.1.2"}},
        {"8.8.8.8, 1.1.1.1", {"8.8.8.8", "1.1.1.1"}},
        {"8.8.8.8,", {"8.8.8.8"}},
        {" , ,, ", {}},
        {"", {}},
        {"10.0.0.1", {"10.0.0.1"}},
        {"\xC2\xA0"
         "10.0.0.1\r\n,\t10.0.0.2 x",
         {"10.0.0.1", "10.0.0.2 x"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::care::split_dns_servers(c.text), c.expected) << c.text;
}

// Adapters are written in list order as name, receivedBytes, transmittedBytes. An empty output
// with exit 0 gives "" rather than null. A failed run with no standard output gives null and no
// servers. Standard output is used even with a non-zero exit code.
TEST(NetworkStatus, ReadsAddressAndServersThroughPowerShell) {
    const ListedInterfaces interfaces({{"Ethernet", 1536, 0}, {"Wi-Fi", 10, 20}});
    const struct {
        const char* label;
        FakeAnswer address;
        FakeAnswer servers;
        const char* expected_json;
    } cases[] = {
        {"address and two servers", when("Get-NetIPAddress", "192.168.1.20\r\n"),
         when("Get-DnsClientServerAddress", "192.168.1.1, 192.168.1.2\r\n"),
         R"("localIp":"192.168.1.20","dnsServers":["192.168.1.1","192.168.1.2"])"},
        {"empty address output is an empty text", when("Get-NetIPAddress", ""),
         when("Get-DnsClientServerAddress", ",,"), R"("localIp":"","dnsServers":[])"},
        {"failed runs give null and no servers",
         when("Get-NetIPAddress", "", "Get-NetIPAddress : not recognized\r\n", 1),
         when("Get-DnsClientServerAddress", "", "", 1), R"("localIp":null,"dnsServers":[])"},
        {"output with a non-zero exit code still counts",
         when("Get-NetIPAddress", "10.0.0.7", "", 1),
         when("Get-DnsClientServerAddress", "10.0.0.1,", "warning", 3),
         R"("localIp":"10.0.0.7","dnsServers":["10.0.0.1"])"},
    };
    for (const auto& c : cases) {
        FakeToolFolder tools;
        // Both answers go to one powershell; the needles pick the address script's answer and the
        // servers script's answer.
        tools.add("powershell", std::vector<FakeAnswer>{c.address, c.servers});
        auto launcher = tools.launcher();
        nlohmann::ordered_json json = qv::care::collect_network_status(interfaces, launcher);
        EXPECT_EQ(json.dump(),
                  std::string(R"({"adapters":[{"name":"Ethernet","receivedBytes":1536,)"
                              R"("transmittedBytes":0},{"name":"Wi-Fi","receivedBytes":10,)"
                              R"("transmittedBytes":20}],)") +
                      c.expected_json + "}")
            << c.label;
    }
}

// With no interfaces and no powershell, every key is still written, in the order adapters,
// localIp, dnsServers.
TEST(NetworkStatus, WithoutInterfacesOrPowerShellStillAnswers) {
    FakeToolFolder tools;
    auto launcher = tools.launcher();
    nlohmann::ordered_json json = qv::care::collect_network_status(ListedInterfaces({}), launcher);
    EXPECT_EQ(json.dump(), R"({"adapters":[],"localIp":null,"dnsServers":[]})");
}

TEST(NetworkCommands, RunTheProgramsWithTheirArgumentsAsWritten) {
    FakeLauncher launcher({
        {"powershell", "IsInRole", qv::platform::ProcessOutput{"True", "", 0}},
        {"powershell", "", qv::platform::ProcessOutput{"192.168.1.1", "", 0}},
        {"ipconfig", "", qv::platform::ProcessOutput{"flushed", "", 0}},
        {"netsh", "", qv::platform::ProcessOutput{"ok", "", 0}},
        {"ping", "", qv::platform::ProcessOutput{"reply", "", 0}},
        {"nslookup", "", qv::platform::ProcessOutput{"Name: localhost", "", 0}},
    });
    (void)qv::care::collect_network_status(ListedInterfaces({}), launcher);
    (void)qv::care::flush_dns_cache(launcher);
    (void)qv::care::reset_network_stack(launcher);
    (void)qv::care::run_connection_checks(launcher, endpoints);
    // The fixed prefix every PowerShell call in this file uses.
    const auto ps = [](std::string script) {
        return Strings{"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
    };
    // That is twelve calls in order. Status runs two scripts, the flush runs ipconfig, and the
    // reset runs the administrator test, then both netsh resets. The checks ping loopback with a
    // 2000 ms wait, ask for the route, then ping the gateway and internet with 3000 ms waits, run
    // nslookup and finish with the HTTPS script.
    const std::vector<std::pair<std::string, Strings>> expected{
        {"powershell",
         ps("(Get-NetIPAddress -AddressFamily IPv4 | Where-Object { $_.InterfaceAlias -notlike "
            "'*Loopback*' -and $_.PrefixOrigin -ne 'WellKnown' } | Select-Object -First "
            "1).IPAddress")},
        {"powershell",
         ps("(Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object { "
            "$_.ServerAddresses.Count -gt 0 } | Select-Object -First 1).ServerAddresses -join "
            "','")},
        {"ipconfig", {"/flushdns"}},
        {"powershell",
         ps("([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::"
            "GetCurrent()).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)")},
        {"netsh", {"winsock", "reset"}},
        {"netsh", {"int", "ip", "reset"}},
        {"ping", {"-n", "1", "-w", "2000", "127.0.0.1"}},
        {"powershell",
         ps("(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Select-Object -First 1).NextHop")},
        {"ping", {"-n", "1", "-w", "3000", "192.168.1.1"}},
        {"ping", {"-n", "1", "-w", "3000", "127.0.0.2"}},
        {"nslookup", {"localhost"}},
        {"powershell",
         ps("$ProgressPreference = 'SilentlyContinue'; try { $r = Invoke-WebRequest -Uri "
            "'https://localhost:9' -UseBasicParsing -TimeoutSec 5; Write-Output $r.StatusCode } "
            "catch { Write-Error $_.Exception.Message; exit 1 }")},
    };
    const auto calls = launcher.calls();
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].program, expected[i].first) << i;
        EXPECT_EQ(calls[i].arguments, expected[i].second) << i;
    }
}

// Standard output trimmed of surrounding line ends is the result, even with a non-zero exit, and
// no output with exit 0 gives "". Otherwise the trimmed standard error becomes the error, then
// "ipconfig exited with code N", then the launch failure.
TEST(FlushDns, PassesTheRunnersAnswerOn) {
    const struct {
        const char* label;
        std::optional<FakeAnswer> answer;
        qv::care::RunResult expected;
    } cases[] = {
        {"printed text",
         FakeAnswer{"\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed.\r\n"},
         "Windows IP Configuration\r\n\r\nSuccessfully flushed."},
        {"text with a non-zero exit code", FakeAnswer{"Could not flush", "", 1}, "Could not flush"},
        {"nothing and exit 0", FakeAnswer{}, ""},
        {"error text only", FakeAnswer{"", "The requested operation requires elevation.\r\n", 1},
         std::unexpected("The requested operation requires elevation.")},
        {"nothing and exit 5", FakeAnswer{"", "", 5},
         std::unexpected("ipconfig exited with code 5")},
        {"no ipconfig", std::nullopt, std::unexpected("Failed to run ipconfig: program not found")},
    };
    for (const auto& c : cases) {
        FakeToolFolder tools;
        if (c.answer) tools.add("ipconfig", *c.answer);
        auto launcher = tools.launcher();
        EXPECT_EQ(qv::care::flush_dns_cache(launcher), c.expected) << c.label;
    }
}

// The trimmed output, byte-order mark included, must equal "true" ignoring case, and the exit code
// is ignored. Extra words, a second line, no output or a missing powershell all give false.
TEST(ResetNetwork, AdministratorTestAcceptsOnlyTrue) {
    const struct {
        const char* label;
        std::optional<FakeAnswer> answer;
        bool expected;
    } cases[] = {
        {"True", FakeAnswer{"True\r\n"}, true},
        {"TRUE", FakeAnswer{"TRUE"}, true},
        {"tRuE with blanks", FakeAnswer{"  tRuE \n"}, true},
        {"True with exit 1", FakeAnswer{"True", "", 1}, true},
        {"True after a byte-order mark", FakeAnswer{"\xEF\xBB\xBFTrue\r\n"}, true},
        {"False", FakeAnswer{"False"}, false},
        {"nothing", FakeAnswer{}, false},
        {"True and more", FakeAnswer{"True False"}, false},
        {"True on two lines", FakeAnswer{"True\r\nTrue"}, false},
        {"failed run", FakeAnswer{"", "denied", 1}, false},
        {"no powershell", std::nullopt, false},
    };
    for (const auto& c : cases) {
        FakeToolFolder tools;
        if (c.answer) tools.add("powershell", *c.answer);
        auto launcher = tools.launcher();
        EXPECT_EQ(qv::care::is_administrator(launcher), c.expected) << c.label;
    }
}

// With "False" the reset returns the privileges message at once and never starts netsh.
TEST(ResetNetwork, WithoutAdministratorRightsRunsNoNetsh) {
    FakeLauncher launcher({{"powershell", "", qv::platform::ProcessOutput{"False", "", 0}},
                           {"netsh", "", qv::platform::ProcessOutput{"ok", "", 0}}});
    EXPECT_EQ(qv::care::reset_network_stack(launcher),
              std::unexpected("This operation requires administrator privileges. Please restart "
                              "Quorvanel as administrator."));
    for (const auto& call : launcher.calls()) EXPECT_NE(call.program, "netsh");
}

// Both netsh resets always run, and each gives its standard output, else standard error, else the
// runner's text. The two are joined by "\n", and the notice follows. In the third case the second
// reset prints nothing with exit 0, so its text is empty, which gives "\n\n".
TEST(ResetNetwork, RunsBothResetsWhateverTheyGive) {
    const std::string notice = "A restart may be required for changes to take effect.";
    const struct {
        const char* label;
        std::optional<std::vector<FakeAnswer>> netsh;
        std::string expected;
    } cases[] = {
        {"both succeed",
         std::vector{when("winsock", "Successfully reset the Winsock Catalog.\r\n"),
                     when("ip", "Resetting Interface, OK!")},
         "Successfully reset the Winsock Catalog.\nResetting Interface, OK!\n" + notice},
        {"both fail without output", std::vector{when("winsock", "", "", 1), when("ip", "", "", 2)},
         "netsh exited with code 1\nnetsh exited with code 2\n" + notice},
        {"first fails with an error text",
         std::vector{when("winsock", "", "Access is denied.", 1), when("ip", "")},
         "Access is denied.\n\n" + notice},
        {"no netsh", std::nullopt,
         "Failed to run netsh: program not found\nFailed to run netsh: program not found\n" +
             notice},
    };
    for (const auto& c : cases) {
        FakeToolFolder tools;
        tools.add("powershell", FakeAnswer{"True"});
        if (c.netsh) tools.add("netsh", *c.netsh);
        auto launcher = tools.launcher();
        EXPECT_EQ(qv::care::reset_network_stack(launcher), c.expected) << c.label;
    }
}

// elapsed is the gap between the clock's two reads around the download; expected holds the result
// or the exact error text.
struct SpeedCase {
    const char* label;
    FakeAnswer powershell;
    std::chrono::nanoseconds elapsed;
    std::expected<qv::care::SpeedTestResult, std::string> expected;
};

void expect_speed(const std::vector<SpeedCase>& cases) {
    for (const auto& c : cases) {
        FakeToolFolder tools;
        tools.add("powershell", c.powershell);
        auto launcher = tools.launcher();
        // The clock starts at 5 s, so only the difference matters; two reads are expected even
        // when the run fails.
        SteppedClock clock({5s, 5s + c.elapsed});
        const auto result =
            qv::care::measure_download_speed(launcher, clock, endpoints.speed_test_url);
        EXPECT_EQ(clock.reads, 2) << c.label;
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.label;
        if (!result) {
            EXPECT_EQ(result.error(), c.expected.error()) << c.label;
            continue;
        }
        EXPECT_EQ(result->download_mbps, c.expected->download_mbps) << c.label;
        EXPECT_EQ(result->file_size_bytes, c.expected->file_size_bytes) << c.label;
        EXPECT_EQ(result->duration_ms, c.expected->duration_ms) << c.label;
    }
}

// The expected speeds match bytes × 8 / seconds / 1,000,000 rounded to two places. 1,048,576 bytes
// in 1 s gives 8.388608 → 8.39, and 15,625 bytes gives exactly 0.125 → 0.13. 1,000,000 bytes in
// 2.999999999 s gives about 2.67, with the duration cut to 2999. Zero or negative time gives speed
// 0 and duration 0.
TEST(SpeedTest, ComputesSpeedFromTheByteCountAndTheTime) {
    expect_speed({
        {"one MiB in one second", FakeAnswer{"1048576"}, 1s,
         qv::care::SpeedTestResult{8.39, 1048576, 1000}},
        {"halves round away from zero", FakeAnswer{"15625"}, 1s,
         qv::care::SpeedTestResult{0.13, 15625, 1000}},
        {"zero bytes", FakeAnswer{"0"}, 1s, qv::care::SpeedTestResult{0, 0, 1000}},
        {"leading plus", FakeAnswer{"+2048"}, 1s, qv::care::SpeedTestResult{0.02, 2048, 1000}},
        {"blanks and line ends trimmed", FakeAnswer{" \r\n 1048576 \r\n\n"}, 2s,
         qv::care::SpeedTestResult{4.19, 1048576, 2000}},
        {"zero time gives zero speed", FakeAnswer{"1048576"}, 0s,
         qv::care::SpeedTestResult{0, 1048576, 0}},
        {"milliseconds are cut, not rounded", FakeAnswer{"1000000"}, 2s + 999'999'999ns,
         qv::care::SpeedTestResult{2.67, 1000000, 2999}},
        {"a number with a non-zero exit code", FakeAnswer{"524288", "warning", 1}, 500ms,
         qv::care::SpeedTestResult{8.39, 524288, 500}},
        {"a byte-order mark before the count",
         FakeAnswer{"\xEF\xBB\xBF"
                    "1048576\r\n"},
         1s, qv::care::SpeedTestResult{8.39, 1048576, 1000}},
        {"a clock that went back counts as zero", FakeAnswer{"1048576"}, -3s,
         qv::care::SpeedTestResult{0, 1048576, 0}},
    });
}

// After trimming, the count must be plain decimal digits with an optional leading plus that fit in
// 64 bits; 18446744073709551616 is 2^64, one past the largest. Anything else gives the fixed
// message. When standard error holds text, its trimmed form follows "Speed test failed: " instead.
TEST(SpeedTest, FailsWhenTheDownloadGaveNoByteCount) {
    const std::string incomplete = "Speed test failed: the download did not complete";
    expect_speed({
        {"nothing printed", FakeAnswer{}, 1s, std::unexpected(incomplete)},
        {"thousands separator", FakeAnswer{"1,048,576"}, 1s, std::unexpected(incomplete)},
        {"decimal point", FakeAnswer{"1048576.0"}, 1s, std::unexpected(incomplete)},
        {"two numbers", FakeAnswer{"1024\r\n2048"}, 1s, std::unexpected(incomplete)},
        {"inner blank", FakeAnswer{"1 024"}, 1s, std::unexpected(incomplete)},
        {"lone plus", FakeAnswer{"+"}, 1s, std::unexpected(incomplete)},
        {"minus", FakeAnswer{"-5"}, 1s, std::unexpected(incomplete)},
        {"above 64 bits", FakeAnswer{"18446744073709551616"}, 1s, std::unexpected(incomplete)},
        {"PowerShell's error text",
         FakeAnswer{"", "Invoke-WebRequest : Unable to connect to the remote server\r\n", 1}, 1s,
         std::unexpected("Speed test failed: Invoke-WebRequest : Unable to connect to the remote "
                         "server")},
    });
}

TEST(SpeedTest, StartsPowerShellWithTheDownloadScript) {
    FakeLauncher launcher({{"powershell", "", qv::platform::ProcessOutput{"1048576", "", 0}}});
    SteppedClock clock({0s, 1s});
    // The URL is placed inside single quotes in the script, exactly as given.
    ASSERT_TRUE(qv::care::measure_download_speed(launcher, clock, "http://127.0.0.1:9/1MB.zip"));
    const auto calls = launcher.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments,
              (Strings{"-NoProfile", "-NonInteractive", "-Command",
                       "$ProgressPreference = 'SilentlyContinue'; (Invoke-WebRequest -Uri "
                       "'http://127.0.0.1:9/1MB.zip' -UseBasicParsing).Content.Length"}));

    // The clock has already given both of its instants and now repeats 1 s; a missing powershell
    // gives "program not found" after the speed-test prefix, without the runner's program name.
    FakeToolFolder empty;
    auto nothing = empty.launcher();
    EXPECT_EQ(qv::care::measure_download_speed(nothing, clock, endpoints.speed_test_url),
              std::unexpected("Speed test failed: program not found"));
}

// A non-finite speed is written as null, and the key order stays downloadMbps, fileSizeBytes,
// durationMs.
TEST(SpeedTest, WritesNonFiniteSpeedAsNull) {
    nlohmann::ordered_json json = qv::care::SpeedTestResult{std::nan(""), 5, 6};
    EXPECT_EQ(json.dump(), R"({"downloadMbps":null,"fileSizeBytes":5,"durationMs":6})");
    json = qv::care::SpeedTestResult{8.39, 1048576, 1000};
    EXPECT_EQ(json.dump(), R"({"downloadMbps":8.39,"fileSizeBytes":1048576,"durationMs":1000})");
}

const std::string ping_report =
    "Pinging 127.0.0.1 with 32 bytes of data:\r\nReply from 127.0.0.1: bytes=32 time<1ms "
    "TTL=128\r\n\r\nPing statistics for 127.0.0.1:\r\n    Packets: Sent = 1, Received = 1, Lost = "
    "0 (0% loss)";
const std::string timed_out =
    "Pinging 127.0.0.2 with 32 bytes of data:\r\nRequest timed out.\r\n\r\nPing statistics for "
    "127.0.0.2:\r\n    Packets: Sent = 1, Received = 0, Lost = 1 (100% loss)";

// A tool left as nullopt is not placed in the tool folder, so starting it fails.
struct Tools {
    std::optional<std::vector<FakeAnswer>> ping;
    std::optional<std::vector<FakeAnswer>> powershell;
    std::optional<FakeAnswer> nslookup;
};

// A fresh tool folder for each call, so answers never leak between cases.
std::vector<NetworkCheck> diagnose(const Tools& given) {
    FakeToolFolder tools;
    if (given.ping) tools.add("ping", *given.ping);
    if (given.powershell) tools.add("powershell", *given.powershell);
    if (given.nslookup) tools.add("nslookup", *given.nslookup);
    auto launcher = tools.launcher();
    return qv::care::run_connection_checks(launcher, endpoints);
}

// One line per check, "name | pass/fail | detail", so a whole report compares as a single string.
std::string describe(const std::vector<NetworkCheck>& checks) {
    std::string text;
    for (const auto& c : checks)
        text += c.name + " | " + (c.passed ? "pass" : "fail") + " | " + c.detail + "\n";
    return text;
}

// Each ping answer is chosen by the address it targets.
const std::vector<FakeAnswer> all_pings_answer{
    when("127.0.0.1", ping_report + "\r\n"),
    when("192.168.1.1", "Reply from 192.168.1.1: bytes=32 time=1ms TTL=64"),
    when("127.0.0.2", "Reply from 127.0.0.2: bytes=32 time<1ms TTL=128")};

// Five checks run from loopback outward. The passing loopback check shows its trimmed report,
// while the other passing pings show "Reachable". An nslookup with exit 0 shows "Resolved
// successfully", and HTTPS shows the printed status. The JSON keys are name, passed, detail.
TEST(Diagnosis, ChecksFromLoopbackOutward) {
    const auto checks = diagnose(
        {all_pings_answer,
         std::vector{when("Get-NetRoute", "192.168.1.1\r\n"), when("Invoke-WebRequest", "200\r\n")},
         FakeAnswer{"Server:  router\r\nName:    localhost"}});
    EXPECT_EQ(describe(checks), "Loopback (127.0.0.1) | pass | " + ping_report +
                                    "\n"
                                    "Gateway (192.168.1.1) | pass | Reachable\n"
                                    "Internet (127.0.0.2) | pass | Reachable\n"
                                    "DNS Resolution (localhost) | pass | Resolved successfully\n"
                                    "HTTPS (localhost) | pass | 200\n");
    nlohmann::ordered_json json = checks.front();
    EXPECT_TRUE(json.dump().starts_with(
        R"j({"name":"Loopback (127.0.0.1)","passed":true,"detail":"Pinging 127.0.0.1)j"));
}

// A failed check shows its trimmed standard error first, then its report, then the runner's text,
// as with "ping exited with code 1".
TEST(Diagnosis, FailuresShowTheToolsOwnReport) {
    const auto checks = diagnose({
        std::vector{when("127.0.0.1", "", "", 1), when("192.168.1.1", timed_out, "", 1),
                    when("127.0.0.2", "", "PING: transmit failed. General failure.", 1)},
        std::vector{when("Get-NetRoute", "192.168.1.1"),
                    when("Invoke-WebRequest", "", "The operation has timed out.\r\n", 1)},
        // Windows nslookup prints its server on standard output and the failure on standard
        // error.
        FakeAnswer{"Server:  router\r\nAddress:  192.168.1.1\r\n\r\n",
                   "*** router can't find localhost: Non-existent domain\r\n", 1},
    });
    EXPECT_EQ(describe(checks),
              "Loopback (127.0.0.1) | fail | ping exited with code 1\n"
              "Gateway (192.168.1.1) | fail | " +
                  timed_out +
                  "\n"
                  "Internet (127.0.0.2) | fail | PING: transmit failed. General failure.\n"
                  "DNS Resolution (localhost) | fail | *** router can't find localhost: "
                  "Non-existent domain\n"
                  "HTTPS (localhost) | fail | The operation has timed out.\n");
}

// One unmatched answer serves all three pings. A check passes only on exit 0 with an echo reply,
// so the router's "unreachable" reply fails despite exit 0. A failing check shows the trimmed
// report, or the runner's text when nothing was printed.
TEST(Diagnosis, APingPassesOnlyOnAnEchoReplyWithExitCodeZero) {
    const std::string unreachable =
        "Pinging 10.0.0.9 with 32 bytes of data:\r\nReply from 10.0.0.7: Destination host "
        "unreachable.\r\n\r\nPing statistics for 10.0.0.9:\r\n    Packets: Sent = 1, Received = "
        "1, Lost = 0 (0% loss),";
    const std::string reply =
        "Pinging 10.0.0.9 with 32 bytes of data:\r\nReply from 10.0.0.9: bytes=32 time=2ms "
        "TTL=64\r\n\r\nPing statistics for 10.0.0.9:\r\n    Packets: Sent = 1, Received = 1, "
        "Lost = 0 (0% loss),";
    const struct {
        const char* what;
        FakeAnswer ping;
        bool passed;
        std::string gateway_detail;
    } cases[] = {
        // Windows ping counts the router's answer as a reply and ends with 0.
        {"unreachable reply with exit 0", FakeAnswer{unreachable + "\r\n"}, false, unreachable},
        {"timed out with exit 1", FakeAnswer{timed_out + "\r\n", "", 1}, false, timed_out},
        {"echo reply with exit 0", FakeAnswer{reply + "\r\n"}, true, "Reachable"},
        {"echo reply with exit 1", FakeAnswer{reply, "", 1}, false, reply},
        {"nothing printed with exit 0", FakeAnswer{}, false, "ping exited with code 0"},
    };
    for (const auto& c : cases) {
        const auto checks = diagnose(
            {std::vector{c.ping},
             std::vector{when("Get-NetRoute", "10.0.0.9"), when("Invoke-WebRequest", "200")},
             FakeAnswer{"Name: localhost"}});
        ASSERT_EQ(checks.size(), 5u) << c.what;
        // Indices 0 to 2 are loopback, gateway and internet, which all get the same ping answer.
        for (std::size_t i : {0u, 1u, 2u}) EXPECT_EQ(checks[i].passed, c.passed) << c.what << i;
        EXPECT_EQ(checks[1].detail, c.gateway_detail) << c.what;
        EXPECT_EQ(checks[2].detail, c.gateway_detail) << c.what;
        // The loopback check shows the report either way.
        EXPECT_EQ(checks[0].detail, c.passed ? reply : c.gateway_detail) << c.what;
    }
}

// An empty route output leaves out the gateway check, giving four checks with DNS at index 2. Exit
// 0 passes whatever standard error holds.
TEST(Diagnosis, AFailedToolShowsItsStandardErrorThenItsReportThenTheRunnersText) {
    const struct {
        const char* what;
        FakeAnswer nslookup;
        bool passed;
        std::string detail;
    } cases[] = {
        {"both streams: standard error wins",
         FakeAnswer{"Server:  router\r\nAddress:  192.168.1.1\r\n",
                    "\r\n*** router can't find localhost: Non-existent domain\r\n", 1},
         false, "*** router can't find localhost: Non-existent domain"},
        {"blank standard error: the report", FakeAnswer{"  Server:  router\r\n", " \r\n", 1}, false,
         "Server:  router"},
        {"nothing printed: the runner's text", FakeAnswer{" ", "\r\n", 2}, false,
         "nslookup exited with code 2"},
        {"exit 0: resolved, whatever standard error holds",
         FakeAnswer{"Server:  router\r\nName:    localhost", "warning", 0}, true,
         "Resolved successfully"},
    };
    for (const auto& c : cases) {
        const auto checks = diagnose(
            {all_pings_answer,
             std::vector{when("Get-NetRoute", ""), when("Invoke-WebRequest", "200")}, c.nslookup});
        ASSERT_EQ(checks.size(), 4u) << c.what;
        EXPECT_EQ(checks[2].passed, c.passed) << c.what;
        EXPECT_EQ(checks[2].detail, c.detail) << c.what;
    }
}

// Without powershell there is no gateway, so its check is left out. The four remaining checks each
// show their runner's launch failure text.
TEST(Diagnosis, WithoutDefaultRouteOrToolsGivesFourFailedChecks) {
    const auto checks = diagnose({std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(describe(checks),
              "Loopback (127.0.0.1) | fail | Failed to run ping: program not found\n"
              "Internet (127.0.0.2) | fail | Failed to run ping: program not found\n"
              "DNS Resolution (localhost) | fail | Failed to run nslookup: program not found\n"
              "HTTPS (localhost) | fail | Failed to run powershell: program not found\n");
}

// Standard output counts whatever the exit code, and the check passes when it holds "200", as in
// "12004" or "Status 200 OK". "204" fails, and so does "200" appearing only in standard error.
TEST(Diagnosis, HttpsPassesOnlyOnASuccessHolding200) {
    const struct {
        FakeAnswer https;
        bool passed;
        std::string detail;
    } cases[] = {
        {when("Invoke-WebRequest", "200"), true, "200"},
        {when("Invoke-WebRequest", "12004"), true, "12004"},
        {when("Invoke-WebRequest", "Status 200 OK", "", 1), true, "Status 200 OK"},
        {when("Invoke-WebRequest", "204"), false, "204"},
        {when("Invoke-WebRequest", "", "(200) refused", 1), false, "(200) refused"},
    };
    for (const auto& c : cases) {
        // No default route: the gateway script prints nothing.
        const auto checks =
            diagnose({all_pings_answer, std::vector{when("Get-NetRoute", ""), c.https},
                      FakeAnswer{"Name: localhost"}});
        ASSERT_EQ(checks.size(), 4u);
        EXPECT_EQ(checks[3].passed, c.passed) << c.detail;
        EXPECT_EQ(checks[3].detail, c.detail);
    }
}

// The route output is trimmed of surrounding blanks and its line end, but the zone suffix "%12" is
// kept in both the check name and the ping target.
TEST(Diagnosis, GatewayTextIsUsedUnchanged) {
    FakeLauncher launcher({
        {"powershell", "Get-NetRoute", qv::platform::ProcessOutput{"  fe80::1%12 \r\n", "", 0}},
        {"ping", "", qv::platform::ProcessOutput{"Reply from fe80::1%12: time<1ms TTL=64", "", 0}},
    });
    const auto checks = qv::care::run_connection_checks(launcher, endpoints);
    ASSERT_EQ(checks.size(), 5u);
    EXPECT_EQ(checks[1].name, "Gateway (fe80::1%12)");
    EXPECT_TRUE(checks[1].passed);
    // calls[2] is the gateway ping: the loopback ping and the route script come first.
    EXPECT_EQ(launcher.calls()[2].arguments, (Strings{"-n", "1", "-w", "3000", "fe80::1%12"}));
}

}  // namespace
