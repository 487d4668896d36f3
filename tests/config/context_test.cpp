#include "config/context.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <fmt/format.h>

#include "test_files.hpp"

namespace qv::config {
namespace {

const AppContext& context() {
    static const AppContext built = [] {
        auto c = build_context(AssetStore::built_in());
        if (!c) throw std::runtime_error(c.error());
        return std::move(*c);
    }();
    return built;
}

TEST(AppContext, IdentityAndOneVersionEverywhere) {
    const auto& c = context();
    EXPECT_EQ(c.config.identity.product_name, "Quorvanel PC Care");
    EXPECT_EQ(c.config.identity.version, "1.0.4");
    EXPECT_EQ(c.config.identity.identifier, "com.quorvanel.desktop");

    EXPECT_EQ(c.package.name, "Quorvanel PC Care");
    EXPECT_EQ(c.package.version, (SemanticVersion{1, 0, 4}));
    EXPECT_EQ(c.package.version.to_string(), "1.0.4");
    EXPECT_EQ(c.package.authors, "Quorvanel");
    EXPECT_EQ(c.package.description, "Quorvanel PC Care");
    EXPECT_EQ(c.package.package_name, "quorvanel-desktop");

    const auto endpoint =
        expand_update_endpoint(c.config.updater.endpoints.at(0), {"1.0.4", "windows", "x86_64"});
    EXPECT_NE(endpoint.find("current_version=1.0.4&"), std::string::npos) << endpoint;

    // The front end's own constant, as built into the served script.
    std::string bundle;
    for (const auto& asset : c.assets.entries())
        if (asset.media_type == "text/javascript") bundle = c.assets.read(asset).value_or("");
    EXPECT_TRUE(std::regex_search(bundle, std::regex("[\"'`]1\\.0\\.4[\"'`]")));

    // The executable's version block and the package manifest carry the same version.
    const auto rc = testing::source_file("src/resources/quorvanel.rc");
    const std::string rc_text(rc.begin(), rc.end());
    EXPECT_NE(rc_text.find("1,0,4,0"), std::string::npos);
    EXPECT_NE(rc_text.find("\"1.0.4\""), std::string::npos);
    const auto manifest = testing::source_file("ui/package.json");
    EXPECT_NE(std::string(manifest.begin(), manifest.end()).find("\"version\": \"1.0.4\""),
              std::string::npos);
}

TEST(AppContext, MainWindow) {
    const auto& c = context();
    ASSERT_EQ(c.config.windows.size(), 1u);
    const WindowConfig* w = c.config.window("main");
    ASSERT_EQ(w, &c.config.windows[0]);
    EXPECT_EQ(c.config.window("Main"), nullptr);

    EXPECT_EQ(w->label, "main");
    EXPECT_TRUE(w->create);
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(w->title, "Quorvanel PC Care");
    EXPECT_EQ(w->width, 1200);
    EXPECT_EQ(w->height, 820);
    EXPECT_EQ(w->min_width, 900);
    EXPECT_EQ(w->min_height, 600);
    EXPECT_FALSE(w->max_width || w->max_height || w->x || w->y || w->center);
    EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable);
    EXPECT_TRUE(w->decorations && w->shadow && w->visible && w->focus && w->drag_drop_enabled);
    EXPECT_FALSE(w->fullscreen || w->maximized || w->transparent || w->always_on_top ||
                 w->always_on_bottom || w->skip_taskbar || w->content_protected);
    EXPECT_FALSE(w->theme || w->background_rgba);
    // Storage and origin must survive restarts and updates: the saved update state lives there.
    EXPECT_FALSE(w->zoom_hotkeys_enabled || w->incognito || w->use_https_scheme);
}

TEST(AppContext, SecurityIconsAndAssets) {
    const auto& c = context();
    EXPECT_FALSE(c.config.security.csp || c.config.security.dev_csp);
    EXPECT_FALSE(c.config.security.isolation || c.config.security.global_script_object);
    EXPECT_EQ(c.config.build.frontend_dist, "../dist");
    EXPECT_EQ(
        c.config.bundle_icons,
        (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                  "icons/icon.icns", "icons/icon.ico"}));
    // The store is moved in, not copied: it still points at the program's own table.
    EXPECT_EQ(c.assets.entries().data(), AssetStore::built_in().entries().data());
    EXPECT_EQ(c.assets.entries().size(), AssetStore::built_in().entries().size());
}

TEST(AppContext, StartUpThreadBodyGivesTheSameContext) {
    auto a = run_context_creation(AssetStore::built_in());
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->config.updater.to_json(), context().config.updater.to_json());
    EXPECT_EQ(a->permissions.allowed().size(), context().permissions.allowed().size());
    EXPECT_EQ(a->default_window_icon->rgba.data(), context().default_window_icon->rgba.data());
}

TEST(UpdaterSettings, OneHttpsEndpointWithTheCheckPathAndPlaceholders) {
    const auto& u = context().config.updater;
    ASSERT_EQ(u.endpoints.size(), 1u);
    const std::string& endpoint = u.endpoints[0];
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with(
        "/api/updates/check?current_version={{current_version}}&target={{target}}&arch={{arch}}"))
        << endpoint;
    EXPECT_TRUE(check_update_endpoint(endpoint).has_value());

    const auto url = expand_update_endpoint(endpoint, {"1.0.4", "windows", "x86_64"});
    EXPECT_TRUE(url.starts_with("https://"));
    EXPECT_TRUE(
        url.ends_with("/api/updates/check?current_version=1.0.4&target=windows&arch=x86_64"))
        << url;
    // Values are query-encoded, so they cannot add keys or change the path.
    EXPECT_TRUE(expand_update_endpoint(endpoint, {"1.0.4&x=1", "win dows", "a/b"})
                    .ends_with("current_version=1.0.4%26x%3D1&target=win%20dows&arch=a%2Fb"));

    EXPECT_EQ(u.to_json().dump(), R"({"endpoints":[")" + endpoint + R"("],"pubkey":")" + u.pubkey +
                                      R"(","windows":{"installMode":"passive"}})");
}

TEST(UpdaterSettings, OnlyHttpsEndpointsAreAccepted) {
    struct Case {
        std::string_view url;
        bool accepted;
    };
    const Case cases[] = {
        {"https://updates.example.com/api/updates/check", true},
        {"HTTPS://updates.example.com:8443/check", true},
        {"http://updates.example.com/api/updates/check", false},
        {"HTTP://updates.example.com/", false},
        {"ftp://updates.example.com/", false},
        {"updates.example.com/api/updates/check", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto result = check_update_endpoint(c.url);
        EXPECT_EQ(result.has_value(), c.accepted) << c.url;
        if (!result) {
            EXPECT_NE(result.error().find("must use a secure protocol"), std::string::npos)
                << result.error();
        }
    }
    EXPECT_FALSE(check_update_endpoint("https:///api/updates/check").has_value());
}

std::string base64_decode(std::string_view text) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char ch : text) {
        if (ch == '=') break;
        const auto v = alphabet.find(ch);
        if (v == std::string_view::npos) return "<invalid base64>";
        bits = bits << 6 | std::uint32_t(v);
        if ((count += 6) >= 8) out += char(bits >> (count -= 8) & 0xff);
    }
    return out;
}

TEST(UpdaterSettings, PublicKeyIsAMinisignPublicKeyFile) {
    const std::string& pubkey = context().config.updater.pubkey;
    EXPECT_EQ(pubkey.size() % 4, 0u);
    const std::string file = base64_decode(pubkey);
    const auto line_end = file.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    const std::string comment = file.substr(0, line_end);
    const std::string key_line = file.substr(line_end + 1);
    ASSERT_TRUE(comment.starts_with("untrusted comment: minisign public key ")) << comment;
    ASSERT_TRUE(key_line.ends_with("\n"));
    const std::string key = base64_decode(key_line.substr(0, key_line.size() - 1));
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    // The comment names the key identifier: its 8 bytes as hex, most significant first.
    std::string id;
    for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", static_cast<unsigned char>(key[i]));
    // minisign writes the identifier as a number, without leading zeros.
    id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
    EXPECT_TRUE(comment.ends_with(id)) << comment << " vs " << id;
}

TEST(SemanticVersionParse, AcceptsOnlyThreePlainNumbers) {
    struct Case {
        std::string_view text;
        std::optional<SemanticVersion> expected;
    };
    const Case cases[] = {
        {"1.0.4", SemanticVersion{1, 0, 4}},
        {"0.0.0", SemanticVersion{0, 0, 0}},
        {"10.200.3000", SemanticVersion{10, 200, 3000}},
        {"18446744073709551615.0.1", SemanticVersion{18446744073709551615u, 0, 1}},
        {"18446744073709551616.0.1", std::nullopt},
        {"", std::nullopt},
        {"1", std::nullopt},
        {"1.0", std::nullopt},
        {"1.0.4.0", std::nullopt},
        {"1..4", std::nullopt},
        {"01.0.4", std::nullopt},
        {"1.0.4 ", std::nullopt},
        {"+1.0.4", std::nullopt},
        {"1.-0.4", std::nullopt},
        {"a.b.c", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_semantic_version(c.text);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << '"' << c.text << '"';
        if (parsed) {
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        } else {
            EXPECT_NE(parsed.error().find(std::string(c.text)), std::string::npos);
        }
    }
}

TEST(DevelopmentAddress, OnlyThisMachine) {
    for (std::string_view ok :
         {"http://localhost:5173", "http://127.0.0.1:5173/", "https://[::1]:5173/x"})
        EXPECT_TRUE(parse_dev_url(ok).has_value()) << ok;
    for (std::string_view bad :
         {"http://example.com:5173", "http://localhost.example.com/",
          "http://localhost@example.com/", "http://localhost:5173@example.com/",
          "http://127.0.0.1:80@example.com", "file:///tmp/index.html", "localhost:5173", ""})
        EXPECT_FALSE(parse_dev_url(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qv::config
