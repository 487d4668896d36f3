#pragma once

#include "shell/program.hpp"

namespace qv::shell {

// What this program installs: the three facilities, setup_app, the command dispatcher, the
// built-in assets and the built-in context.
ProgramParts product_program_parts();

}  // namespace qv::shell
