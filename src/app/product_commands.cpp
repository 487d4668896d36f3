/*
 * Builds the product's command table. Each row binds a command name and the JSON keys it reads to
 * a lambda that calls into the care layer with the process's real platform services. Those
 * services (environment, file system, registry, volumes, tool launcher, network interfaces, clock)
 * are fetched inside each lambda, so they are obtained on every run rather than once when the
 * table is built. Script-based commands split into a PowerShell run plus an after step that parses
 * its output. start_defender_scan first turns its scan type into a script in a before step.
 * product_command_table builds the rows once, and every dispatch shares that one table.
 */
#include "app/product_commands.hpp"

#include "app/command_task.hpp"
#include "care/cleanup.hpp"
#include "care/defender.hpp"
#include "care/disk.hpp"
#include "care/health.hpp"
#include "care/maintenance.hpp"
#include "care/network.hpp"
#include "care/runner.hpp"
#include "care/startup.hpp"
#include "care/storage.hpp"
#include "config/build_settings.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/registry.hpp"
#include "platform/volumes.hpp"
#include "platform/windows_tools.hpp"

namespace qv::app {
namespace {

// Braced initialisation is positional, so the order must follow care::NetworkEndpoints: speed test
// URL, ping target, DNS test domain, HTTPS test URL. Each setting is copied into an owned
// std::string.
care::NetworkEndpoints network_endpoints() {
    namespace settings = config::build_settings;
    return {std::string(settings::speed_test_url()), std::string(settings::internet_ping_target()),
            std::string(settings::dns_test_domain()), std::string(settings::https_test_url())};
}

}  // namespace

std::vector<CommandRow> product_command_rows() {
    using platform::system_environment;
    using platform::system_file_system;
    using platform::system_registry;
    using platform::system_volume_list;
    // In the rows built on care::run_powershell, the work only returns the script's raw output.
    // Parsing happens in the after step, which runs in the task rather than on the blocking pool.
    return {
        command_row(
            "get_cleanable_items", keys(),
            [] { return care::get_cleanable_items(system_environment(), system_file_system()); }),
        command_row("clean_items", keys(string_list_key("categoryIds")),
                    [](std::vector<std::string> ids) {
                        return care::clean_items(ids, system_environment(), system_file_system());
                    }),
        command_row("get_disk_overview", keys(),
                    [] { return care::get_disk_overview(system_volume_list()); }),
        command_row(
            "scan_directory", keys(string_key("path")),
            [](std::string path) { return care::scan_directory(path, system_file_system()); }),
        command_row("run_maintenance", keys(bool_key("full")),
                    [](bool full) {
                        // A fresh care system is built on each call, inside the work, so it lives
                        // only for that one run.
                        auto system = care::system_care_system();
                        return care::run_maintenance_steps(full, system);
                    }),
        command_row("get_system_summary", keys(),
                    [] {
                        auto system = care::system_care_system();
                        return care::compute_system_summary(system);
                    }),
        command_row("get_startup_items", keys(),
                    [] {
                        return care::get_startup_items(system_registry(), system_environment(),
                                                       system_file_system());
                    }),
        command_row("toggle_startup_item",
                    keys(string_key("name"), bool_key("enabled"), string_key("location")),
                    [](std::string name, bool enabled, std::string location) {
                        // Parameters take the key values in the order the keys are listed.
                        // Reordering the keys without the parameters would swap the two string
                        // arguments, name and location, and still compile.
                        return care::toggle_startup_item(system_registry(), name, enabled,
                                                         location);
                    }),
        command_row(
            "get_defender_status", keys(),
            [] { return care::run_powershell(care::defender_status_script); },
            after([](std::string output) { return care::parse_defender_status(output); })),
        command_row(
            "get_defender_threats", keys(),
            [] { return care::run_powershell(care::defender_threats_script); },
            after([](std::string output) { return care::parse_defender_threats(output); })),
        command_row("start_defender_scan", keys(string_key("scanType")),
                    before([](std::string type) { return care::defender_scan_script(type); }),
                    [](std::string script) { return care::run_powershell(script); }),
        command_row("get_network_status", keys(),
                    [] {
                        return care::collect_network_status(platform::system_network_interfaces(),
                                                            platform::windows_tool_launcher());
                    }),
        command_row("flush_dns", keys(),
                    [] { return care::flush_dns_cache(platform::windows_tool_launcher()); }),
        command_row("reset_network_adapter", keys(),
                    [] { return care::reset_network_stack(platform::windows_tool_launcher()); }),
        command_row("run_speed_test", keys(),
                    [] {
                        // Unlike diagnose_connection, this passes the build setting straight
                        // through instead of copying it, and it also receives the monotonic clock.
                        return care::measure_download_speed(
                            platform::windows_tool_launcher(), platform::system_monotonic_clock(),
                            config::build_settings::speed_test_url());
                    }),
        command_row("diagnose_connection", keys(),
                    [] {
                        // network_endpoints() runs on each call, so the endpoints are rebuilt from
                        // the build settings every time.
                        return care::run_connection_checks(platform::windows_tool_launcher(),
                                                           network_endpoints());
                    }),
        command_row(
            "get_disk_health", keys(),
            [] { return care::run_powershell(care::disk_health_script); },
            after([](std::string output) { return care::disk_health_from_output(output); })),
        command_row(
            "get_disk_fragmentation", keys(),
            [] { return care::run_powershell(care::fragmentation_script); },
            after([](std::string output) { return care::fragmentation_from_output(output); })),
        command_row("get_disk_usage_warnings", keys(),
                    [] { return care::collect_disk_usage_warnings(system_volume_list()); }),
    };
}

const CommandTable& product_command_table() {
    // A function-local static is initialised exactly once, even if the first calls race, so
    // product_command_rows() runs only once per process.
    static const CommandTable table(product_command_rows());
    return table;
}

}  // namespace qv::app
