/*
 * Holds the shell's fixed catalog of modules and operations and derives the main window's grants
 * from it. permission_catalog builds the catalog once from space-separated name lists. Each
 * module's default set is either all of its operations or a leading run of them.
 * resolve_main_window_permissions follows the granted modules through their includes and turns
 * every default operation into a "plugin:<module>|<op>" entry for window "main" and local origin.
 * PermissionTable::allows then answers by exact match.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <ranges>

namespace qv::config {

bool PermissionTable::allows(std::string_view operation, std::string_view window,
                             Origin origin) const {
    // Linear scan that needs all three fields to match exactly. A table built by
    // resolve_main_window_permissions holds only Origin::local entries, so it refuses every call
    // with Origin::remote.
    return std::ranges::any_of(allowed_, [&](const PermissionEntry& e) {
        return e.operation == operation && e.window == window && e.origin == origin;
    });
}

std::string not_allowed_text(std::string_view operation) {
    return std::string(operation) + " not allowed: the calling page holds no permission for it";
}

std::string operation_id(std::string_view module, std::string_view operation) {
    // Example: ("updater", "check") gives "plugin:updater|check"; no part is escaped.
    return "plugin:" + std::string(module) + "|" + std::string(operation);
}

namespace {

// Operation names separated by single spaces.
std::vector<std::string_view> names(std::string_view list) {
    std::vector<std::string_view> out;
    // Each run between spaces becomes a view into the literal, so the views stay valid for the
    // whole run. Two adjacent spaces would yield an empty name.
    for (auto word : std::views::split(list, ' ')) out.emplace_back(word.begin(), word.end());
    return out;
}

std::vector<std::string_view> first(const std::vector<std::string_view>& all, std::size_t n) {
    // n must not exceed all.size(). The result holds the leading n names, which is why each
    // partial default set is listed first.
    return {all.begin(), all.begin() + std::ptrdiff_t(n)};
}

}  // namespace

const std::vector<CatalogModule>& permission_catalog() {
    // Built on the first call and shared afterwards. C++ makes the initialisation of a
    // function-local static thread-safe.
    static const std::vector<CatalogModule> catalog = [] {
        // Where a module's default set is not all of it, its operations list that set first.
        const auto app = names(
            "version name identifier installer_kind register_listener remove_listener "
            "shell_version "
            "hide show set_theme default_window_icon data_store_list data_store_remove "
            "data_store_clear");
        const auto event = names("listen unlisten emit emit_to");
        const auto image = names("create from_bytes from_path rgba size");
        const auto menu = names(
            "create append prepend insert remove remove_at items get popup create_default "
            "set_as_app_menu set_as_window_menu text set_text is_enabled set_enabled "
            "set_accelerator "
            "set_as_windows_menu set_as_help_menu is_checked set_checked set_icon");
        const auto path =
            names("resolve_directory resolve normalize join dirname extname basename is_absolute");
        const auto resources = names("close");
        const auto tray = names(
            "create get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible "
            "set_temp_dir set_icon_as_template set_menu_on_left_click");
        const auto webview = names(
            "list position size internal_toggle_devtools create create_with_window close set_size "
            "set_position set_focus set_zoom print reparent clear_browsing_data "
            "set_background_color "
            "hide show set_auto_resize");
        const auto window = names(
            "scale_factor inner_position outer_position inner_size outer_size is_fullscreen "
            "is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable "
            "is_minimizable is_closable is_visible is_enabled is_always_on_top title theme "
            "current_monitor primary_monitor monitor_from_point available_monitors cursor_position "
            "list internal_toggle_maximize create center request_user_attention set_enabled "
            "set_resizable set_maximizable set_minimizable set_closable set_title maximize "
            "unmaximize "
            "toggle_maximize minimize unminimize show hide close destroy set_decorations "
            "set_shadow "
            "set_effects set_always_on_top set_always_on_bottom set_visible_on_all_workspaces "
            "set_content_protected set_size set_min_size set_max_size set_size_constraints "
            "set_position set_fullscreen set_simple_fullscreen set_focus set_focusable "
            "set_skip_taskbar set_cursor_grab set_cursor_visible set_cursor_icon "
            "set_cursor_position "
            "set_ignore_cursor_events start_dragging start_resize_dragging set_progress_bar "
            "set_badge_count set_overlay_icon set_badge_label set_icon set_title_bar_style "
            "set_theme "
            "set_background_color");
        const auto process = names("exit restart");
        const auto updater = names("check download install download_and_install");
        // core has no operations of its own; its last field lists the nine modules whose default
        // sets it pulls in. first(app, 7) ends at shell_version, first(webview, 4) ends at
        // internal_toggle_devtools, and first(window, 26) ends at internal_toggle_maximize, so the
        // setters and actions after them are left out.
        return std::vector<CatalogModule>{
            {"core",
             {},
             {},
             {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}},
            {"app", app, first(app, 7), {}},
            {"event", event, event, {}},
            {"image", image, image, {}},
            {"menu", menu, menu, {}},
            {"path", path, path, {}},
            {"resources", resources, resources, {}},
            {"tray", tray, tray, {}},
            {"webview", webview, first(webview, 4), {}},
            {"window", window, first(window, 26), {}},
            {"process", process, process, {}},
            {"updater", updater, updater, {}},
        };
    }();
    return catalog;
}

PermissionTable resolve_main_window_permissions(const std::vector<CatalogModule>& catalog) {
    // The grant: the core entry's default set plus those of the process and update facilities.
    constexpr std::string_view granted[] = {"core", "process", "updater"};
    std::vector<std::string_view> modules;
    for (const auto& m : catalog) {
        // Only core, process and updater are granted directly. Each adds itself and one level of
        // its includes, so the list becomes core, its nine modules, process and updater.
        if (std::ranges::find(granted, m.name) == std::end(granted)) continue;
        modules.push_back(m.name);
        modules.insert(modules.end(), m.default_includes.begin(), m.default_includes.end());
    }
    std::vector<PermissionEntry> allowed;
    // Iterating the catalog rather than the list yields each module once and in catalog order.
    // core adds nothing, since its default set is empty.
    for (const auto& m : catalog) {
        if (std::ranges::find(modules, m.name) == modules.end()) continue;
        for (auto op : m.default_set)
            allowed.push_back({operation_id(m.name, op), "main", Origin::local});
    }
    return PermissionTable(std::move(allowed));
}

}  // namespace qv::config
