/*
 * Reads a command's arguments out of the call's JSON. find_arg locates the value under a key, a
 * take_arg overload checks its type and takes it (moving texts out instead of copying them), and
 * invalid_args_text wraps any cause into the full reply text. describe_json_value names the found
 * value inside type messages, so a wrong type reads, for example, "invalid type: integer `5`,
 * expected a string".
 */
#include "app/command_args.hpp"

#include <fmt/format.h>

#include "app/debug_text.hpp"

namespace qv::app {

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", plain_decimal(value.get<double>()));
        case Json::value_t::string:
            return "string " + debug_quoted(value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        // The discarded marker has no description of its own and ends up as "unit value" after the
        // switch.
        case Json::value_t::discarded:
            break;
    }
    return "unit value";
}

namespace detail {
namespace {

std::string type_message(const Json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

}  // namespace

std::expected<Json*, std::string> find_arg(std::string_view command, std::string_view key,
                                           CallArgs& args) {
    auto* json = std::get_if<Json>(&args);
    // A bytes payload has no keys, so every keyed command fails on it with this message; a command
    // without keys never gets here.
    if (!json) {
        return std::unexpected(fmt::format(
            "command {} expected a value for key {} but the IPC call used a bytes payload", command,
            key));
    }
    // A value that is not an object, such as an array or null, is reported as a missing key, just
    // like an object without that key.
    if (json->is_object()) {
        auto it = json->find(key);
        if (it != json->end()) return &*it;
    }
    return std::unexpected(fmt::format("command {} missing required key {}", command, key));
}

std::expected<std::string, std::string> take_arg(Json& value, std::string*) {
    if (!value.is_string()) return std::unexpected(type_message(value, "a string"));
    // Moving leaves the argument's JSON string empty; the task clears the call's arguments after
    // reading anyway.
    return std::move(value.get_ref<std::string&>());
}

std::expected<bool, std::string> take_arg(Json& value, bool*) {
    if (!value.is_boolean()) return std::unexpected(type_message(value, "a boolean"));
    return value.get<bool>();
}

std::expected<std::vector<std::string>, std::string> take_arg(Json& value,
                                                              std::vector<std::string>*) {
    if (!value.is_array()) return std::unexpected(type_message(value, "a sequence"));
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (auto& element : value) {
        // One element that is not a string fails the whole list, and the message describes that
        // element, not the array.
        if (!element.is_string()) return std::unexpected(type_message(element, "a string"));
        texts.push_back(std::move(element.get_ref<std::string&>()));
    }
    return texts;
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

}  // namespace detail
}  // namespace qv::app
