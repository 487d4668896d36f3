/*
 * Checks the text conversions byte by byte: lossy UTF-8 cleaning, UTF-16 round trips, full
 * lower-casing and decoding of raw little-endian UTF-16 bytes. Each table row pairs an input with
 * the exact expected output, and the first three tables print the failing row's input or label.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace {

// A truncated multi-byte sequence costs one replacement in total. A surrogate, an overlong form or
// a value above the range costs one replacement per byte.
TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\x81", "\xEF\xBF\xBD"},
        {"a\xC3", "a\xEF\xBF\xBD"},    // truncated two-byte
        {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated three-byte: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // valid four-byte
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(qv::text::utf8_lossy(c.in), c.out) << c.in;
}

// A path with multi-byte characters survives the round trip; each unpaired surrogate, high or low,
// becomes one replacement.
TEST(Utf16, RoundTripsAndReplacesUnpairedSurrogates) {
    const std::string s = "C:\\Temp\\\xC3\xA9\xF0\x9F\x98\x80";
    EXPECT_EQ(qv::text::utf16_to_utf8_lossy(qv::text::utf8_to_utf16(s)), s);
    const std::u16string lone = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
    EXPECT_EQ(qv::text::utf16_to_utf8_lossy(lone),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

// Full mapping can change length, as the row turning one code point into two shows, and a
// title-case letter maps to its lower form.
TEST(LowerCaseFull, MapsEveryCasedLetterAndLeavesTheRest) {
    struct Case {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"ASCII", "Alpha BETA 123_-", "alpha beta 123_-"},
        {"Latin-1", "\xC3\x80\xC3\x89\xC3\x9C\xC3\x9F", "\xC3\xA0\xC3\xA9\xC3\xBC\xC3\x9F"},
        {"Latin Extended-A, every other one", "\xC4\x80\xC4\x81\xC5\xB8",
         "\xC4\x81\xC4\x81\xC3\xBF"},
        {"dotted capital I becomes two code points", "\xC4\xB0", "i\xCC\x87"},
        {"Greek capital sigma, no final form", "\xCE\xA3\xCE\x91\xCE\xA3",
         "\xCF\x83\xCE\xB1\xCF\x83"},
        {"Cyrillic", "\xD0\x96\xD0\x81", "\xD0\xB6\xD1\x91"},
        {"title-case digraph", "\xC7\x85", "\xC7\x86"},
        {"Kelvin sign", "\xE2\x84\xAA", "k"},
        {"Roman numeral", "\xE2\x85\xAB", "\xE2\x85\xBB"},
        {"full-width A", "\xEF\xBC\xA1", "\xEF\xBD\x81"},
        {"Deseret, beyond the basic plane", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
        {"already lower or uncased", "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80",
         "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80"},
        {"invalid UTF-8 decoded lossily", "A\xFF", "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::text::lower_case_full(c.in), c.out) << c.what;
}

// Code units are read in little-endian pairs and a trailing odd byte is dropped, so the three
// bytes of "a\0b" give just "a", and no bytes give an empty string.
TEST(Utf16leBytes, DecodesPairsLossilyAndDropsAnOddLastByte) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {std::string("A\0\xDC\0", 4), "A\xC3\x9C"},
        {std::string("=\xD8\0\xDE", 4), "\xF0\x9F\x98\x80"},
        {std::string("\0\xD8"
                     "b\0",
                     4),
         "\xEF\xBF\xBD"
         "b"},
        {std::string("a\0b", 3), "a"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::text::utf16le_bytes_to_utf8_lossy(c.in), c.out);
}

}  // namespace
