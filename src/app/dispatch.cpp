/*
 * Connects incoming command calls to a command table, using either the product table on the global
 * run time or a table and run time the caller supplies, and answers any name the table lacks with
 * a failure reply.
 */
#include "app/dispatch.hpp"

#include <fmt/format.h>

#include "app/product_commands.hpp"
#include "platform/text.hpp"

namespace qv::app {

bool dispatch_command(CommandCall& call) {
    return product_command_table().dispatch(call, Runtime::global());
}

bool dispatch_command_entry(CommandCall& call) {
    return dispatch_command(call);
}

std::string command_not_found_text(std::string_view name) {
    // The reply travels as JSON text, which must be valid UTF-8.
    return fmt::format("Command {} not found", qv::text::utf8_lossy(name));
}

void answer_command_call(CommandCall call) {
    if (!dispatch_command_entry(call)) {
        // dispatch returned false, so the call was not moved from and its name and reply are still
        // there for the failure.
        std::move(call.reply).send(CommandReply::failure(command_not_found_text(call.name)));
    }
}

void answer_command_call(CommandCall call, const CommandTable& table, Runtime& runtime) {
    if (!table.dispatch(call, runtime)) {
        std::move(call.reply).send(CommandReply::failure(command_not_found_text(call.name)));
    }
}

}  // namespace qv::app
