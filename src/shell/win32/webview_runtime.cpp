/*
 * Locates the WebView2 embedded browser library through lookups passed in as functions, so the
 * registry, environment and file checks can be supplied by the caller. find_runtime_library checks
 * the folder override first, then asks installed_runtime for the user's root and then the
 * machine's. Each candidate folder is turned into a path by runtime_library_in and is accepted
 * only if the file check passes.
 */
#include "shell/win32/webview_runtime.hpp"

namespace qv::shell::win32 {

// For folder R the result is R\EBWebView\x64\EmbeddedBrowserWebView.dll.
std::filesystem::path runtime_library_in(const std::filesystem::path& runtime_folder) {
    return runtime_folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
}

namespace {

// An absent, empty or all-zero version counts as not installed.
bool usable_version(const std::optional<std::wstring>& version) {
    return version && !version->empty() && *version != L"0.0.0.0";
}

std::optional<std::filesystem::path> installed_runtime(RegistryRoot root,
                                                       const RegistryLookup& registry,
                                                       const FileCheck& exists) {
    const std::wstring state = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") +
                               std::wstring(runtime_client_id);
    // If ClientState names a folder whose library is missing, the search falls through to the
    // Clients entries under the same root.
    if (auto folder = registry(root, state, L"EBWebView"); folder && !folder->empty()) {
        auto library = runtime_library_in(*folder);
        if (exists(library)) return library;
    }
    const std::wstring client = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") +
                                std::wstring(runtime_client_id);
    auto version = registry(root, client, L"pv");
    auto location = registry(root, client, L"location");
    if (usable_version(version) && location && !location->empty()) {
        // The library sits under location joined with the version: location L and version V give
        // L\V\EBWebView\x64\EmbeddedBrowserWebView.dll.
        auto library = runtime_library_in(std::filesystem::path(*location) / *version);
        if (exists(library)) return library;
    }
    return std::nullopt;
}

}  // namespace

std::optional<RuntimeLibrary> find_runtime_library(const EnvironmentLookup& environment,
                                                   const RegistryLookup& registry,
                                                   const FileCheck& exists,
                                                   const std::filesystem::path& program_folder) {
    // A set, non-empty variable decides the result alone: a missing file returns nothing without
    // trying the registry. Joining with an absolute folder yields that folder unchanged.
    if (auto folder = environment(runtime_folder_variable); folder && !folder->empty()) {
        // Taken as the loader takes its browserExecutableFolder: relative to the program, so the
        // folder found does not depend on where the program was started from.
        auto library = runtime_library_in(program_folder / *folder);
        if (!exists(library)) return std::nullopt;
        return RuntimeLibrary{std::move(library), true};
    }
    // The current user comes before the local machine, and the first library found wins, marked as
    // not fixed-version.
    for (auto root : {RegistryRoot::current_user, RegistryRoot::local_machine})
        if (auto library = installed_runtime(root, registry, exists))
            return RuntimeLibrary{std::move(*library), false};
    return std::nullopt;
}

}  // namespace qv::shell::win32
