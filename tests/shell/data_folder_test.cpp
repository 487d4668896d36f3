/*
 * Checks that web_data_folders derives an identifier's data and cache folders from the
 * environment, read through a lookup function so each case supplies its own variables.
 */
#include "shell/data_folder.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qv::shell {
namespace {

TEST(WebDataFoldersTest, FollowsTheXdgFoldersThenHome) {
    struct Case {
        std::map<std::string, std::string, std::less<>> env;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    // Each absolute XDG variable replaces its HOME-based default on its own; HOME is needed only
    // when one is unset, empty or relative. So XDG_DATA_HOME alone gives nothing, and a relative
    // HOME gives nothing.
    const std::vector<Case> cases = {
        {{{"HOME", "/home/u"}}, {{"/home/u/.local/share/id", "/home/u/.cache/id"}}},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}},
         {{"/d/id", "/c/id"}}},
        // Relative XDG values are ignored.
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", ""}},
         {{"/home/u/.local/share/id", "/home/u/.cache/id"}}},
        {{{"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}}, {{"/d/id", "/c/id"}}},
        {{{"XDG_DATA_HOME", "/d"}}, std::nullopt},
        {{{"HOME", "relative"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto folders =
            web_data_folders("id", [&](std::string_view name) -> std::optional<std::string> {
                auto it = c.env.find(name);
                if (it == c.env.end()) return std::nullopt;
                return it->second;
            });
        ASSERT_EQ(folders.has_value(), c.expected.has_value());
        if (!folders) continue;
        EXPECT_EQ(folders->data.string(), c.expected->first);
        EXPECT_EQ(folders->cache.string(), c.expected->second);
    }
}

}  // namespace
}  // namespace qv::shell
