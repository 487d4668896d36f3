#include "app/product_commands.hpp"

#include "app/command_task.hpp"
#include "care/cleanup.hpp"
#include "care/defender.hpp"
#include "care/disk.hpp"
#include "care/health.hpp"
#include "care/maintenance.hpp"
#include "care/startup.hpp"
#include "care/runner.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/registry.hpp"
#include "platform/volumes.hpp"

namespace qv::app {

std::vector<CommandRow> product_command_rows() {
    using platform::system_environment;
    using platform::system_file_system;
    using platform::system_registry;
    using platform::system_volume_list;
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
    };
}

const CommandTable& product_command_table() {
    static const CommandTable table(product_command_rows());
    return table;
}

}  // namespace qv::app
