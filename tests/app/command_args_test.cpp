/*
 * Tests how a command's arguments are read from a call's JSON and how read failures are worded.
 * describe_json_value gives a value's kind and its literal, and debug_quoted quotes a string with
 * backslash and code-point escapes; both pieces appear inside the error texts. read_args takes a
 * command name, the call's CallArgs and a key table built with keys(...). It walks the table in
 * order and returns either a tuple of typed values or the first error, prefixed with the key and
 * the command. toggle_error and clean_error reduce a read to its error text, or to "(read)" on
 * success, so the cases compare plain strings.
 */
#include "app/command_args.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/debug_text.hpp"

namespace qv::app {
namespace {

// Floating values always keep a fractional part and are written without an exponent, so 1.0 stays
// `1.0` and 1e21 expands to 22 digits. Strings are shown quoted with escapes, while arrays and
// objects are named only by their kind, without their contents.
TEST(DescribeJsonValue, NamesTheFoundValueLikeTheJsonReader) {
    const struct {
        Json value;
        std::string text;
    } cases[] = {
        {Json(nullptr), "null"},
        {Json(true), "boolean `true`"},
        {Json(false), "boolean `false`"},
        {Json(5), "integer `5`"},
        {Json(-5), "integer `-5`"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
        {Json(1.5), "floating point `1.5`"},
        {Json(1.0), "floating point `1.0`"},
        {Json(-0.25), "floating point `-0.25`"},
        {Json(1e21), "floating point `1000000000000000000000.0`"},
        {Json(1.5e-7), "floating point `0.00000015`"},
        {Json("abc"), "string \"abc\""},
        {Json("say \"hi\"\n"), "string \"say \\\"hi\\\"\\n\""},
        {Json::array({"a"}), "sequence"},
        {Json::object(), "map"},
    };
    // The input's dump is streamed into the failure message so that a failing case can be told
    // apart from the others.
    for (const auto& c : cases) EXPECT_EQ(describe_json_value(c.value), c.text) << c.value.dump();
}

TEST(DebugQuoted, EscapesLikeADebugPrintedString) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"boom", "\"boom\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\r\n", "\"tab\\there\\r\\n\""},
        {std::string("nul\0end", 7), "\"nul\\0end\""},
        {"\x1b[0m", "\"\\u{1b}[0m\""},
        {"\x7f", "\"\\u{7f}\""},
        {"\xc2\x85", "\"\\u{85}\""},
        {"it's caf\xc3\xa9", "\"it's caf\xc3\xa9\""},
        {"bad\xff", "\"bad\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted);
}

// The order of keys in a table is both the order read_args checks them and the order of the
// returned tuple. toggle_keys yields (string, bool, string) and clean_keys yields (string, vector
// of strings).
constexpr auto toggle_keys = keys(string_key("name"), bool_key("enabled"), string_key("location"));
constexpr auto clean_keys = keys(string_key("label"), string_list_key("categoryIds"));

// The fixed text "(read)" on success lets success and error cases share one EXPECT_EQ against a
// string.
std::string toggle_error(CallArgs args) {
    auto read = read_args("toggle_startup_item", args, toggle_keys);
    return read ? std::string("(read)") : read.error();
}

std::string clean_error(CallArgs args) {
    auto read = read_args("clean_items", args, clean_keys);
    return read ? std::string("(read)") : read.error();
}

// Args that are not an object, an empty object, or an object holding other keys but not name all
// report name as missing, because name comes first in the table. A wrong type is reported with the
// found value as describe_json_value names it, so the string "true" and the integer 1 are both
// refused as booleans. A bytes payload fails at the first key with its own wording.
TEST(ReadArgs, FirstUnreadableKeyInTableOrderGivesTheError) {
    const std::string missing_name =
        "invalid args `name` for command `toggle_startup_item`: command toggle_startup_item "
        "missing required key name";
    const struct {
        CallArgs args;
        std::string error;
    } cases[] = {
        {Json::object(), missing_name},
        {Json::array({"x", true, "y"}), missing_name},
        {Json("name"), missing_name},
        {Json(nullptr), missing_name},
        {Json{{"location", "HKCU"}, {"enabled", true}}, missing_name},
        {Json{{"name", "App"}},
         "invalid args `enabled` for command `toggle_startup_item`: command toggle_startup_item "
         "missing required key enabled"},
        {Json{{"name", "App"}, {"enabled", "true"}},
         "invalid args `enabled` for command `toggle_startup_item`: invalid type: string "
         "\"true\", expected a boolean"},
        {Json{{"name", "App"}, {"enabled", 1}},
         "invalid args `enabled` for command `toggle_startup_item`: invalid type: integer `1`, "
         "expected a boolean"},
        {Json{{"name", nullptr}, {"enabled", true}, {"location", "HKCU"}},
         "invalid args `name` for command `toggle_startup_item`: invalid type: null, expected a "
         "string"},
        {Json{{"name", "App"}, {"enabled", nullptr}, {"location", "HKCU"}},
         "invalid args `enabled` for command `toggle_startup_item`: invalid type: null, expected "
         "a boolean"},
        {Json{{"name", "App"}, {"enabled", false}, {"location", Json::object()}},
         "invalid args `location` for command `toggle_startup_item`: invalid type: map, expected "
         "a string"},
        {std::vector<std::uint8_t>{1, 2, 3},
         "invalid args `name` for command `toggle_startup_item`: command toggle_startup_item "
         "expected a value for key name but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        EXPECT_EQ(toggle_error(args), c.error);
    }
}

// Values come back byte for byte with their surrounding spaces. Key lookup is case sensitive, so
// "Name" is not taken for "name". The unknown key "extra" causes no error, and the order of keys
// in the object does not matter.
TEST(ReadArgs, TakesValuesAsSentAndIgnoresOtherKeys) {
    CallArgs args = Json{{"extra", 1},
                         {"location", " HKCU\\Software "},
                         {"enabled", false},
                         {"name", "  My App  "},
                         {"Name", "other"}};
    auto read = read_args("toggle_startup_item", args, toggle_keys);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::get<0>(*read), "  My App  ");
    EXPECT_EQ(std::get<1>(*read), false);
    EXPECT_EQ(std::get<2>(*read), " HKCU\\Software ");
}

// A string list is returned in the order sent, keeping duplicates and empty strings. An empty
// array gives an empty vector rather than an error, and an empty label string is accepted.
TEST(ReadArgs, StringListKeepsOrderAndDuplicates) {
    CallArgs args = Json{{"label", ""}, {"categoryIds", {"b", "a", "b", ""}}};
    auto read = read_args("clean_items", args, clean_keys);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::get<1>(*read), (std::vector<std::string>{"b", "a", "b", ""}));

    CallArgs empty = Json{{"label", "x"}, {"categoryIds", Json::array()}};
    auto read_empty = read_args("clean_items", empty, clean_keys);
    ASSERT_TRUE(read_empty) << read_empty.error();
    EXPECT_TRUE(std::get<1>(*read_empty).empty());
}

// A wrong element is reported with that element's own description against "expected a string". A
// value that is not an array at all is reported against "expected a sequence". In both cases the
// prefix names the list key, with no element index.
TEST(ReadArgs, StringListErrorsNameTheElementOrTheWholeValue) {
    const std::string prefix = "invalid args `categoryIds` for command `clean_items`: ";
    const struct {
        Json list;
        std::string cause;
    } cases[] = {
        {Json::array({"temp", 3}), "invalid type: integer `3`, expected a string"},
        {Json::array({"temp", nullptr}), "invalid type: null, expected a string"},
        {Json::array({Json::array()}), "invalid type: sequence, expected a string"},
        {Json("temp"), "invalid type: string \"temp\", expected a sequence"},
        {Json::object(), "invalid type: map, expected a sequence"},
        {Json(nullptr), "invalid type: null, expected a sequence"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_error(Json{{"label", "x"}, {"categoryIds", c.list}}), prefix + c.cause);
    }
}

// With an empty key table nothing is looked up, so read_args succeeds for every payload: null, a
// stray key, or bytes.
TEST(ReadArgs, CommandWithoutKeysReadsNothing) {
    for (CallArgs args :
         {CallArgs(Json::object()), CallArgs(Json(nullptr)), CallArgs(Json{{"unexpected", 1}}),
          CallArgs(std::vector<std::uint8_t>{7})}) {
        EXPECT_TRUE(read_args("get_disk_overview", args, keys()));
    }
}

}  // namespace
}  // namespace qv::app
