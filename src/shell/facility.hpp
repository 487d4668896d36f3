#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.hpp"
#include "shell/app_handle.hpp"
#include "shell/shell_operations.hpp"

namespace qv::shell {

// What a facility's set-up decides about the process.
enum class SetupOutcome {
    carry_on,
    end_process,  // e.g. a second start has handed over: the process ends with 0
};

struct SetupContext {
    AppHandle& app;
    std::string_view identifier;  // the application identifier, e.g. "com.quorvanel.desktop"
    ShellOperations& operations;  // where a facility adds the operations the page may call
    const config::AppContext* app_context = nullptr;  // the built-in configuration
};

// A part of the shell registered by the program: set up while the application is built,
// before any window exists, and told when the application exits.
class Facility {
  public:
    virtual ~Facility() = default;
    virtual std::string_view name() const = 0;
    virtual std::expected<SetupOutcome, std::string> setup(SetupContext& context) = 0;
    virtual void on_exit() {}
};

// The registered facilities in registration order: set up in that order, the first failure or
// end_process stopping the rest; the exit event reaches only those that were set up.
class FacilityList {
  public:
    void add(std::unique_ptr<Facility> facility) { facilities_.push_back(std::move(facility)); }
    std::expected<SetupOutcome, std::string> setup_all(SetupContext& context);
    void exit_all();
    std::size_t size() const { return facilities_.size(); }
    const Facility& at(std::size_t i) const { return *facilities_.at(i); }

  private:
    std::vector<std::unique_ptr<Facility>> facilities_;
    std::size_t set_up_ = 0;
};

}  // namespace qv::shell
