#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/asset_store.hpp"

namespace qv::shell {

struct ServedAsset {
    std::string body;  // decompressed
    std::string media_type;
};

struct AssetRefusal {
    int status;  // 404 for a path outside the store or another origin, 500 for a damaged asset
    std::string message;
};

// Answers a request of the app's own origin from the store; query and fragment are not part
// of the key. No other header is added (no content security policy).
std::expected<ServedAsset, AssetRefusal> serve_asset(const config::AssetStore& store,
                                                     std::string_view uri);

// The address a window opens for its configured url: a relative url names a built-in asset.
std::string window_start_uri(std::string_view url);

}  // namespace qv::shell
