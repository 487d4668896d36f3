/*
 * Checks that serve_asset returns a stored Brotli asset decompressed and with its media type, and
 * refuses anything that is not an exact asset path on the app's own origin. A refused address gets
 * status 404, while a stream that cannot be decompressed gets 500. It also checks that
 * window_start_uri places a bare or slash-led file name on that origin and passes a full address
 * through unchanged.
 */
#include "shell/asset_serving.hpp"

#include "shell/script_bridge.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace qv::shell {
namespace {

// Brotli streams of "<!doctype html><title>t</title>" and "body{color:red}".
constexpr std::array<std::uint8_t, 19> kPage = {0x1b, 0x1e, 0x00, 0xf8, 0x25, 0x5f, 0x78,
                                                0xe8, 0xb2, 0x10, 0x4e, 0x84, 0x49, 0x06,
                                                0x30, 0x50, 0xe1, 0x72, 0x07};
constexpr std::array<std::uint8_t, 19> kStyle = {0x0b, 0x07, 0x80, 0x62, 0x6f, 0x64, 0x79,
                                                 0x7b, 0x63, 0x6f, 0x6c, 0x6f, 0x72, 0x3a,
                                                 0x72, 0x65, 0x64, 0x7d, 0x03};

// The third field, 31 and 15, equals the lengths of the two texts named above. The broken entry
// keeps only the first 5 bytes of kStyle, so its stream is cut short and cannot be decompressed.
const std::array<config::Asset, 3> kEntries = {
    config::Asset{"/index.html", kPage, 31, "text/html"},
    config::Asset{"/assets/index-abc.css", kStyle, 15, "text/css"},
    config::Asset{"/assets/broken.js", std::span(kStyle).first(5), 15, "text/javascript"},
};

// An address of the app's own origin, whatever that origin is on this platform.
std::string own(std::string_view rest) {
    // Plain concatenation, so own("") is the bare origin and own(".evil/index.html") extends the
    // host part rather than adding a path.
    return std::string(app_origin) + std::string(rest);
}

TEST(AssetServingTest, ServesTheDecompressedFileWithItsMediaType) {
    config::AssetStore store(kEntries);
    struct Case {
        std::string uri;
        std::string_view body, media_type;
    };
    // The second case shows that a query and a fragment are dropped before the asset is looked up.
    for (const auto& c :
         {Case{own("/index.html"), "<!doctype html><title>t</title>", "text/html"},
          Case{own("/index.html?v=2#top"), "<!doctype html><title>t</title>", "text/html"},
          Case{own("/assets/index-abc.css"), "body{color:red}", "text/css"}}) {
        auto served = serve_asset(store, c.uri);
        // ASSERT stops the case here, so served->body is never read from a failed result.
        ASSERT_TRUE(served) << c.uri << ": " << served.error().message;
        EXPECT_EQ(served->body, c.body);
        EXPECT_EQ(served->media_type, c.media_type);
    }
}

TEST(AssetServingTest, RefusesWhatIsNotAnAssetOfTheOwnOrigin) {
    config::AssetStore store(kEntries);
    // Refused cases: lookup is case-sensitive, a dot-dot segment is not resolved onto a stored
    // path, an empty path finds nothing, and other schemes, hosts or a lengthened host are not the
    // app's origin.
    for (const std::string& uri :
         {own("/missing.html"), own("/INDEX.HTML"), own("/assets/../index.html"), own(""),
          std::string("quorvanel://other/index.html"), std::string("https://localhost/index.html"),
          own(".evil/index.html")}) {
        auto served = serve_asset(store, uri);
        ASSERT_FALSE(served) << uri;
        EXPECT_EQ(served.error().status, 404) << uri;
    }
    // A path that exists but whose bytes fail to decompress is a server fault (500), not a missing
    // asset (404).
    auto damaged = serve_asset(store, own("/assets/broken.js"));
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().status, 500);
}

TEST(AssetServingTest, AWindowUrlNamesAnAssetOfTheOwnOrigin) {
    EXPECT_EQ(window_start_uri("index.html"), own("/index.html"));
    EXPECT_EQ(window_start_uri("/index.html"), own("/index.html"));
    // An address that already has a scheme is returned as given.
    EXPECT_EQ(window_start_uri("http://127.0.0.1:5173/"), "http://127.0.0.1:5173/");
}

}  // namespace
}  // namespace qv::shell
