#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/command_call.hpp"

namespace qv::app {

// One argument key of a command and the type its value must have.
template <class T>
struct ArgKey {
    std::string_view name;
};

constexpr ArgKey<std::string> string_key(std::string_view name) {
    return {name};
}
constexpr ArgKey<bool> bool_key(std::string_view name) {
    return {name};
}
constexpr ArgKey<std::vector<std::string>> string_list_key(std::string_view name) {
    return {name};
}

template <class... T>
using ArgKeys = std::tuple<ArgKey<T>...>;

// The keys in the order they are read; the first that cannot be read ends the reading.
template <class... T>
constexpr ArgKeys<T...> keys(ArgKey<T>... k) {
    return {k...};
}

// The found value as the JSON reader's type message names it: null, boolean `true`,
// integer `5`, floating point `1.5`, string "abc", sequence, map.
std::string describe_json_value(const Json& value);

namespace detail {

// The value under `key`, or the cause why there is none.
std::expected<Json*, std::string> find_arg(std::string_view command, std::string_view key,
                                           CallArgs& args);

// Each takes the value (moving texts out) or gives the type message.
std::expected<std::string, std::string> take_arg(Json& value, std::string*);
std::expected<bool, std::string> take_arg(Json& value, bool*);
std::expected<std::vector<std::string>, std::string> take_arg(Json& value,
                                                              std::vector<std::string>*);

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view cause);

template <class T>
bool read_one(std::string_view command, const ArgKey<T>& key, CallArgs& args, T& out,
              std::string& error) {
    auto found = find_arg(command, key.name, args);
    if (!found) {
        error = invalid_args_text(key.name, command, found.error());
        return false;
    }
    auto value = take_arg(**found, static_cast<T*>(nullptr));
    if (!value) {
        error = invalid_args_text(key.name, command, value.error());
        return false;
    }
    out = std::move(*value);
    return true;
}

}  // namespace detail

// Reads every key in order. The error is the complete reply text, e.g.
// "invalid args `name` for command `toggle_startup_item`: command toggle_startup_item missing
// required key name". Keys not listed are ignored; a command without keys reads nothing.
template <class... T>
std::expected<std::tuple<T...>, std::string> read_args(std::string_view command, CallArgs& args,
                                                       const ArgKeys<T...>& arg_keys) {
    std::tuple<T...> values;
    std::string error;
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (
            detail::read_one(command, std::get<I>(arg_keys), args, std::get<I>(values), error) &&
            ...);
    }
    (std::index_sequence_for<T...>{});
    if (!ok) return std::unexpected(std::move(error));
    return values;
}

}  // namespace qv::app
