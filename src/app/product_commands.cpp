#include "app/product_commands.hpp"

#include "app/command_task.hpp"

namespace qv::app {

std::vector<CommandRow> product_command_rows() {
    // Each command is one command_row(...) entry of this list (see product_commands.hpp).
    return {};
}

const CommandTable& product_command_table() {
    static const CommandTable table(product_command_rows());
    return table;
}

}  // namespace qv::app
