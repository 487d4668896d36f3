#include "care/json_text.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace qv::care::json_text {

void append_string(std::string& out, std::string_view s) {
    // Plain printable ASCII is copied as it is; anything else (escapes, other UTF-8, invalid
    // bytes) goes through nlohmann's own writer, so the text cannot differ from a dump.
    bool plain = true;
    for (const char c : s) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out += s;
        out += '"';
        return;
    }
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false,
                                               nlohmann::json::error_handler_t::replace);
}

void append_number(std::string& out, std::uint64_t n) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

void append_bool(std::string& out, bool b) {
    out += b ? "true" : "false";
}

void append_optional_number(std::string& out, std::optional<std::uint32_t> n) {
    if (n) {
        append_number(out, *n);
    } else {
        out += "null";
    }
}

}  // namespace qv::care::json_text
