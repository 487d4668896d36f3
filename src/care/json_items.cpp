/*
 * Reads the JSON that PowerShell scripts print. parse_json_value turns the reader's exceptions
 * into error text. json_item_list builds on it to give a list whatever the top-level shape, and
 * json_lookup reads members without throwing.
 */
#include "care/json_items.hpp"

namespace qv::care {

std::expected<nlohmann::json, std::string> parse_json_value(std::string_view output) {
    try {
        return nlohmann::json::parse(output.begin(), output.end());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::vector<nlohmann::json>, std::string> json_item_list(std::string_view output) {
    auto value = parse_json_value(output);
    if (!value) return std::unexpected(std::move(value.error()));
    std::vector<nlohmann::json> items;
    if (value->is_array()) {
        items.reserve(value->size());
        for (auto& element : *value) items.push_back(std::move(element));
    } else if (value->is_object()) {
        items.push_back(std::move(*value));
    }
    return items;
}

const nlohmann::json& json_lookup(const nlohmann::json& value, std::string_view key) {
    // A static null lets a miss return a reference that stays valid after the call returns.
    static const nlohmann::json null_value;
    if (!value.is_object()) return null_value;
    auto found = value.find(key);
    return found == value.end() ? null_value : *found;
}

}  // namespace qv::care
