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

}  // namespace qv::platform
