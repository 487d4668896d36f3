/*
 * Drives find_runtime_library with three injected lookups and the program's folder, so no case
 * touches the real machine. The lookups are an environment reader, a registry reader over a map
 * keyed by root, key and value name, and a file check over a set of full paths. Each case fixes
 * which library path is chosen, or that none is, and whether the result is a fixed version. In
 * these cases only an override folder produces a fixed version.
 */
#include "shell/win32/webview_runtime.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace qv::shell::win32 {
namespace {

using Key = std::tuple<RegistryRoot, std::wstring, std::wstring>;

// Under state the EBWebView value names an install folder directly. Under clients, location and pv
// are joined as location\version; for example, Application plus 130.0.2 gives machine_dir.
const std::wstring state =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::wstring clients =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr auto user = RegistryRoot::current_user;
constexpr auto machine = RegistryRoot::local_machine;

struct Case {
    const char* name;
    std::optional<std::wstring> override_folder;
    std::map<Key, std::wstring> registry;
    std::set<std::wstring> files;
    std::optional<std::wstring> expected;  // the library's path
    // Defaults to false, so only the cases expecting an override runtime set it.
    bool fixed = false;
};

TEST(WebViewRuntimeLookup, FindsTheRuntimeAsTheLoaderDoes) {
    // This suffix is appended to every candidate folder, and a folder counts as a runtime only
    // when that full library path is in the case's file set.
    const std::wstring lib = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    const std::wstring user_dir =
        L"C:\\Users\\u\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\131.0.1";
    const std::wstring machine_dir =
        L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\130.0.2";
    const std::wstring program_dir = L"C:\\Users\\u\\AppData\\Local\\Programs\\Quorvanel PC Care";
    // In the relative cases the bare runtime plus lib entry is a decoy that resolving against the
    // current folder would hit. A failing override also blocks the registry fallback, while an
    // empty override does not.
    const Case cases[] = {
        {"the override folder wins",
         L"D:\\fixed",
         {{{machine, state, L"EBWebView"}, machine_dir}},
         {L"D:\\fixed" + lib, machine_dir + lib},
         L"D:\\fixed" + lib,
         true},
        {"an override without a runtime is not replaced by the installed one",
         L"D:\\empty",
         {{{machine, state, L"EBWebView"}, machine_dir}},
         {machine_dir + lib},
         std::nullopt},
        // The loader's browserExecutableFolder is relative to the program, never to the
        // folder the program was started from.
        {"a relative override lies below the program's folder",
         L"runtime",
         {},
         {L"runtime" + lib, program_dir + L"\\runtime" + lib},
         program_dir + L"\\runtime" + lib,
         true},
        {"a relative override may lead out of the program's folder",
         L"..\\WebView2",
         {},
         {program_dir + L"\\..\\WebView2" + lib},
         program_dir + L"\\..\\WebView2" + lib,
         true},
        {"a relative override without a runtime below the program's folder",
         L"runtime",
         {{{machine, state, L"EBWebView"}, machine_dir}},
         {L"runtime" + lib, machine_dir + lib},
         std::nullopt},
        {"an empty override counts as none",
         L"",
         {{{machine, state, L"EBWebView"}, machine_dir}},
         {machine_dir + lib},
         machine_dir + lib},
        {"the user's install comes before the machine's",
         std::nullopt,
         {{{user, state, L"EBWebView"}, user_dir}, {{machine, state, L"EBWebView"}, machine_dir}},
         {user_dir + lib, machine_dir + lib},
         user_dir + lib},
        {"a user entry whose folder is gone falls back to the machine",
         std::nullopt,
         {{{user, state, L"EBWebView"}, user_dir}, {{machine, state, L"EBWebView"}, machine_dir}},
         {machine_dir + lib},
         machine_dir + lib},
        {"the client entry's location and version",
         std::nullopt,
         {{{machine, clients, L"pv"}, L"130.0.2"},
          {{machine, clients, L"location"},
           L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application"}},
         {machine_dir + lib},
         machine_dir + lib},
        {"version 0.0.0.0 means not installed",
         std::nullopt,
         {{{user, clients, L"pv"}, L"0.0.0.0"}, {{user, clients, L"location"}, L"C:\\x"}},
         {L"C:\\x\\0.0.0.0" + lib},
         std::nullopt},
        {"nothing installed", std::nullopt, {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = find_runtime_library(
            [&](std::wstring_view name) -> std::optional<std::wstring> {
                // Any lookup of a variable other than runtime_folder_variable fails the case.
                EXPECT_EQ(name, runtime_folder_variable);
                return c.override_folder;
            },
            [&](RegistryRoot root, std::wstring_view key,
                std::wstring_view value) -> std::optional<std::wstring> {
                // A missing key answers nullopt, as an absent registry value would.
                auto it = c.registry.find(Key{root, std::wstring(key), std::wstring(value)});
                if (it == c.registry.end()) return std::nullopt;
                return it->second;
            },
            [&](const std::filesystem::path& path) { return c.files.contains(path.wstring()); },
            program_dir);
        // Checks presence first, and the continue skips the path and fixed checks when no runtime
        // is expected.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (!found) continue;
        EXPECT_EQ(found->path.wstring(), *c.expected);
        EXPECT_EQ(found->fixed_version, c.fixed);
    }
}

}  // namespace
}  // namespace qv::shell::win32
