#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Reading the JSON that the PowerShell scripts write through ConvertTo-Json.
namespace qv::care {

// The whole text as one JSON value: an array gives its elements, an object a list of itself
// (ConvertTo-Json writes a one-element list as the bare object), anything else an empty list.
// Failure carries the JSON reader's description; an empty text is a failure too.
std::expected<std::vector<nlohmann::json>, std::string> json_item_list(std::string_view output);

// One JSON value from the whole text (white space around it allowed), or the reader's
// description of why it is not one.
std::expected<nlohmann::json, std::string> parse_json_value(std::string_view output);

// The value under `key` (exact, case-sensitive), or null when `value` is not an object or
// lacks the key.
const nlohmann::json& json_lookup(const nlohmann::json& value, std::string_view key);

}  // namespace qv::care
