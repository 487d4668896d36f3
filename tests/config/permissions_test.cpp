/*
 * Checks the permission catalog and the main-window table resolved from it. The first test checks
 * the catalog's module count, its operation total and that names are unique. The second checks
 * that resolving keeps only each module's default set, bound to window "main" and a local origin.
 * The last probes allows() with sample operations, another window, a remote origin, a capitalised
 * variant and an empty name, and checks the text from not_allowed_text.
 */
#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace qv::config {
namespace {

TEST(PermissionCatalog, TwelveEntriesOf165Operations) {
    const auto& catalog = permission_catalog();
    EXPECT_EQ(catalog.size(), 12u);
    std::size_t operations = 0;
    for (const auto& m : catalog) {
        SCOPED_TRACE(std::string(m.name));
        operations += m.operations.size();
        // A set drops duplicates, so equal sizes mean no operation name repeats within one module.
        const std::set<std::string_view> unique(m.operations.begin(), m.operations.end());
        EXPECT_EQ(unique.size(), m.operations.size());
        // Every default operation must also appear among the module's own operations.
        for (auto op : m.default_set) EXPECT_TRUE(unique.contains(op)) << op;
    }
    EXPECT_EQ(operations, 165u);
}

TEST(MainWindowPermissions, DefaultSetsOnly) {
    const auto table = resolve_main_window_permissions(permission_catalog());
    EXPECT_EQ(table.allowed().size(), 94u);
    std::map<std::string, int> per_module;
    std::set<std::string> unique;
    for (const auto& e : table.allowed()) {
        EXPECT_EQ(e.window, "main");
        EXPECT_EQ(e.origin, Origin::local);
        // insert reports false for a name already seen, so each allowed operation must appear
        // exactly once.
        EXPECT_TRUE(unique.insert(e.operation).second) << e.operation;
        // Counts by module name: "plugin:" is 7 characters, so "plugin:menu|new" gives substr(7,
        // 11 - 7), that is "menu".
        ++per_module[e.operation.substr(7, e.operation.find('|') - 7)];
    }
    // The per-module counts add up to 94, the table size checked above.
    EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 7},
                                                      {"event", 4},
                                                      {"image", 5},
                                                      {"menu", 22},
                                                      {"path", 8},
                                                      {"resources", 1},
                                                      {"tray", 11},
                                                      {"webview", 4},
                                                      {"window", 26},
                                                      {"process", 2},
                                                      {"updater", 4}}));
}

TEST(MainWindowPermissions, WhatThePageMayAndMayNotCall) {
    const auto table = resolve_main_window_permissions(permission_catalog());
    for (const char* allowed :
         {"plugin:app|version", "plugin:updater|check", "plugin:updater|download",
          "plugin:updater|install", "plugin:process|restart", "plugin:process|exit",
          "plugin:event|listen", "plugin:resources|close", "plugin:updater|download_and_install"}) {
        EXPECT_TRUE(table.allows(allowed, "main", Origin::local)) << allowed;
        // The same operation is refused once the origin is remote or the window is not "main".
        EXPECT_FALSE(table.allows(allowed, "main", Origin::remote)) << allowed;
        EXPECT_FALSE(table.allows(allowed, "other", Origin::local)) << allowed;
    }
    // Non-default operations, a name without the plugin prefix, a capitalised variant and the
    // empty string must all be refused.
    for (const char* refused :
         {"plugin:window|set_title", "plugin:app|set_theme", "plugin:window|set_icon",
          "plugin:webview|set_zoom", "plugin:app|default_window_icon", "plugin:app|hide",
          "get_system_summary", "plugin:app|Version", ""})
        EXPECT_FALSE(table.allows(refused, "main", Origin::local)) << refused;
    EXPECT_NE(
        not_allowed_text("plugin:window|set_title").find("plugin:window|set_title not allowed"),
        std::string::npos);
}

}  // namespace
}  // namespace qv::config
