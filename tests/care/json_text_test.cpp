/*
 * Compares two ways of turning directory entries into JSON text: dumping them as an nlohmann
 * value, and writing compact rows with write_json_rows that CommandReply::success_rows rebuilds
 * into records. The rows are a header of key names followed by one array per entry. Rebuilt, they
 * must match the value's text exactly, including escaping, invalid UTF-8, the largest sizes and a
 * missing child count.
 */
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_call.hpp"
#include "care/records.hpp"

namespace {

using Json = nlohmann::ordered_json;
using qv::care::DirectoryEntry;

// What the page got before the entries were written straight to text.
std::string through_json_value(const std::vector<DirectoryEntry>& entries) {
    // Compact output with no ASCII escaping, where invalid UTF-8 is replaced with the replacement
    // character instead of throwing.
    return Json(entries).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string rows_of(const std::vector<DirectoryEntry>& entries) {
    std::string out;
    write_json_rows(out, entries);
    return out;
}

// The rows built back into records, as the page's bridge does, and written out.
std::string written_directly(const std::vector<DirectoryEntry>& entries) {
    return qv::app::CommandReply::success_rows(rows_of(entries)).json_text();
}

TEST(DirectoryEntriesJsonRows, AreTheKeysThenOneRowPerEntry) {
    const std::vector<DirectoryEntry> entries{{"a.txt", "C:\\a.txt", 12, false, std::nullopt},
                                              {"sub", "C:\\sub", 0, true, 3}};
    EXPECT_EQ(rows_of(entries),
              R"([["name","path","sizeBytes","isDir","childCount"],)"
              R"(["a.txt","C:\\a.txt",12,false,null],["sub","C:\\sub",0,true,3]])");
    // With no entries, only the header row is written.
    EXPECT_EQ(rows_of({}), R"([["name","path","sizeBytes","isDir","childCount"]])");
}

TEST(DirectoryEntriesJsonRows, BuiltBackAreTheTextOfTheJsonValue) {
    constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
    constexpr auto max32 = std::numeric_limits<std::uint32_t>::max();
    const struct {
        const char* what;
        std::string name;
        std::uint64_t size;
        bool is_dir;
        std::optional<std::uint32_t> count;
    } cases[] = {
        {"plain", "report.txt", 12, false, std::nullopt},
        {"empty name", "", 0, true, 0},
        {"quotes and backslashes", "say \"hi\" \\ back\\", 1, false, std::nullopt},
        {"control characters", std::string("a\x01\b\t\n\f\r\x1f\x7f", 9) + "z", 2, false,
         std::nullopt},
        {"a NUL byte", std::string("nul\0here", 8), 3, false, std::nullopt},
        {"non-ASCII", "caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80", 4, true, 7},
        {"invalid lead byte", "bad\xff" "byte", 5, false, std::nullopt},
        {"cut sequence inside", "cut\xe2\x82" "x", 6, false, std::nullopt},
        {"cut sequence at the end", "end\xf0\x9f\x98", 7, false, std::nullopt},
        {"overlong form", "over\xc0\xaf" "long", 8, false, std::nullopt},
        {"encoded surrogate", "sur\xed\xa0\x80" "rogate", 9, false, std::nullopt},
        {"lone continuation bytes", "\x80\x80" "a\xbf", 10, false, std::nullopt},
        {"largest sizes", "big", max64, true, max32},
        {"folder that cannot be listed", "locked", 0, true, std::nullopt},
    };
    std::vector<DirectoryEntry> all;
    for (const auto& c : cases) {
        // Each case is checked alone and then all together, so the separators between rows are
        // checked too.
        const DirectoryEntry entry{c.name, "C:\\data\\" + c.name, c.size, c.is_dir, c.count};
        EXPECT_EQ(written_directly({entry}), through_json_value({entry})) << c.what;
        all.push_back(entry);
    }
    EXPECT_EQ(written_directly(all), through_json_value(all));
    // Rebuilt from a header-only row list, no entries give an empty array.
    EXPECT_EQ(written_directly({}), "[]");
}

TEST(DirectoryEntriesJsonRows, MatchOnRandomBytes) {
    // Bytes around every boundary of UTF-8 decoding and JSON escaping.
    const std::string alphabet("a\"\\\x00\x1f\x20\x7f\x80\xbf\xc0\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff",
                               19);
    // The fixed seed keeps the 2000 names the same on every run; each name is 0 to 8 bytes.
    std::mt19937 random(22);
    std::vector<DirectoryEntry> entries;
    for (int i = 0; i < 2000; ++i) {
        std::string name;
        const auto length = random() % 9;
        for (unsigned k = 0; k < length; ++k) name += alphabet[random() % alphabet.size()];
        // The size is a raw 32-bit draw, folders alternate, and the child count stays null.
        entries.push_back({name, "/" + name, random(), i % 2 == 0, std::nullopt});
    }
    for (const auto& e : entries) {
        ASSERT_EQ(written_directly({e}), through_json_value({e})) << testing::PrintToString(e.name);
    }
    EXPECT_EQ(written_directly(entries), through_json_value(entries));
}

}  // namespace
