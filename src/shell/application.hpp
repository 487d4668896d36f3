#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/context.hpp"
#include "shell/app_handle.hpp"
#include "shell/facility.hpp"
#include "shell/script_bridge.hpp"

namespace qv::shell {

using SetupHook = std::function<std::expected<void, std::string>(AppHandle& app)>;

// Collects what the program hands to the shell before the application is built.
class Builder {
  public:
    Builder& plugin(std::unique_ptr<Facility> facility) {
        facilities.add(std::move(facility));
        return *this;
    }
    // Installing replaces whatever was installed before.
    Builder& setup(SetupHook hook) {
        setup_hook = std::move(hook);
        return *this;
    }
    Builder& invoke_handler(CommandHandler handler) {
        command_handler = std::move(handler);
        return *this;
    }

    FacilityList facilities;
    SetupHook setup_hook;
    CommandHandler command_handler;
};

// The process's command line, the program's own path first.
struct ShellOptions {
    std::vector<std::string> args;
    bool automation = false;  // started by a WebDriver with its automation switch
};

// An application ready to run its event loop on the main thread.
class Application {
  public:
    virtual ~Application() = default;
    // Runs until the last window closes, then tells the facilities; the exit code, or the
    // error of a window that could not be created or of the setup hook.
    virtual std::expected<int, std::string> run() = 0;
};

struct BuiltApplication {
    std::unique_ptr<Application> app;  // null when a facility ended the process (handed over)
};

// Creates the event loop and window machinery, then sets up the facilities in order.
std::expected<BuiltApplication, std::string> build_application(Builder builder,
                                                               config::AppContext context,
                                                               ShellOptions options);

}  // namespace qv::shell
