#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/context.hpp"
#include "shell/application.hpp"

namespace qv::shell {

// What the program installs on the shell at start-up.
struct ProgramParts {
    std::function<std::unique_ptr<Facility>()> single_instance;
    std::function<std::unique_ptr<Facility>()> process;
    std::function<std::unique_ptr<Facility>()> update;
    SetupHook setup_hook;
    CommandHandler command_handler;
    std::function<config::AssetStore()> asset_store;
    std::function<std::expected<config::AppContext, std::string>(config::AssetStore)>
        create_context;
};

// A start-up failure that ends the process with 101 once it reaches the top of the main
// thread; its message goes to standard error first.
struct StartupFailure {
    std::string message;
    int exit_code = 101;
};

// The start-up sequence: the builder, the facilities in order, the setup hook and the command
// handler, the context built on a start-up thread, then building and running the application.
// Returns the exit code of a normal end (0, also after a hand-over); throws StartupFailure.
int run_program(const ProgramParts& parts, std::vector<std::string> args);

// Outcome of the process entry: 0 when run_program returned normally, 101 for a failure,
// whose message is written to standard error.
int program_entry(const std::function<int()>& launch);

inline constexpr const char* startup_thread_name = "qv-context";

}  // namespace qv::shell
