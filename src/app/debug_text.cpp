/*
 * Formats text for debug output. debug_quoted makes the input valid UTF-8, then escapes it byte by
 * byte inside double quotes. plain_decimal takes fmt's shortest round-trip rendering of a double
 * and rewrites it without an exponent, always with a fractional part.
 */
#include "app/debug_text.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace qv::app {

std::string debug_quoted(std::string_view text) {
    const std::string valid = qv::text::utf8_lossy(text);
    std::string out;
    // Two extra bytes for the surrounding quotes; escapes can still grow the string past this.
    out.reserve(valid.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < valid.size() &&
                   static_cast<unsigned char>(valid[i + 1]) < 0xa0) {
            // C1 control characters, U+0080 to U+009F.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string plain_decimal(double value) {
    // inf, -inf and nan come back as fmt writes them, with no fraction added.
    if (!std::isfinite(value)) return fmt::format("{}", value);
    // Shortest round-trip digits in scientific form, then laid out without the exponent.
    std::string shortest = fmt::format("{}", value);
    const auto e_pos = shortest.find_first_of("eE");
    if (e_pos == std::string::npos) {
        if (shortest.find('.') == std::string::npos) shortest += ".0";
        return shortest;
    }
    std::string mantissa = shortest.substr(0, e_pos);
    const int exponent = std::atoi(shortest.c_str() + e_pos + 1);
    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    int point = 0;  // digits before the decimal point in the mantissa
    for (char ch : mantissa) {
        if (ch == '.') {
            point = static_cast<int>(digits.size());
        } else {
            digits += ch;
        }
    }
    if (mantissa.find('.') == std::string::npos) point = static_cast<int>(digits.size());
    // Where the point falls within the digits (atoi reads a signed exponent such as +21 or -07).
    // 1.5e-07 gives digits 15, point 1, int_digits -6, so 0. plus six zeros plus 15. 1e+21 gives
    // digits 1, point 1, int_digits 22, so 1, then 21 zeros, then .0.
    const int int_digits = point + exponent;
    std::string out = sign;
    if (int_digits <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-int_digits), '0');
        out += digits;
    } else if (int_digits >= static_cast<int>(digits.size())) {
        out += digits;
        out.append(static_cast<std::size_t>(int_digits) - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(int_digits));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(int_digits));
    }
    return out;
}

}  // namespace qv::app
