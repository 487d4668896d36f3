/*
 * Derives the web view's data and cache folders from the XDG variables, falling back to HOME.
 */
#include "shell/data_folder.hpp"

namespace qv::shell {
namespace {

std::optional<std::filesystem::path> base_folder(const EnvLookup& env, std::string_view variable,
                                                 std::string_view home_relative) {
    // Example: XDG_DATA_HOME set to "data" is relative and ignored; with HOME=/home/u the data
    // base is /home/u/.local/share.
    if (auto value = env(variable); value && std::filesystem::path(*value).is_absolute())
        return std::filesystem::path(*value);
    if (auto home = env("HOME"); home && std::filesystem::path(*home).is_absolute())
        return std::filesystem::path(*home) / home_relative;
    return std::nullopt;
}

}  // namespace

std::optional<WebDataFolders> web_data_folders(std::string_view identifier, const EnvLookup& env) {
    auto data = base_folder(env, "XDG_DATA_HOME", ".local/share");
    auto cache = base_folder(env, "XDG_CACHE_HOME", ".cache");
    // Both folders must resolve, or none is returned.
    if (!data || !cache) return std::nullopt;
    return WebDataFolders{*data / identifier, *cache / identifier};
}

}  // namespace qv::shell
