#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::shell::win32 {

enum class RegistryRoot { current_user, local_machine };

// One string value, or empty when the key or the value is absent (32-bit view, where the
// updater writes).
using RegistryLookup = std::function<std::optional<std::wstring>(
    RegistryRoot root, std::wstring_view key, std::wstring_view value)>;
using EnvironmentLookup = std::function<std::optional<std::wstring>(std::wstring_view name)>;
using FileCheck = std::function<bool(const std::filesystem::path&)>;

inline constexpr std::wstring_view runtime_folder_variable = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
// The updater's application id of the Evergreen WebView2 Runtime.
inline constexpr std::wstring_view runtime_client_id = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct RuntimeLibrary {
    std::filesystem::path path;  // the embedded-browser library
    bool fixed_version = false;  // found through the folder override
};

// The library inside a runtime folder: EBWebView\x64\EmbeddedBrowserWebView.dll.
std::filesystem::path runtime_library_in(const std::filesystem::path& runtime_folder);

// Finds the runtime as Microsoft's loader does: the folder override first (a folder that holds
// no runtime is not replaced by the installed one; a relative one lies below program_folder,
// the folder of the program's own file); then the Evergreen install of the user, then of the
// machine, each from the updater's entries: ClientState's EBWebView folder, or Clients'
// location with the installed version (pv; "0.0.0.0" means none).
std::optional<RuntimeLibrary> find_runtime_library(const EnvironmentLookup& environment,
                                                   const RegistryLookup& registry,
                                                   const FileCheck& exists,
                                                   const std::filesystem::path& program_folder);

// What the user reads when no runtime can be found or started.
inline constexpr std::string_view missing_runtime_text =
    "Quorvanel PC Care needs the Microsoft Edge WebView2 Runtime, which was not found on this "
    "computer. Install the Evergreen WebView2 Runtime from Microsoft "
    "(https://developer.microsoft.com/microsoft-edge/webview2/) and start Quorvanel PC Care again.";

}  // namespace qv::shell::win32
