/*
 * Assembles the shell's fixed application context from compile-time constants and build settings,
 * and provides the URL and version checks around it. build_context fills in the window, build,
 * icon and updater settings, checks an optional development address and the product version, then
 * attaches the assets, the permission table and the embedded icon. Any failed check aborts
 * creation with its message. The updater endpoint keeps its placeholders until
 * expand_update_endpoint fills them with percent-encoded values, and check_update_endpoint is a
 * separate https gate.
 */
#include "config/context.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "config/build_settings.hpp"
#include "config/embedded_icon.hpp"

namespace qv::config {
namespace {

constexpr std::string_view product_name = "Quorvanel PC Care";
constexpr std::string_view version_text = "1.0.4";
constexpr std::string_view identifier = "com.quorvanel.desktop";
constexpr std::string_view update_query =
    "/api/updates/check?current_version={{current_version}}&target={{target}}&arch={{arch}}";

std::string lower(std::string_view text) {
    std::string out(text);
    // Casting through unsigned char keeps std::tolower defined for bytes above 127.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Scheme and host of an absolute URL; empty scheme when the text has none.
struct UrlStart {
    std::string scheme;
    std::string_view host;
};

UrlStart split_url(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string_view rest = url.substr(colon + 3);
    return {lower(url.substr(0, colon)), rest.substr(0, rest.find_first_of("/?#"))};
}

std::string percent_encoded(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        // Keeps only the RFC 3986 unreserved characters; every other byte, UTF-8 bytes included,
        // becomes %XX, so "1.0 beta" turns into "1.0%20beta".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += char(c);
        else
            out += fmt::format("%{:02X}", unsigned(c));
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that itself contains the
    // placeholder is not expanded again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::expected<std::string, std::string> parse_dev_url(std::string_view url) {
    const auto [scheme, authority] = split_url(url);
    std::string_view host = authority;
    // A user part before '@' would put the real host after it: "http://localhost:1@example.com".
    if (host.find('@') != std::string_view::npos) host = {};
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    const bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    if ((scheme != "http" && scheme != "https") || !local)
        return std::unexpected(fmt::format(
            "The development address \"{}\" must be an http or https URL on the local machine",
            url));
    return std::string(url);
}

std::string SemanticVersion::to_string() const {
    return fmt::format("{}.{}.{}", major, minor, patch);
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    const auto invalid = [&] {
        return std::unexpected(
            fmt::format("Invalid version \"{}\": expected MAJOR.MINOR.PATCH", text));
    };
    std::uint64_t parts[3];
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        const auto end = i < 2 ? rest.find('.') : rest.size();
        if (end == std::string_view::npos) return invalid();
        const std::string_view digits = rest.substr(0, end);
        // Rejects empty parts such as "1..4" and leading zeros such as "01", but allows a lone
        // "0".
        if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return invalid();
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
        // from_chars refuses signs and values beyond 64 bits, and the ptr check catches trailing
        // non-digits.
        if (ec != std::errc() || ptr != digits.data() + digits.size()) return invalid();
        rest = i < 2 ? rest.substr(end + 1) : std::string_view();
    }
    return SemanticVersion{parts[0], parts[1], parts[2]};
}

app::Json UpdaterSettings::to_json() const {
    return app::Json{{"endpoints", endpoints},
                     {"pubkey", pubkey},
                     {"windows", {{"installMode", windows_install_mode}}}};
}

const WindowConfig* AppConfig::window(std::string_view label) const {
    // The first window with that label, or nullptr.
    auto it = std::ranges::find(windows, label, &WindowConfig::label);
    return it == windows.end() ? nullptr : &*it;
}

std::expected<void, std::string> check_update_endpoint(std::string_view url) {
    const auto [scheme, host] = split_url(url);
    if (scheme != "https")
        return std::unexpected(
            fmt::format("The update endpoint \"{}\" must use a secure protocol (https)", url));
    if (host.empty())
        return std::unexpected(fmt::format("The update endpoint \"{}\" names no host", url));
    return {};
}

std::string expand_update_endpoint(std::string_view endpoint, const UpdateTarget& target) {
    std::string url(endpoint);
    // Each value is encoded before it is inserted, so a value holding '&' or '=' cannot add query
    // parameters. With {"1.0.4","windows","x86_64"}, the query becomes
    // "?current_version=1.0.4&target=windows&arch=x86_64".
    replace_all(url, "{{current_version}}", percent_encoded(target.current_version));
    replace_all(url, "{{target}}", percent_encoded(target.target));
    replace_all(url, "{{arch}}", percent_encoded(target.arch));
    return url;
}

std::expected<AppContext, std::string> build_context(AssetStore assets) {
    AppContext context;
    AppConfig& config = context.config;

    config.identity = {std::string(product_name), std::string(version_text),
                       std::string(identifier)};

    WindowConfig main;
    main.label = "main";
    main.create = true;
    main.url = "index.html";
    main.title = std::string(product_name);
    main.width = 1200;
    main.height = 820;
    main.min_width = 900;
    main.min_height = 600;
    config.windows.push_back(std::move(main));

    config.build.frontend_dist = "../dist";
    // An empty setting means no development server. A non-empty one must pass parse_dev_url, or
    // the whole context fails.
    if (!build_settings::dev_url().empty()) {
        auto dev = parse_dev_url(build_settings::dev_url());
        if (!dev) return std::unexpected(dev.error());
        config.build.dev_url = std::move(*dev);
    }
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"};
    config.security = {};

    // The {{...}} placeholders of update_query stay literal here; expand_update_endpoint fills
    // them later.
    config.updater.endpoints = {
        fmt::format("https://{}{}", build_settings::update_host(), update_query)};
    config.updater.pubkey = std::string(build_settings::update_pubkey());
    config.updater.windows_install_mode = "passive";

    context.assets = std::move(assets);

    // The version is parsed even though it is a constant, so a malformed version_text fails
    // context creation instead of yielding a wrong PackageInfo.
    auto version = parse_semantic_version(version_text);
    if (!version) return std::unexpected(version.error());
    context.package = {std::string(product_name), *version, "Quorvanel", std::string(product_name),
                       "quorvanel-desktop"};

    // The main window's grants come from the static catalog: each default set reached from core,
    // process and updater, for local origin only.
    context.permissions = resolve_main_window_permissions(permission_catalog());
    context.default_window_icon = embedded_window_icon();
    return context;
}

std::expected<AppContext, std::string> run_context_creation(AssetStore assets) {
    return build_context(std::move(assets));
}

}  // namespace qv::config
