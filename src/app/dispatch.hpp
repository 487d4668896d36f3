#pragma once

#include <string>
#include <string_view>

#include "app/command_call.hpp"
#include "app/command_table.hpp"
#include "app/runtime.hpp"

namespace qv::app {

// Looks the call's name up in the product's command table and starts its task on the
// process-wide run time. True: a task owns the call now (moved from). False: the name is not in
// the table; the call is left untouched for the caller to answer.
bool dispatch_command(CommandCall& call);

// The entry the shell installs as its command handler; passes the call on unchanged.
bool dispatch_command_entry(CommandCall& call);

// "Command {} not found", with the name as received.
std::string command_not_found_text(std::string_view name);

// What the shell calls for every call it does not serve itself: dispatches it, and answers a
// name that is not in the table with "Command {} not found". Never blocks.
void answer_command_call(CommandCall call);

// The same over a table and run time of the caller's own (tests, benchmarks).
void answer_command_call(CommandCall call, const CommandTable& table, Runtime& runtime);

}  // namespace qv::app
