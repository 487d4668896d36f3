#pragma once

#include "config/context.hpp"
#include "shell/shell_operations.hpp"

namespace qv::shell {

// The operations every window of the shell serves itself, whatever the platform; the
// facilities add theirs when they are set up.
void add_builtin_operations(ShellOperations& operations, const config::PackageInfo& package);

}  // namespace qv::shell
