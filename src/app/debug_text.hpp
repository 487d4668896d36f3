#pragma once

#include <string>
#include <string_view>

namespace qv::app {

// The text in double quotes with quotes, backslashes and control characters escaped, the way a
// debug print shows a string: `say "hi"` -> `"say \"hi\""`, a tab -> `\t`, U+001B -> `\u{1b}`.
// Invalid UTF-8 is replaced by U+FFFD first.
std::string debug_quoted(std::string_view text);

// A number written in plain decimal without exponent and always with a fraction: 1 -> "1.0",
// 1e21 -> "1000000000000000000000.0", 1.5e-7 -> "0.00000015". Shortest digits that read back.
std::string plain_decimal(double value);

}  // namespace qv::app
