/*
 * Picks a window's start address and the one origin allowed to use the bridge: a development run
 * with a development address that has a scheme loads it, and anything else loads the window's own
 * start page under app_origin.
 */
#include "shell/page_source.hpp"

#include "shell/asset_serving.hpp"
#include "shell/script_bridge.hpp"

namespace qv::shell {

PageSource page_source(const config::WindowConfig& window, const config::BuildSettings& build,
                       bool development) {
    if (development && build.dev_url) {
        const std::string origin = url_origin(*build.dev_url);
        if (!origin.empty()) return {*build.dev_url, origin};
    }
    return {window_start_uri(window.url), std::string(app_origin)};
}

std::string url_origin(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, authority_end));
}

bool is_in_origin(std::string_view uri, std::string_view origin) {
    if (origin.empty() || !uri.starts_with(origin)) return false;
    const auto rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace qv::shell
