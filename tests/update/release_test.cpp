/*
 * Tests how the unsigned release description is read. parse_release_version accepts only a strict
 * dotted form, and compare_release_versions orders versions number by number, puts a pre-release
 * before its release and ignores build data. platform_keys lists the keys to try, most specific
 * first, and parse_release takes the entry of the first key present or names the missing field or
 * wrong shape. Each test walks a table of cases under SCOPED_TRACE, so a failure names the case it
 * came from.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/command_call.hpp"
#include "shell/update/release.hpp"

namespace qv::shell::update {
namespace {

TEST(ReleaseVersion, ComparesNumbersPartByPartAndPutsPreReleasesFirst) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"1.0.5", "1.0.4", 1},      {"1.0.4", "1.0.4", 0},     {"1.0.10", "1.0.9", 1},
        {"1.0", "1.0.0", 0},        {"2", "10", -1},           {"1.0.5-beta", "1.0.5", -1},
        {"1.0.5-beta", "1.0.4", 1}, {"1.0.5-b", "1.0.5-a", 1}, {"1.0.4+build7", "1.0.4", 0},
        {"0.9.99", "1.0.0", -1},    {"1.2.3.4", "1.2.3", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        auto a = parse_release_version(c.a);
        auto b = parse_release_version(c.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(compare_release_versions(*a, *b), c.expected);
        // Swapping the arguments must negate the result, so an ordering that is wrong only one way
        // round still fails.
        EXPECT_EQ(compare_release_versions(*b, *a), -c.expected);
    }
}

// Pre-releases in their published precedence: each one is older than every one after it, read
// either way round. Numbers beyond 64 bits and long runs of one kind compare by value.
TEST(ReleaseVersion, OrdersPreReleasesIdentifierByIdentifier) {
    // The list is in ascending order, so comparing indexes i and j gives the expected sign. All 22
    // × 22 = 484 pairs are checked, each entry against itself included. "rc.-1", "rc.0a", "rc.A"
    // and "rc.a" are not all digits, so they sort after every numeric identifier and then by
    // character: '-' (0x2D) < '0' < 'A' < 'a'.
    const std::vector<std::string> ordered{
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0-rc.9",
        "1.0.0-rc.10",
        "1.0.0-rc.10.1",
        "1.0.0-rc.99999999999999999999",
        "1.0.0-rc.100000000000000000000",
        "1.0.0-rc." + std::string(200, '9'),
        "1.0.0-rc.-1",
        "1.0.0-rc.0a",
        "1.0.0-rc.A",
        "1.0.0-rc.a",
        "1.0.0",
        "1.0.1-9",
        "1.0.1-10",
        "1.0.1-" + std::string(240, 'a'),
        "1.0.1",
    };
    for (std::size_t i = 0; i < ordered.size(); ++i)
        for (std::size_t j = 0; j < ordered.size(); ++j) {
            // Traces are cut to 40 characters so the 200- and 240-character entries do not flood
            // the failure output.
            SCOPED_TRACE(ordered[i].substr(0, 40) + " vs " + ordered[j].substr(0, 40));
            auto a = parse_release_version(ordered[i]);
            auto b = parse_release_version(ordered[j]);
            ASSERT_TRUE(a && b);
            EXPECT_EQ(compare_release_versions(*a, *b), i < j ? -1 : i > j ? 1 : 0);
        }
    // Build data plays no part.
    auto with_build = parse_release_version("1.0.0-rc.10+build.1");
    auto without = parse_release_version("1.0.0-rc.10");
    ASSERT_TRUE(with_build && without);
    EXPECT_EQ(compare_release_versions(*with_build, *without), 0);
}

TEST(ReleaseVersion, RefusesTextsThatAreNoVersion) {
    // Each text fails a different way: a leading "v", an empty part, a trailing dot, a non-numeric
    // part, no numbers before "-", an empty pre-release and a leading space. Every refusal must
    // mention "manifest".
    for (const char* text : {"", "v1.0.5", "1..2", "1.0.", "1.x", "-beta", "1.0.5-", " 1.0"}) {
        SCOPED_TRACE(text);
        auto parsed = parse_release_version(text);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().find("manifest"), std::string::npos);
    }
}

// The version comes from the release description, which is not signed: only the dotted form
// with pre-release and build identifiers of letters, digits and hyphens passes.
std::string repeated(std::string_view text, int times) {
    // Builds times copies of text, for the over-long multibyte cases below.
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The limit falls on the whole text: "1.0.5-" with 250 letters is 256 characters and passes, and
// with 251 letters it fails. Leading zeros are refused in the three numbers and in numeric
// pre-release identifiers ("rc.01", "00"), but build identifiers ("007") and mixed ones ("0a")
// keep them. Slashes, backslashes, colons, spaces, non-ASCII bytes and empty identifiers all fail.
TEST(ReleaseVersion, TakesOnlyIdentifiersOfLettersDigitsAndHyphensAfterTheNumbers) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"1.0.5-rc.1", true},
        {"1.0.5-rc-1+build.7", true},
        {"1.0.5+exp.sha.5114f85", true},
        {"1.0.5-CON", true},
        {"1.0.5-0-A-z", true},
        {"1.0.5-" + std::string(250, 'a'), true},
        {"1.0.5-" + std::string(251, 'a'), false},
        {"1.0.5-" + std::string(10000, 'a'), false},
        {"1.0.5+" + std::string(10000, 'a'), false},
        {"1.0.5-rc.0", true},
        // No leading zeros in the numbers either; a lone zero is a number.
        {"01.0.5", false},
        {"1.00.5", false},
        {"1.0.05", false},
        {"00.0.5", false},
        {"0.0.5", true},
        {"1.0.50", true},
        {"10.0.5", true},
        {"1.0.5-rc.01", false},
        {"1.0.5-00", false},
        {"1.0.5-rc.0a", true},
        {"1.0.5+build.007", true},
        {"1.0.5-a/../../escaped", false},
        {"1.0.5-a\\..\\..\\escaped", false},
        {"1.0.5+a\\..\\x", false},
        {"1.0.5-..", false},
        {"1.0.5-a..b", false},
        {"1.0.5-a.", false},
        {"1.0.5+", false},
        {"1.0.5+.a", false},
        {"1.0.5-a:stream", false},
        {"1.0.5-a:$DATA", false},
        {std::string("1.0.5-a\0b", 9), false},
        {std::string("1.0.5\0", 6), false},
        {"CON", false},
        {"1.0.5/CON", false},
        {"1.0.5-a b", false},
        {"1.0.5-\xc3\xa9", false},
        {"1." + std::string(10000, '0') + "x", false},
        // Over-long with letters of two and three bytes, so a cut at a fixed byte would split one.
        {"1.0.5-x" + repeated("\xc3\xa9", 40), false},
        {"1.0.5-" + repeated("\xe2\x82\xac", 30), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        auto parsed = parse_release_version(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted);
        if (!parsed) {
            // Each refusal shares the phrase "is not a dotted version", whatever the cause, so a
            // caller can match on it.
            EXPECT_NE(parsed.error().find("is not a dotted version"), std::string::npos);
            // An over-long text is named by its start only.
            EXPECT_LT(parsed.error().size(), 200u) << parsed.error().size();
            // Still whole text: the failure is sent to the page as it stands.
            EXPECT_NO_THROW((void)app::Json(parsed.error()).dump()) << parsed.error();
        }
    }
}

TEST(PlatformKeys, TheInstallerKindComesFirstWhenKnown) {
    // With a known installer kind, the kind-specific key comes before the plain one, so
    // parse_release tries the more specific entry first. Without a kind, only the plain key is
    // returned.
    EXPECT_EQ(platform_keys("windows", "x86_64", "nsis"),
              (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
    EXPECT_EQ(platform_keys("windows", "x86_64", std::nullopt),
              (std::vector<std::string>{"windows-x86_64"}));
}

TEST(ParseRelease, ReadsTheEntryOfTheFirstKeyPresent) {
    const std::vector<std::string> keys{"windows-x86_64-nsis", "windows-x86_64"};
    struct Case {
        const char* name;
        const char* body;
        const char* url;        // expected url, or nullptr for a failure
        const char* signature;  // expected signature, or the failure's text
    };
    const Case cases[] = {
        {"the kind's own entry wins",
         R"({"version":"1.0.5","platforms":{"windows-x86_64":{"url":"https://a","signature":"A"},
             "windows-x86_64-nsis":{"url":"https://n","signature":"N"}}})",
         "https://n", "N"},
        {"the plain entry serves when the kind's is absent",
         R"({"version":"1.0.5","platforms":{"windows-x86_64":{"url":"https://a","signature":"A"},
             "linux-x86_64":{"url":"https://l","signature":"L"}}})",
         "https://a", "A"},
        {"top-level url and signature",
         R"({"name":"1.0.5","url":"https://t","signature":"T","extra":1})", "https://t", "T"},
        {"no entry for any key",
         R"({"version":"1.0.5","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", nullptr,
         "no platform entry for windows-x86_64-nsis, windows-x86_64"},
        {"an entry without signature",
         R"({"version":"1.0.5","platforms":{"windows-x86_64":{"url":"https://a"}}})", nullptr,
         "platform windows-x86_64 has no \"signature\""},
        {"an entry without url",
         R"({"version":"1.0.5","platforms":{"windows-x86_64":{"signature":"A"}}})", nullptr,
         "platform windows-x86_64 has no \"url\""},
        {"top level without url", R"({"version":"1.0.5","signature":"T"})", nullptr,
         "has no \"url\""},
        {"top level without signature", R"({"version":"1.0.5","url":"https://t"})", nullptr,
         "has no \"signature\""},
        {"no version", R"({"url":"https://t","signature":"T"})", nullptr, "names no version"},
        {"a version that is no version", R"({"version":"soon","url":"https://t","signature":"T"})",
         nullptr, "is not a dotted version"},
        {"not JSON", "<html>", nullptr, "not valid JSON"},
        {"not an object", "[1,2]", nullptr, "not a JSON object"},
        {"platforms not an object", R"({"version":"1.0.5","platforms":[]})", nullptr,
         "\"platforms\" is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto release = parse_release(c.body, keys);
        // A null url marks a failure case. The signature field then holds a part of the expected
        // error, matched with find rather than compared whole.
        if (c.url != nullptr) {
            ASSERT_TRUE(release) << release.error();
            EXPECT_EQ(release->version, "1.0.5");
            EXPECT_EQ(release->url, c.url);
            EXPECT_EQ(release->signature, c.signature);
        } else {
            ASSERT_FALSE(release);
            EXPECT_NE(release.error().find(c.signature), std::string::npos) << release.error();
        }
    }
}

// notes and pub_date are optional. When given they are kept as the text they hold, and when absent
// they stay empty instead of failing the parse.
TEST(ParseRelease, KeepsNotesAndDateWhenGiven) {
    auto release = parse_release(
        R"({"version":"1.0.5","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z","url":"https://t","signature":"T"})",
        std::vector<std::string>{"windows-x86_64"});
    ASSERT_TRUE(release);
    EXPECT_EQ(release->notes, "Fixes");
    EXPECT_EQ(release->pub_date, "2026-12-01T00:00:00Z");
    auto bare = parse_release(R"({"version":"1.0.5","url":"https://t","signature":"T"})",
                              std::vector<std::string>{"windows-x86_64"});
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->notes);
    EXPECT_FALSE(bare->pub_date);
}

}  // namespace
}  // namespace qv::shell::update
