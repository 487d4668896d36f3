// Where the window's page comes from: the built-in assets in every build but a development one,
// which loads the configuration's development server, and the bridge follows that choice.
#include "shell/page_source.hpp"

#include <gtest/gtest.h>

#include "config/context.hpp"
#include "shell/script_bridge.hpp"

namespace qv::shell {
namespace {

// The smallest window the cases need; a non-development build puts its relative url under
// app_origin, giving app_origin + "/index.html".
config::WindowConfig main_window() {
    config::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    return w;
}

// The four cases cross development or not with an address configured or not; only a development
// build that has a dev_url moves both start_uri and origin to that address, and one without it
// falls back to the built-in page like a release build.
TEST(PageSource, OnlyADevelopmentBuildReadsTheDevelopmentAddress) {
    config::BuildSettings with_server{"../dist", "http://localhost:5173"};
    config::BuildSettings without_server{"../dist", std::nullopt};
    struct Case {
        const char* what;
        // Held by reference, so the two BuildSettings above must outlive the cases array.
        const config::BuildSettings& build;
        bool development;
        std::string start_uri, origin;
    };
    const std::string app = std::string(app_origin);
    const std::string app_page = app + "/index.html";
    const Case cases[] = {
        {"release build, address configured", with_server, false, app_page, app},
        {"release build, no address", without_server, false, app_page, app},
        {"development build", with_server, true, "http://localhost:5173", "http://localhost:5173"},
        {"development build, no address", without_server, true, app_page, app},
    };
    for (const auto& c : cases) {
        // Tags any failing expectation with the case's description.
        SCOPED_TRACE(c.what);
        const PageSource page = page_source(main_window(), c.build, c.development);
        EXPECT_EQ(page.start_uri, c.start_uri);
        EXPECT_EQ(page.origin, c.origin);
    }
    // The suites are built as a release build would be.
    EXPECT_FALSE(development_build);
}

// Builds the real configuration from a default AssetStore and forces development on, so a change
// to the configured address or its port breaks this test.
TEST(PageSource, TheBuiltInConfigurationNamesALocalDevelopmentServer) {
    auto context = config::build_context(config::AssetStore());
    // Asserting stops the test before the dereferences below, and prints the creation error if
    // there is one.
    ASSERT_TRUE(context.has_value()) << context.error();
    ASSERT_TRUE(context->config.build.dev_url.has_value());
    const PageSource page =
        page_source(*context->config.window("main"), context->config.build, true);
    EXPECT_EQ(page.start_uri, *context->config.build.dev_url);
    EXPECT_TRUE(page.origin == "http://localhost:5173") << page.origin;
}

// is_in_origin compares scheme, host and port as whole parts: a longer port, a host that only
// begins with the same text, another scheme, user info or a missing port fall outside, while any
// path, query or fragment on the same authority stays inside.
TEST(PageSource, OriginsMatchByWholeSchemeAndAuthority) {
    struct Case {
        std::string_view uri;
        bool inside;
    };
    const Case cases[] = {
        {"http://localhost:5173", true},
        {"http://localhost:5173/", true},
        {"http://localhost:5173/src/App.tsx?t=1#x", true},
        {"http://localhost:5173.evil.example/", false},
        {"http://localhost:51730/", false},
        {"http://localhost/", false},
        {"https://localhost:5173/", false},
        {"http://user@localhost:5173/", false},
        {"quorvanel://localhost/index.html", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_in_origin(c.uri, "http://localhost:5173"), c.inside) << c.uri;
    // An empty origin accepts no URI.
    EXPECT_FALSE(is_in_origin("anything", ""));
    // url_origin cuts at the first path, query or fragment after the authority, keeps a bracketed
    // IPv6 host with its port, and returns empty for a reference with no scheme.
    EXPECT_EQ(url_origin("http://localhost:5173/index.html?x"), "http://localhost:5173");
    EXPECT_EQ(url_origin("http://[::1]:5173#top"), "http://[::1]:5173");
    EXPECT_EQ(url_origin("index.html"), "");
}

TEST(PageSource, ABridgeForTheDevelopmentServerTakesCallsFromThereOnly) {
    ShellOperations operations;
    operations.add("plugin:app|version", [](const app::Json&, app::ReplyHandle reply) {
        std::move(reply).send(app::CommandReply::success("1.0.4"));
    });
    const config::PermissionTable permissions(
        {config::PermissionEntry{"plugin:app|version", "main", config::Origin::local}});
    // The bridge and every message share this key, so any refusal here comes from the origin check
    // alone.
    const std::string key(64, 'k');
    ScriptBridge bridge(InvocationKey(key), operations, permissions, "main", {},
                        "http://localhost:5173");
    struct Case {
        std::string_view uri;
        bool answered;
    };
    const Case cases[] = {
        {"http://localhost:5173/", true},
        {"quorvanel://localhost/index.html", false},
        {"http://localhost:5174/", false},
    };
    for (const auto& c : cases) {
        // Each case expects exactly one reply, success or refusal, written into got by this local
        // sink.
        std::optional<app::CommandReply> got;
        struct Sink final : app::ReplySink {
            std::optional<app::CommandReply>& out;
            explicit Sink(std::optional<app::CommandReply>& o) : out(o) {}
            void deliver(app::CommandReply reply) override { out = std::move(reply); }
        };
        bridge.receive(app::Json{{"cmd", "plugin:app|version"}, {"key", key}, {"args", {}}}, c.uri,
                       app::ReplyHandle(std::make_unique<Sink>(got)));
        ASSERT_TRUE(got.has_value()) << c.uri;
        // On a mismatch the reply's value is dumped to show the refusal text.
        EXPECT_EQ(got->ok, c.answered) << c.uri << ": " << got->value.dump();
    }
}

}  // namespace
}  // namespace qv::shell
