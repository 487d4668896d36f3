#pragma once

#include <string>
#include <string_view>

#include "config/context.hpp"

namespace qv::shell {

// A development build (CMake option QV_DEVELOPMENT) loads the page from the configuration's
// development server so the front end reloads as it is edited; any other build never reads that
// address.
#ifdef QV_DEVELOPMENT_BUILD
inline constexpr bool development_build = true;
#else
inline constexpr bool development_build = false;
#endif

// Where a window's page comes from, and the one origin whose main frame may use the bridge.
struct PageSource {
    std::string start_uri;
    std::string origin;  // scheme://host[:port]
};

PageSource page_source(const config::WindowConfig& window, const config::BuildSettings& build,
                       bool development);

// scheme://authority of an absolute URL; empty when it has no scheme.
std::string url_origin(std::string_view url);

// True when uri lies in origin: the same scheme and authority, then the end, a path, a query or
// a fragment ("http://localhost:5173.example.com" is not in "http://localhost:5173").
bool is_in_origin(std::string_view uri, std::string_view origin);

}  // namespace qv::shell
