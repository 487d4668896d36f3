/*
 * Converts between UTF-8 and UTF-16 and lower-cases text, all built on decode_utf8, so each
 * routine turns the same invalid input into the same U+FFFD replacements. append_utf8 writes
 * decoded code points back. Lower-casing looks each code point up first in sorted runs of shifted
 * code points, then in a list of one-to-many mappings, both from lower_case_table.inc.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace qv::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Encodes one code point in one to four bytes by range. For example, U+00E9 becomes 0xC3 0xA9,
// from 0xC0 | (0xE9 >> 6) and 0x80 | (0xE9 & 0x3F).
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Code points first..last, every stride-th one counting from first, lower-case to themselves plus
// delta.
struct LowerRun {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    char32_t stride;
};

// One code point whose lower case is the first count entries of to.
struct LowerMulti {
    char32_t from;
    char32_t to[3];
    std::size_t count;
};

#include "platform/lower_case_table.inc"

// The binary search needs kLowerRuns sorted by last. For a run from 0x100 with stride 2, 0x102
// maps by delta, while 0x101 falls through to the multi list and then to itself unchanged.
void append_lower(std::string& out, char32_t cp) {
    const auto run = std::lower_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                      [](const LowerRun& r, char32_t c) { return r.last < c; });
    if (run != std::end(kLowerRuns) && run->first <= cp && (cp - run->first) % run->stride == 0) {
        append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(cp) + run->delta));
        return;
    }
    for (const auto& multi : kLowerMultis) {
        if (multi.from != cp) continue;
        for (std::size_t k = 0; k < multi.count; ++k) append_utf8(out, multi.to[k]);
        return;
    }
    append_utf8(out, cp);
}

}  // namespace

// An invalid sequence advances past its maximal valid prefix, as the Unicode standard advises.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    // lo..hi bounds the second byte only. E0 needs A0 and up and F0 needs 90 and up, refusing
    // overlong forms. ED stops at 9F, refusing surrogates, and F4 stops at 8F, staying at or below
    // U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5 to FF and a stray continuation byte are each one invalid byte.
        ++i;
        return kReplacement;
    }
    std::size_t j = i + 1;
    for (int k = 1; k < len; ++k, ++j) {
        if (j >= s.size()) {
            i = j;
            return kReplacement;
        }
        const auto b = static_cast<std::uint8_t>(s[j]);
        if (b < lo || b > hi) {
            // The offending byte is not consumed, so it starts the next decode: E2 82 41 gives
            // U+FFFD after two bytes, then 'A'.
            i = j;
            return kReplacement;
        }
        lo = 0x80, hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    i = j;
    return cp;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Copy runs of ASCII directly; they are the common case.
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        // Valid sequences come out byte for byte as they went in; each invalid one becomes EF BF
        // BD.
        append_utf8(out, decode_utf8(bytes, i));
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const char32_t cp = decode_utf8(utf8, i);
        // Above the BMP a pair is written. For U+1F600, v = 0xF600, giving 0xD83D and 0xDE00. The
        // decoder never yields a surrogate, so every smaller value is a single unit.
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            append_utf8(out,
                        0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string utf16le_bytes_to_utf8_lossy(std::string_view bytes) {
    // Integer division drops an odd last byte. Each pair is low byte first, so 41 00 is U+0041.
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t k = 0; k < units.size(); ++k) {
        units[k] = static_cast<char16_t>(static_cast<std::uint8_t>(bytes[2 * k]) |
                                         (static_cast<std::uint8_t>(bytes[2 * k + 1]) << 8));
    }
    return utf16_to_utf8_lossy(units);
}

std::string lower_case_full(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) append_lower(out, decode_utf8(utf8, i));
    return out;
}

#ifdef _WIN32
std::wstring widen(std::string_view utf8) {
    const std::u16string u = utf8_to_utf16(utf8);
    // Copies unit by unit, which relies on wchar_t holding UTF-16 units on Windows.
    return std::wstring(u.begin(), u.end());
}

bool has_unpaired_surrogate(std::wstring_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const wchar_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate must be followed at once by a low one; the pair is then skipped
            // whole.
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return true;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

std::string narrow(std::wstring_view wide) {
    const std::u16string u(wide.begin(), wide.end());
    return utf16_to_utf8_lossy(u);
}
#endif

}  // namespace qv::text
