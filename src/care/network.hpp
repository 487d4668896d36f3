#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "care/records.hpp"
#include "care/runner.hpp"
#include "platform/clock.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/process.hpp"

namespace qv::care {

inline constexpr std::string_view local_address_script =
    "(Get-NetIPAddress -AddressFamily IPv4 | Where-Object { $_.InterfaceAlias -notlike "
    "'*Loopback*' -and $_.PrefixOrigin -ne 'WellKnown' } | Select-Object -First 1).IPAddress";
inline constexpr std::string_view dns_servers_script =
    "(Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object { "
    "$_.ServerAddresses.Count -gt 0 } | Select-Object -First 1).ServerAddresses -join ','";
inline constexpr std::string_view administrator_test_script =
    "([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent())."
    "IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)";
inline constexpr std::string_view default_gateway_script =
    "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Select-Object -First 1).NextHop";

inline constexpr std::string_view administrator_required_error =
    "This operation requires administrator privileges. Please restart Quorvanel as "
    "administrator.";
inline constexpr std::uint64_t speed_test_default_bytes = 1'048'576;

// The addresses the speed test and the diagnosis reach out to (build settings in the program).
struct NetworkEndpoints {
    std::string speed_test_url;        // plain-http URL of a test file
    std::string internet_ping_target;  // dotted IPv4 address of a public resolver
    std::string dns_test_domain;       // a well-known domain name
    std::string https_test_url;        // https URL of that domain's web server, no path
};

// Splits at commas, trims each piece and drops the empty ones.
std::vector<std::string> split_dns_servers(std::string_view text);

// Interfaces with their running totals, the first local IPv4 address and the DNS servers.
// Never fails: an unreadable source gives its default.
NetworkStatus collect_network_status(const platform::NetworkInterfaceList& interfaces,
                                     platform::ProcessLauncher& launcher);

// ipconfig /flushdns through the runner; its text or its error text, unchanged.
RunResult flush_dns_cache(platform::ProcessLauncher& launcher);

// True only when the role test prints "true" in any letter case and nothing else.
bool is_administrator(platform::ProcessLauncher& launcher);

// Both netsh resets, each run whatever the other gave, when the program runs as administrator.
RunResult reset_network_stack(platform::ProcessLauncher& launcher);

std::string speed_test_script(std::string_view url);
std::string https_check_script(std::string_view url);

// Times one download of the test file by PowerShell. Fails when PowerShell cannot start or
// the download did not give a byte count.
std::expected<SpeedTestResult, std::string> measure_download_speed(
    platform::ProcessLauncher& launcher, const platform::MonotonicClock& clock,
    std::string_view url);

// Loopback, gateway (when there is a default route), Internet, name resolution and HTTPS.
std::vector<NetworkCheck> run_connection_checks(platform::ProcessLauncher& launcher,
                                                const NetworkEndpoints& endpoints);

}  // namespace qv::care
