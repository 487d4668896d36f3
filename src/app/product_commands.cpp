#include "app/product_commands.hpp"

#include "app/command_task.hpp"
#include "care/cleanup.hpp"
#include "care/disk.hpp"
#include "care/runner.hpp"
#include "care/storage.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/volumes.hpp"

namespace qv::app {

std::vector<CommandRow> product_command_rows() {
    using platform::system_environment;
    using platform::system_file_system;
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
    static const CommandTable table(product_command_rows());
    return table;
}

}  // namespace qv::app
