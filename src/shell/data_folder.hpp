#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::shell {

// Reads one environment variable; empty optional when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct WebDataFolders {
    std::filesystem::path data;  // local storage and the other site data, kept between runs
    std::filesystem::path cache;
};

// The web view's per-user folders: $XDG_DATA_HOME (or ~/.local/share) and $XDG_CACHE_HOME
// (or ~/.cache), then the identifier. Relative values are ignored, as the XDG rules say.
// Empty optional when neither the variable nor HOME gives an absolute folder.
std::optional<WebDataFolders> web_data_folders(std::string_view identifier, const EnvLookup& env);

}  // namespace qv::shell
