#include "platform/fs.hpp"

namespace qv::platform {

std::string join_path(std::string_view folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out.append(folder);
    const bool ends_with_separator =
        !folder.empty() &&
        (folder.back() == '/' || (kPathSeparator == '\\' && folder.back() == '\\'));
    if (!ends_with_separator) out.push_back(kPathSeparator);
    out.append(name);
    return out;
}

std::string join_path(std::string folder, std::initializer_list<std::string_view> names) {
    for (const auto name : names) folder = join_path(folder, name);
    return folder;
}

bool has_embedded_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

EntryKind classify_windows_entry(std::uint32_t attributes, std::uint32_t reparse_tag) {
    constexpr std::uint32_t kReparsePoint = 0x400;
    constexpr std::uint32_t kDirectory = 0x10;
    constexpr std::uint32_t kNameSurrogate = 0x20000000;
    // Tag 0 is reserved and never set by Windows; Wine answers it for a Unix symbolic link,
    // which leads anywhere (up to / through the drive Z:): never entered, never deleted through.
    if ((attributes & kReparsePoint) != 0 &&
        ((reparse_tag & kNameSurrogate) != 0 || reparse_tag == 0)) {
        return EntryKind::link;
    }
    if ((attributes & kDirectory) != 0) return EntryKind::folder;
    return EntryKind::file;
}

}  // namespace qv::platform
