#pragma once

#include <vector>

#include "app/command_table.hpp"

namespace qv::app {

// The product's commands. Adding one is one entry in the list of product_commands.cpp:
//
//   command_row("<name>", keys(<key>...), [before(<step>),] <work> [, after(<step>)])
//
// - keys: read in this order from the call's JSON object; each is
//     string_key("path")              JSON string           -> std::string
//     bool_key("full")                JSON true or false    -> bool
//     string_list_key("categoryIds")  JSON array of strings -> std::vector<std::string>
//   keys() for a command without arguments. Other keys of the object are ignored.
// - before (optional, runs in the task): gets the read values as parameters and returns
//   std::expected<Input, std::string>; an error text becomes the reply and the work does not run.
//   A std::tuple Input is spread over the work's parameters.
// - work (runs on the blocking pool): gets the read values (or the before step's Input) as
//   parameters and returns std::expected<Value, std::string>, or a plain Value when it never
//   fails. Value may be a record, a std::vector of records, a std::string, or void/std::monostate
//   (replied as null). A thrown exception is replied as "Task join error: task N panicked ...".
// - after (optional, runs in the task): gets the Value and returns std::expected<Result,
// std::string>
//   or a plain Result, e.g. parsing a script's output into records.
// Records are written through their `void to_json(Json&, const Record&)`, found by ADL.
//
// Examples:
//   command_row("scan_directory", keys(string_key("path")),
//               [](std::string path) { return care::scan_directory(path, fs); }),
//   command_row("toggle_startup_item",
//               keys(string_key("name"), bool_key("enabled"), string_key("location")),
//               [](std::string name, bool enabled, std::string location) {...}),
//   command_row("start_defender_scan", keys(string_key("scanType")),
//               before([](std::string type) { return care::defender_scan_script(type); }),
//               [](std::string script) { return care::run_powershell(script); }),
//   command_row("get_defender_threats", keys(), [] { return care::run_powershell(script); },
//               after([](std::string output) { return care::parse_threats(output); })),
std::vector<CommandRow> product_command_rows();

// Built once from product_command_rows() on first use.
const CommandTable& product_command_table();

}  // namespace qv::app
