/*
 * Registers the version operation, answering with the package version converted to text once, at
 * registration.
 */
#include "shell/builtin_operations.hpp"

namespace qv::shell {

void add_builtin_operations(ShellOperations& operations, const config::PackageInfo& package) {
    operations.add("plugin:app|version", [version = package.version.to_string()](
                                             const app::Json&, app::ReplyHandle reply) {
        std::move(reply).send(app::CommandReply::success(version));
    });
}

}  // namespace qv::shell
