#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// Environment variables of this process.
class Environment {
  public:
    virtual ~Environment() = default;
    // The variable's value as UTF-8; none when it is unset or not valid Unicode text.
    virtual std::optional<std::string> text(std::string_view name) const = 0;
};

const Environment& system_environment();

// A folder named by a variable, the path taken as the system takes it: on Windows made whole,
// the last name's trailing dots and spaces dropped ("C:\Temp " is C:\Temp to every other program).
std::optional<std::string> environment_folder(const Environment& env, std::string_view name);

}  // namespace qv::platform
