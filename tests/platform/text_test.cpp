#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\x81", "\xEF\xBF\xBD"},
        {"a\xC3", "a\xEF\xBF\xBD"},                        // truncated two-byte
        {"\xE2\x82", "\xEF\xBF\xBD"},                      // truncated three-byte: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // valid four-byte
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(qv::text::utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf16, RoundTripsAndReplacesUnpairedSurrogates) {
    const std::string s = "C:\\Temp\\\xC3\xA9\xF0\x9F\x98\x80";
    EXPECT_EQ(qv::text::utf16_to_utf8_lossy(qv::text::utf8_to_utf16(s)), s);
    const std::u16string lone = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
    EXPECT_EQ(qv::text::utf16_to_utf8_lossy(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
