#include "config/asset_store.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <vector>

#include "test_files.hpp"

namespace qv::config {
namespace {

using testing::png_header;

TEST(BuiltInAssets, EveryFileDecompressesToItsPlainSize) {
    const auto store = AssetStore::built_in();
    ASSERT_FALSE(store.entries().empty());
    std::set<std::string_view> paths;
    for (const auto& asset : store.entries()) {
        SCOPED_TRACE(std::string(asset.path));
        EXPECT_TRUE(paths.insert(asset.path).second) << "path stored twice";
        EXPECT_TRUE(asset.path == "/index.html" || asset.path.starts_with("/assets/"));
        EXPECT_FALSE(asset.brotli.empty());
        auto plain = store.read(asset);
        ASSERT_TRUE(plain.has_value()) << plain.error();
        EXPECT_EQ(plain->size(), asset.plain_size);
        EXPECT_EQ(store.find(asset.path), &asset);
    }
    EXPECT_TRUE(store.script_hashes().empty());
    EXPECT_TRUE(store.style_hashes().empty());
}

// Start tags of a page in document order, each with its attributes (a valueless one maps to "").
struct Tag {
    std::string name;
    std::map<std::string, std::string> attributes;
};
std::vector<Tag> start_tags(const std::string& html) {
    std::vector<Tag> tags;
    static const std::regex tag_re(R"(<([A-Za-z!][A-Za-z0-9]*)([^>]*)>)");
    static const std::regex attr_re(R"(([A-Za-z-]+)(?:=\"([^\"]*)\")?)");
    for (std::sregex_iterator it(html.begin(), html.end(), tag_re), end; it != end; ++it) {
        Tag tag{(*it)[1], {}};
        const std::string rest = (*it)[2];
        for (std::sregex_iterator a(rest.begin(), rest.end(), attr_re); a != end; ++a)
            tag.attributes[(*a)[1]] = (*a)[2];
        tags.push_back(std::move(tag));
    }
    return tags;
}

TEST(BuiltInAssets, EntryPageNamesStoredScriptAndStyleInOrder) {
    const auto store = AssetStore::built_in();
    const Asset* page = store.find("/index.html");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->media_type, "text/html");
    const auto html = store.read(*page);
    ASSERT_TRUE(html.has_value()) << html.error();

    EXPECT_TRUE(html->starts_with("<!doctype html>"));
    EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);
    const auto tags = start_tags(*html);
    std::vector<std::string> names;
    for (const auto& t : tags) names.push_back(t.name);
    ASSERT_EQ(names, (std::vector<std::string>{"!doctype", "html", "head", "meta", "meta", "title",
                                               "script", "link", "body", "div"}));
    EXPECT_EQ(tags[1].attributes.at("lang"), "en");
    EXPECT_EQ(tags[3].attributes.at("charset"), "UTF-8");
    EXPECT_EQ(tags[4].attributes.at("name"), "viewport");
    EXPECT_EQ(tags[4].attributes.at("content"), "width=device-width, initial-scale=1.0");
    EXPECT_NE(html->find("<title>Quorvanel PC Care</title>"), std::string::npos);
    EXPECT_EQ(tags[9].attributes.at("id"), "root");

    const auto& script = tags[6].attributes;
    EXPECT_EQ(script.at("type"), "module");
    EXPECT_TRUE(script.contains("crossorigin"));
    const Asset* bundle = store.find(script.at("src"));
    ASSERT_NE(bundle, nullptr) << script.at("src");
    EXPECT_EQ(bundle->media_type, "text/javascript");

    const auto& link = tags[7].attributes;
    EXPECT_EQ(link.at("rel"), "stylesheet");
    EXPECT_TRUE(link.contains("crossorigin"));
    const Asset* style = store.find(link.at("href"));
    ASSERT_NE(style, nullptr) << link.at("href");
    EXPECT_EQ(style->media_type, "text/css");

    // One page, one script, one style sheet and the logo: nothing else ships.
    EXPECT_EQ(store.entries().size(), 4u);
}

TEST(BuiltInAssets, LogoNamedByTheScriptIsStored) {
    const auto store = AssetStore::built_in();
    std::string bundle_text;
    for (const auto& asset : store.entries())
        if (asset.media_type == "text/javascript") bundle_text = store.read(asset).value_or("");
    std::smatch logo_path;
    ASSERT_TRUE(std::regex_search(bundle_text, logo_path,
                                  std::regex(R"(/assets/QV-Trans-[A-Za-z0-9_-]{8}\.png)")))
        << "the script bundle does not name the logo";
    const Asset* logo = store.find(logo_path.str());
    ASSERT_NE(logo, nullptr) << logo_path.str();
    EXPECT_EQ(logo->media_type, "image/png");
    const auto png = store.read(*logo);
    ASSERT_TRUE(png.has_value()) << png.error();
    const auto header = png_header(reinterpret_cast<const std::uint8_t*>(png->data()), png->size());
    EXPECT_EQ(header.width, 2048u);
    EXPECT_EQ(header.height, 2048u);
    EXPECT_EQ(header.bit_depth, 8);
    EXPECT_EQ(header.colour_type, 6);  // RGBA
    EXPECT_EQ(header.interlace, 0);
}

TEST(AssetStoreLookup, MatchesThePathExactly) {
    const auto store = AssetStore::built_in();
    ASSERT_NE(store.find("/index.html"), nullptr);
    const std::string_view misses[] = {"",
                                       "/",
                                       "index.html",
                                       "/INDEX.HTML",
                                       "/index.html/",
                                       "/index.html?x=1",
                                       "//index.html",
                                       "/./index.html",
                                       "/assets/../index.html",
                                       {"/index.html\0", 12}};
    for (std::string_view miss : misses) EXPECT_EQ(store.find(miss), nullptr) << miss;
    EXPECT_EQ(AssetStore().find("/index.html"), nullptr);
    EXPECT_TRUE(AssetStore().entries().empty());
}

// "Quorvanel PC Care, Quorvanel PC Care" as one Brotli stream.
constexpr std::uint8_t sample[] = {0x8f, 0x11, 0x80, 0x51, 0x75, 0x6f, 0x72, 0x76, 0x61, 0x6e,
                                   0x65, 0x6c, 0x20, 0x50, 0x43, 0x20, 0x43, 0x61, 0x72, 0x65,
                                   0x2c, 0x20, 0x51, 0x75, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65,
                                   0x6c, 0x20, 0x50, 0x43, 0x20, 0x43, 0x61, 0x72, 0x65, 0x03};
constexpr std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};

TEST(AssetStoreRead, RefusesStreamsThatDoNotMatchTheirEntry) {
    const std::span<const std::uint8_t> whole(sample);
    std::vector<std::uint8_t> with_tail(whole.begin(), whole.end());
    with_tail.push_back(0);
    const Asset cases[] = {
        {"/ok", whole, 36, "text/plain"},
        {"/longer-than-stated", whole, 35, "text/plain"},
        {"/shorter-than-stated", whole, 37, "text/plain"},
        {"/cut-short", whole.first(20), 36, "text/plain"},
        {"/bytes-after-the-end", with_tail, 36, "text/plain"},
        {"/not-brotli", garbage, 6, "text/plain"},
        {"/empty-stream", {}, 0, "text/plain"},
    };
    const AssetStore store(cases);
    auto ok = store.read(*store.find("/ok"));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok, "Quorvanel PC Care, Quorvanel PC Care");
    for (const auto& bad : std::span(cases).subspan(1)) {
        auto result = store.read(bad);
        ASSERT_FALSE(result.has_value()) << bad.path;
        EXPECT_NE(result.error().find(std::string(bad.path)), std::string::npos) << result.error();
    }
}

}  // namespace
}  // namespace qv::config
