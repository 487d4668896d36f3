#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_call.hpp"
#include "config/asset_store.hpp"
#include "config/permissions.hpp"

namespace qv::config {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    std::string to_string() const;  // "1.0.4"
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH", plain decimal numbers without leading zeros.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct Identity {
    std::string product_name;  // "Quorvanel PC Care"
    std::string version;       // "1.0.4"
    std::string identifier;    // "com.quorvanel.desktop"
};

// What the shell reports about the running program.
struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Sizes are logical pixels. Values not set by the program are the shell's defaults.
struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;  // no position: the system places the window
    std::optional<double> y;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    std::optional<std::string> theme;              // none: follow the system
    std::optional<std::uint32_t> background_rgba;  // none: the web view's own
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool incognito = false;         // storage kept between runs
    bool use_https_scheme = false;  // same origin, and so same storage, across versions
};

struct BuildSettings {
    std::string frontend_dist;           // "../dist", relative to the configuration
    std::optional<std::string> dev_url;  // a development server, when the build names one
};

struct SecuritySettings {
    std::optional<std::string> csp;      // none
    std::optional<std::string> dev_csp;  // none
    bool isolation = false;
    bool global_script_object = false;  // the page brings its own bindings
};

// The update facility's settings object "updater".
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file
    std::string windows_install_mode;

    app::Json to_json() const;
};

struct AppConfig {
    Identity identity;
    std::vector<WindowConfig> windows;
    BuildSettings build;
    SecuritySettings security;
    std::vector<std::string> bundle_icons;
    UpdaterSettings updater;

    const WindowConfig* window(std::string_view label) const;
};

// RGBA, 8 bits per channel, not premultiplied, rows top to bottom; points into the program.
struct IconImage {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    std::optional<IconImage> default_window_icon;
    AssetStore assets;
    PermissionTable permissions;
};

// Everything the shell needs, from constants only; no file, variable or registry is read.
std::expected<AppContext, std::string> build_context(AssetStore assets);
// The body of the start-up thread.
std::expected<AppContext, std::string> run_context_creation(AssetStore assets);

// A development server's address: accepted only on the local machine, since its page gets the
// bridge.
std::expected<std::string, std::string> parse_dev_url(std::string_view url);

// The update facility's check of an endpoint before use: only https is accepted.
std::expected<void, std::string> check_update_endpoint(std::string_view url);

// Values for the endpoint's {{current_version}}, {{target}} and {{arch}}.
struct UpdateTarget {
    std::string current_version;  // "1.0.4"
    std::string target;           // "windows"
    std::string arch;             // "x86_64"
};
std::string expand_update_endpoint(std::string_view endpoint, const UpdateTarget& target);

}  // namespace qv::config
