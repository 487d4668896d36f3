#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Pieces of JSON text written straight into a string, for results too large to go through a
// JSON value first. Each writes exactly what nlohmann's dump(-1, ' ', false, replace) writes.
namespace qv::care::json_text {

// A JSON string: quoted, escaped, bytes that are not UTF-8 replaced by U+FFFD.
void append_string(std::string& out, std::string_view s);
void append_number(std::string& out, std::uint64_t n);
void append_bool(std::string& out, bool b);
// An absent value is null.
void append_optional_number(std::string& out, std::optional<std::uint32_t> n);

}  // namespace qv::care::json_text
