/*
 * Assembles the ProgramParts this program hands to run_program: facility factories called there in
 * order, the setup hook and command dispatcher from app, the built-in asset store and the context
 * builder.
 */
#include "shell/product_parts.hpp"

#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "shell/program_facilities.hpp"

namespace qv::shell {

ProgramParts product_program_parts() {
    return ProgramParts{
        .single_instance = [] { return single_instance_facility(app::on_second_instance_entry); },
        .process = [] { return process_facility(); },
        .update = [] { return update_facility(); },
        .setup_hook = app::setup_app,
        .command_handler = app::dispatch_command_entry,
        .asset_store = [] { return config::AssetStore::built_in(); },
        .create_context = config::run_context_creation,
    };
}

}  // namespace qv::shell
