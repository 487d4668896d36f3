#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_call.hpp"

namespace qv::app {

class Runtime;

// Takes the whole call and starts the task that answers it; returns at once.
using TaskStarter = std::function<void(CommandCall&& call, Runtime& runtime)>;

struct CommandRow {
    std::string name;
    TaskStarter start;
};

// A fixed set of commands, looked up by exact byte-wise name: the name's length picks the few
// rows of that length, and only those are compared whole. Lookup allocates nothing.
class CommandTable {
  public:
    // Throws std::invalid_argument for an empty name, a repeated name or a row without starter.
    explicit CommandTable(std::vector<CommandRow> rows);

    const CommandRow* find(std::string_view name) const noexcept;

    // True: a task now owns the call (it has been moved from). False: the name is not in the
    // table and the call is left untouched.
    bool dispatch(CommandCall& call, Runtime& runtime) const;

    std::size_t size() const noexcept { return rows_.size(); }

  private:
    std::vector<CommandRow> rows_;          // ordered by name length
    std::vector<std::uint32_t> by_length_;  // rows of length n: [by_length_[n], by_length_[n + 1])
};

}  // namespace qv::app
