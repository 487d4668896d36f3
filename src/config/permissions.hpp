#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::config {

// Where the calling page comes from: the shell's own served page, or anything else.
enum class Origin { local, remote };

// One allowed operation of the shell for one window and origin. Operations are named in the
// shell's own form, "plugin:<module>|<operation>", e.g. "plugin:updater|check".
struct PermissionEntry {
    std::string operation;
    std::string window;
    Origin origin = Origin::local;
};

// The resolved grants of the shell's own operations; fixed at build time. The program's own
// commands are not in it and are never checked against it.
class PermissionTable {
  public:
    PermissionTable() = default;
    explicit PermissionTable(std::vector<PermissionEntry> allowed) : allowed_(std::move(allowed)) {}

    bool allows(std::string_view operation, std::string_view window, Origin origin) const;
    const std::vector<PermissionEntry>& allowed() const { return allowed_; }

  private:
    std::vector<PermissionEntry> allowed_;
};

// The shell's answer to a refused operation.
std::string not_allowed_text(std::string_view operation);

// One entry of the shell's permission catalog: a module with its operations and the set named
// "default". Each operation has an allow and a deny permission; neither carries a scope.
struct CatalogModule {
    std::string_view name;  // "core", "app", "event", ..., "process", "updater"
    std::vector<std::string_view> operations;
    std::vector<std::string_view> default_set;       // operations of this module
    std::vector<std::string_view> default_includes;  // modules whose default sets this one lists
};

// Operation identifier as the page names it: "plugin:<module>|<operation>".
std::string operation_id(std::string_view module, std::string_view operation);

// The shell's catalog: the core entry, its nine modules, the process and the update facility.
const std::vector<CatalogModule>& permission_catalog();

// The grant of window `main`: every default set, local origin only.
PermissionTable resolve_main_window_permissions(const std::vector<CatalogModule>& catalog);

}  // namespace qv::config
