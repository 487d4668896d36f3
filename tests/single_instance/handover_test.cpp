#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/single_instance.hpp"

namespace {

using qv::shell::decode_handover;
using qv::shell::encode_handover;
using namespace std::string_literals;

TEST(HandoverText, EncodesDirectoryBarArgumentsAndOneNul) {
    struct Case {
        std::string cwd;
        std::vector<std::string> args;
        std::string text;
    };
    const Case cases[] = {
        {"/home/u", {"/opt/q/quorvanel", "--flag"}, "/home/u|/opt/q/quorvanel|--flag\0"s},
        {"", {"prog"}, "|prog\0"s},  // unreadable directory: empty field
        {"C:\\Users\\Ünï", {"a", "", "b"}, "C:\\Users\\Ünï|a||b\0"s},  // empty arguments kept
        {"/d", {}, "/d|\0"s},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_handover(c.cwd, c.args), c.text) << c.text;
}

TEST(HandoverText, DecodesLenientlyAndSplitsAtEveryBar) {
    struct Case {
        std::string bytes;
        std::string cwd;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"/home/u|prog|--x\0"s, "/home/u", {"prog", "--x"}},
        // A "|" inside an argument or the directory gives more fields than were sent.
        {"/a|b|prog|x|y\0"s, "/a", {"b", "prog", "x", "y"}},
        {"|prog\0"s, "", {"prog"}},
        {"/d||\0"s, "/d", {"", ""}},
        // Only the bytes before the first NUL count.
        {"/d|prog\0junk|more"s, "/d", {"prog"}},
        // No NUL at all: the whole buffer, and nothing past it.
        {"/d|prog"s, "/d", {"prog"}},
        {""s, "", {}},
        // Invalid UTF-8 becomes U+FFFD.
        {"/h\xff|p\xc3\0"s, "/h\xEF\xBF\xBD", {"p\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        const auto h = decode_handover(c.bytes);
        EXPECT_EQ(h.cwd, c.cwd) << c.bytes;
        EXPECT_EQ(h.args, c.args) << c.bytes;
    }
}

TEST(HandoverText, RoundTripsArgumentsWithoutBars) {
    const std::vector<std::string> args = {"C:\\Program Files\\Q\\quorvanel.exe", "--minimized",
                                           "日本語"};
    const auto h = decode_handover(encode_handover("C:\\work", args));
    EXPECT_EQ(h.cwd, "C:\\work");
    EXPECT_EQ(h.args, args);
}

}  // namespace
