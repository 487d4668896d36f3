#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/command_call.hpp"

namespace qv::shell {

// The shell's own operations the page may call, by names of the shell's form
// ("plugin:app|version"). Each answers through the reply handle, once.
using ShellOperation = std::function<void(const app::Json& args, app::ReplyHandle reply)>;

class ShellOperations {
  public:
    void add(std::string name, ShellOperation operation) {
        operations_.insert_or_assign(std::move(name), std::move(operation));
    }
    const ShellOperation* find(std::string_view name) const {
        auto it = operations_.find(name);
        return it == operations_.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, ShellOperation, std::less<>> operations_;
};

}  // namespace qv::shell
