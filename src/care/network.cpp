#include "care/network.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace qv::care {
namespace {

// A run judged by its exit status, for the tools whose report is printed whether or not the
// target answered (ping prints its statistics either way). With a reply mark the report must
// also hold it: Windows ping ends with 0 on any reply, and a router's "Destination host
// unreachable" is one; only an echo reply has a "TTL=", in every language version of ping.
struct ToolVerdict {
    bool succeeded = false;
    std::string text;  // the tool's own report or reason, else the runner's error text
};

ToolVerdict run_judged_by_exit_code(platform::ProcessLauncher& launcher, std::string_view program,
                                    const std::vector<std::string>& arguments,
                                    std::string_view reply_mark = {}) {
    auto output = start_hidden_command(launcher, program, arguments);
    if (!output) return {false, std::move(output.error())};
    auto report = decode_tool_output(output->standard_output);
    if (output->exit_code == 0 && report.find(reply_mark) != std::string::npos)
        return {true, std::move(report)};
    // The reason goes to standard error where the tool splits its streams (nslookup prints
    // only its server lines on standard output and the failed lookup on standard error).
    auto reason = decode_tool_output(output->standard_error);
    if (reason.empty()) reason = std::move(report);
    if (reason.empty()) reason = exited_with_code_text(program, output->exit_code);
    return {false, std::move(reason)};
}

std::string text_of(RunResult run) {
    return run ? std::move(*run) : std::move(run.error());
}

// An optional "+" and ASCII digits only, within 64 bits.
std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// No code point outside ASCII lower-cases to one of the letters of "true", so for the one
// comparison made ASCII lower-casing answers as Unicode's would.
std::string lower_case(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

}  // namespace

std::vector<std::string> split_dns_servers(std::string_view text) {
    std::vector<std::string> servers;
    for (;;) {
        const auto comma = text.find(',');
        auto piece = trim_white_space(text.substr(0, comma));
        if (!piece.empty()) servers.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return servers;
}

NetworkStatus collect_network_status(const platform::NetworkInterfaceList& interfaces,
                                     platform::ProcessLauncher& launcher) {
    NetworkStatus status;
    for (auto& i : interfaces.interfaces())
        status.adapters.push_back({std::move(i.name), i.received_bytes, i.transmitted_bytes});
    if (auto address = run_powershell(launcher, local_address_script))
        status.local_ip = std::move(*address);
    status.dns_servers =
        split_dns_servers(run_powershell(launcher, dns_servers_script).value_or(""));
    return status;
}

RunResult flush_dns_cache(platform::ProcessLauncher& launcher) {
    return run_hidden_command(launcher, "ipconfig", {"/flushdns"});
}

bool is_administrator(platform::ProcessLauncher& launcher) {
    return lower_case(run_powershell(launcher, administrator_test_script).value_or("")) == "true";
}

RunResult reset_network_stack(platform::ProcessLauncher& launcher) {
    if (!is_administrator(launcher))
        return std::unexpected(std::string(administrator_required_error));
    auto winsock = text_of(run_hidden_command(launcher, "netsh", {"winsock", "reset"}));
    auto ip = text_of(run_hidden_command(launcher, "netsh", {"int", "ip", "reset"}));
    return fmt::format("{}\n{}\nA restart may be required for changes to take effect.", winsock,
                       ip);
}

std::string speed_test_script(std::string_view url) {
    return fmt::format(
        "$ProgressPreference = 'SilentlyContinue'; (Invoke-WebRequest -Uri '{}' "
        "-UseBasicParsing).Content.Length",
        url);
}

std::string https_check_script(std::string_view url) {
    return fmt::format(
        "$ProgressPreference = 'SilentlyContinue'; try {{ $r = Invoke-WebRequest -Uri '{}' "
        "-UseBasicParsing -TimeoutSec 5; Write-Output $r.StatusCode }} catch {{ Write-Error "
        "$_.Exception.Message; exit 1 }}",
        url);
}

std::expected<SpeedTestResult, std::string> measure_download_speed(
    platform::ProcessLauncher& launcher, const platform::MonotonicClock& clock,
    std::string_view url) {
    const auto start = clock.now();
    const auto script = speed_test_script(url);
    // Started here rather than through the runner, so the clock covers exactly this process.
    auto output = launcher.run(powershell_program, powershell_arguments(script));
    if (!output) return std::unexpected(fmt::format("Speed test failed: {}", output.error()));
    const auto elapsed = std::max(clock.now() - start, std::chrono::nanoseconds::zero());
    const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(elapsed);
    const auto s = static_cast<std::uint64_t>(whole_seconds.count());
    const auto n = static_cast<std::uint64_t>((elapsed - whole_seconds).count());

    const auto printed = decode_tool_output(output->standard_output);
    const auto bytes = parse_byte_count(printed);
    // Without a byte count there was no download to time: a speed made up from a default size
    // would pass a failure off as a result.
    if (!bytes) {
        auto reason = decode_tool_output(output->standard_error);
        if (reason.empty()) reason = "the download did not complete";
        return std::unexpected(fmt::format("Speed test failed: {}", reason));
    }

    const double secs = static_cast<double>(s) + static_cast<double>(n) / 1'000'000'000.0;
    SpeedTestResult result;
    if (secs > 0) {
        result.download_mbps =
            std::round(static_cast<double>(*bytes) * 8.0 / secs / 1'000'000.0 * 100.0) / 100.0;
    }
    result.file_size_bytes = *bytes;
    result.duration_ms = s * 1000 + n / 1'000'000;
    return result;
}

std::vector<NetworkCheck> run_connection_checks(platform::ProcessLauncher& launcher,
                                                const NetworkEndpoints& endpoints) {
    std::vector<NetworkCheck> checks;
    const auto ping = [&](std::string_view wait_ms, const std::string& target) {
        return run_judged_by_exit_code(launcher, "ping",
                                       {"-n", "1", "-w", std::string(wait_ms), target}, "TTL=");
    };
    const auto reachable = [](ToolVerdict verdict) {
        return verdict.succeeded ? std::string("Reachable") : std::move(verdict.text);
    };

    auto loopback = ping("2000", "127.0.0.1");
    checks.push_back({"Loopback (127.0.0.1)", loopback.succeeded, std::move(loopback.text)});

    const auto gateway = run_powershell(launcher, default_gateway_script).value_or("");
    if (!gateway.empty()) {
        auto verdict = ping("3000", gateway);
        const bool passed = verdict.succeeded;
        checks.push_back(
            {fmt::format("Gateway ({})", gateway), passed, reachable(std::move(verdict))});
    }

    auto internet = ping("3000", endpoints.internet_ping_target);
    const bool internet_passed = internet.succeeded;
    checks.push_back({fmt::format("Internet ({})", endpoints.internet_ping_target), internet_passed,
                      reachable(std::move(internet))});

    auto lookup = run_judged_by_exit_code(launcher, "nslookup", {endpoints.dns_test_domain});
    const bool resolved = lookup.succeeded;
    checks.push_back({fmt::format("DNS Resolution ({})", endpoints.dns_test_domain), resolved,
                      resolved ? std::string("Resolved successfully") : std::move(lookup.text)});

    auto https = run_powershell(launcher, https_check_script(endpoints.https_test_url));
    const bool https_passed = https && https->find("200") != std::string::npos;
    checks.push_back({fmt::format("HTTPS ({})", endpoints.dns_test_domain), https_passed,
                      text_of(std::move(https))});
    return checks;
}

}  // namespace qv::care
