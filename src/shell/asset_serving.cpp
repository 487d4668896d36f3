/*
 * Maps a request address of the app's origin onto a stored asset, and turns configured window urls
 * into such addresses.
 */
#include "shell/asset_serving.hpp"

#include <fmt/format.h>

#include "shell/script_bridge.hpp"

namespace qv::shell {

std::expected<ServedAsset, AssetRefusal> serve_asset(const config::AssetStore& store,
                                                     std::string_view uri) {
    if (!is_app_origin(uri)) return std::unexpected(AssetRefusal{404, "not the app's origin"});
    auto path = uri.substr(app_origin.size());
    // Example: origin + "/app.js?v=2#top" keeps "/app.js"; a bare origin leaves an empty path,
    // served as "/".
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty()) path = "/";
    const config::Asset* asset = store.find(path);
    if (asset == nullptr)
        return std::unexpected(AssetRefusal{404, fmt::format("{} not found", path)});
    auto body = store.read(*asset);
    if (!body) return std::unexpected(AssetRefusal{500, body.error()});
    return ServedAsset{std::move(*body), std::string(asset->media_type)};
}

std::string window_start_uri(std::string_view url) {
    if (url.find("://") != std::string_view::npos) return std::string(url);
    while (url.starts_with('/')) url.remove_prefix(1);
    return fmt::format("{}/{}", app_origin, url);
}

}  // namespace qv::shell
