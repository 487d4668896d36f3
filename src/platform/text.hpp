#pragma once

#include <string>
#include <string_view>

namespace qv::text {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes the code point at `pos` and moves `pos` past it; an invalid sequence gives U+FFFD
// and moves past its maximal invalid part (at least one byte). `pos` must be inside `s`.
char32_t decode_utf8(std::string_view s, std::size_t& pos);

// UTF-8 to UTF-16; invalid input is decoded lossily first, so this never fails.
std::u16string utf8_to_utf16(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view utf16);

// UTF-16LE bytes to UTF-8, lossily as above; an odd last byte is not a code unit and is dropped.
std::string utf16le_bytes_to_utf8_lossy(std::string_view bytes);

// The full Unicode lower-case mapping of each code point (so U+0130 becomes "i\u0307"), with no
// context rule; invalid UTF-8 is decoded lossily first.
std::string lower_case_full(std::string_view utf8);

#ifdef _WIN32
std::wstring widen(std::string_view utf8);
// Whether wide text holds a surrogate that is not part of a pair, so is not valid Unicode.
bool has_unpaired_surrogate(std::wstring_view wide);
std::string narrow(std::wstring_view wide);
#endif

}  // namespace qv::text
