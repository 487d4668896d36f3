/*
 * Decides whether a cleanup root may be emptied and opens it for the walk. split_whole turns a
 * path into a root and resolved names, following Windows path forms when built for Windows and
 * POSIX forms otherwise; at_or_above compares two such paths name by name.
 * refused_environment_root checks a folder given by the environment against guarded folders taken
 * from the environment and from fixed paths. It refuses the folder when it is one of them or lies
 * above one. open_cleanup_root then opens the folder and, when elevated, refuses it if the opened
 * handle leads through a link.
 */
#include "care/cleanup_root.hpp"

#include <string_view>

#include "platform/text.hpp"

namespace qv::care {
namespace {

#ifdef _WIN32
// Chosen at build time; the Windows-only branches test it as a value, so both sides always
// compile.
constexpr bool kWindowsRules = true;
#else
constexpr bool kWindowsRules = false;
#endif

bool is_separator(char c) {
    return c == '/' || (kWindowsRules && c == '\\');
}

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A whole path split into its root ("C:", "\\server\share", "/") and its names, "." and ".."
// resolved; none when the path depends on the current folder or drive. A "\\?\" path is taken
// literally, as the system takes it: only its prefix is dropped.
struct WholePath {
    std::string root;
    std::vector<std::string> names;
};

std::optional<WholePath> split_whole(std::string_view path) {
    WholePath out;
    bool literal = false;
    if (kWindowsRules) {
        // The device prefix is handled like the literal one: four characters dropped, then no
        // resolution of "." or "..".
        if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) {
            literal = true;
            path.remove_prefix(4);
            if (path.size() >= 4 && text::lower_case_full(path.substr(0, 4)) == "unc\\") {
                path.remove_prefix(4);
                out.root = "\\\\";
            }
        }
        // Drive form: C:\Users\a\..\b gives root C: and, after the loop, names Users and b. C:x
        // without a separator depends on the drive's current folder and is refused.
        if (out.root.empty() && path.size() >= 3 && is_letter(path[0]) && path[1] == ':' &&
            is_separator(path[2])) {
            out.root = path.substr(0, 2);
            path.remove_prefix(3);
        } else if (out.root.empty() && literal) {
            // \\?\Volume{...}\ and the like: the device name is the root.
            const std::size_t end = path.find('\\');
            out.root = "\\\\?\\" + std::string(path.substr(0, end));
            path = end == path.npos ? std::string_view{} : path.substr(end + 1);
        } else if (!out.root.empty() ||
                   (path.size() > 2 && is_separator(path[0]) && is_separator(path[1]))) {
            // \\server\share: the share is part of the root.
            if (out.root.empty()) path.remove_prefix(2);
            // Example: srv\share\x gives server_end 3, share_end 9, share "share", root
            // \\srv\share and rest x.
            const std::size_t server_end = path.find_first_of("\\/");
            // An empty server name or a missing share means the path is not whole.
            if (server_end == 0 || server_end == path.npos) return std::nullopt;
            const std::size_t share_end = path.find_first_of("\\/", server_end + 1);
            const std::string_view share = path.substr(server_end + 1, share_end - server_end - 1);
            if (share.empty()) return std::nullopt;
            out.root = "\\\\" + std::string(path.substr(0, server_end)) + "\\" + std::string(share);
            path = share_end == path.npos ? std::string_view{} : path.substr(share_end + 1);
        } else {
            // Anything else, such as a rooted \x or a relative name, depends on the current drive
            // or folder.
            return std::nullopt;
        }
    } else {
        // Under POSIX rules the leading slash stays in `path`; the loop drops the empty name it
        // produces.
        if (!path.starts_with('/')) return std::nullopt;
        out.root = "/";
    }
    std::size_t at = 0;
    // The bound is <= so the last name is still taken; empty names from doubled or trailing
    // separators are dropped.
    while (at <= path.size()) {
        std::size_t end = at;
        while (end < path.size() && !is_separator(path[end])) ++end;
        const std::string_view name = path.substr(at, end - at);
        // ".." at the root stays at the root; literal paths keep "." and ".." as ordinary names.
        if (!literal && name == "..") {
            if (!out.names.empty()) out.names.pop_back();
        } else if (!name.empty() && (literal || name != ".")) {
            out.names.emplace_back(name);
        }
        at = end + 1;
    }
    return out;
}

bool same_name(const std::string& a, const std::string& b) {
    // Case-insensitive only under Windows rules, comparing full lower-case forms; exact equality
    // short-cuts that.
    if (!kWindowsRules || a == b) return a == b;
    return text::lower_case_full(a) == text::lower_case_full(b);
}

// Whether `outer` is `inner` or a folder above it.
bool at_or_above(const WholePath& outer, const WholePath& inner) {
    // Roots must match and outer must have no more names than inner; then each of outer's names
    // must match inner's at the same position.
    if (!same_name(outer.root, inner.root) || outer.names.size() > inner.names.size()) return false;
    for (std::size_t i = 0; i < outer.names.size(); ++i) {
        if (!same_name(outer.names[i], inner.names[i])) return false;
    }
    return true;
}

struct Guarded {
    const char* what;
    std::vector<std::string> folders;
};

std::vector<Guarded> guarded_folders(const platform::Environment& env) {
    // An unset variable gives empty text, which split_whole rejects, so that entry is skipped
    // during the check.
    auto value = [&](const char* name) { return env.text(name).value_or(std::string()); };
    std::vector<Guarded> guarded;
    if (kWindowsRules) {
        guarded.push_back({"the user's profile folder", {value("USERPROFILE")}});
        guarded.push_back(
            {"the Windows folder", {value("SystemRoot"), value("windir"), "C:\\Windows"}});
        guarded.push_back(
            {"the Program Files folder",
             {value("ProgramFiles"), value("ProgramFiles(x86)"), value("ProgramW6432"),
              "C:\\Program Files", "C:\\Program Files (x86)"}});
        // The data folder entry stays empty when LOCALAPPDATA is unset rather than being joined
        // onto nothing.
        const std::string local = value("LOCALAPPDATA");
        guarded.push_back(
            {"this program's data folder",
             {local.empty() ? local : platform::join_path(local, kOwnDataFolderName)}});
    } else {
        const std::string home = value("HOME");
        guarded.push_back({"the user's profile folder", {home}});
        std::string data = value("XDG_DATA_HOME");
        // A relative or unset XDG_DATA_HOME falls back to HOME/.local/share, or to empty text when
        // HOME is unset too.
        if (!data.starts_with('/'))
            data = home.empty() ? std::string() : platform::join_path(home, {".local", "share"});
        guarded.push_back({"this program's data folder",
                           {data.empty() ? data : platform::join_path(data, kOwnDataFolderName)}});
    }
    return guarded;
}

}  // namespace

std::optional<std::string> refused_environment_root(const std::string& folder,
                                                    const platform::Environment& env) {
    const auto refused = [&](std::string_view why) {
        return "Not cleaned: " + folder + " is " + std::string(why);
    };
    // A path holding a NUL reaches no folder at all: every open refuses it ("Cannot read").
    if (platform::has_embedded_nul(folder)) return std::nullopt;
    const auto whole = split_whole(folder);
    if (!whole) return refused("not a whole path");
    if (whole->names.empty()) return refused("the root of a volume");
    // Example: folder C:\Users with USERPROFILE C:\Users\me has one name against two, so the text
    // ends "is the user's profile folder or a folder above it". A folder below a guarded one, such
    // as a TEMP inside the profile, passes.
    for (const auto& [what, folders] : guarded_folders(env)) {
        for (const auto& guarded : folders) {
            const auto inner = split_whole(guarded);
            // A guarded path that is not whole, or is a volume root, is skipped so that it cannot
            // refuse every folder.
            if (!inner || inner->names.empty() || !at_or_above(*whole, *inner)) continue;
            return refused(std::string(what) + (whole->names.size() == inner->names.size()
                                                    ? ""
                                                    : " or a folder above it"));
        }
    }
    return std::nullopt;
}

OpenedRoot open_cleanup_root(const std::string& folder, platform::FileSystem& fs) {
    OpenedRoot out;
    auto opened = fs.open_folder(folder);
    if (!opened) {
        out.error = std::move(opened.error());
        return out;
    }
    // Only an elevated process checks for links; otherwise the opened folder is handed on
    // directly.
    if (fs.elevated()) {
        // Judged on the handle the walk goes on with, so nothing can be swapped in between.
        if (const auto target = (*opened)->link_target(folder)) {
            // An empty target text gets its own wording, since there is no target to name.
            out.refusal = target->empty()
                              ? "Not cleaned: " + folder + " cannot be told apart from a link"
                              : "Not cleaned: " + folder + " leads through a link to " + *target;
            return out;
        }
    }
    out.folder = std::move(*opened);
    return out;
}

}  // namespace qv::care
