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

#ifdef _WIN32
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
#endif

}  // namespace qv::text
