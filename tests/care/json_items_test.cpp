/*
 * Checks that json_item_list turns command output holding exactly one JSON value into a list of
 * items, with an array giving its elements in order and a bare object giving itself. It also
 * checks that json_lookup yields null instead of failing.
 */
#include "care/json_items.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using qv::care::json_item_list;
using qv::care::json_lookup;

struct ItemListCase {
    const char* output;
    std::size_t items;
};

TEST(JsonItemList, GivesElementsOfArraysAndABareObjectAsOne) {
    // Scalars and null are accepted but give no items, and whitespace around the value is allowed.
    const ItemListCase cases[] = {
        {"[]", 0},
        {"[1, \"a\", null, {\"k\": 1}]", 4},
        {"{\"ThreatName\": \"x\"}", 1},
        {"  \n[{}]\t ", 1},
        {"null", 0},
        {"true", 0},
        {"42", 0},
        {"\"text\"", 0},
    };
    for (const auto& c : cases) {
        auto items = json_item_list(c.output);
        ASSERT_TRUE(items.has_value()) << c.output;
        EXPECT_EQ(items->size(), c.items) << c.output;
    }
}

TEST(JsonItemList, KeepsArrayOrderAndTypes) {
    auto items = json_item_list(R"([{"a":1}, 2, "x"])");
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ((*items)[0], json::parse(R"({"a":1})"));
    EXPECT_EQ((*items)[1], 2);
    EXPECT_EQ((*items)[2], "x");
}

TEST(JsonItemList, RefusesAnythingButExactlyOneValue) {
    // Empty text, extra text before or after the value, two values or a cut-off value are refused
    // with a non-empty message.
    for (const char* output : {"", "   ", "[1] x", "[1][2]", "WARNING: [1]", "{\"a\":", "nul"}) {
        auto items = json_item_list(output);
        ASSERT_FALSE(items.has_value()) << output;
        EXPECT_FALSE(items.error().empty()) << output;
    }
}

TEST(JsonLookup, FindsNullForMissingKeysAndNonObjects) {
    const json object = json::parse(R"({"Key": 5, "Null": null})");
    EXPECT_EQ(json_lookup(object, "Key"), 5);
    // Keys match case-sensitively.
    EXPECT_TRUE(json_lookup(object, "key").is_null());
    EXPECT_TRUE(json_lookup(object, "Null").is_null());
    EXPECT_TRUE(json_lookup(object, "Other").is_null());
    for (const json& other : {json(nullptr), json(3), json("Key"), json::parse(R"([{"Key":5}])")}) {
        EXPECT_TRUE(json_lookup(other, "Key").is_null()) << other.dump();
    }
}

}  // namespace
