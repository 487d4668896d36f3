/*
 * Runs the program's start-up and main loop from a ProgramParts, and turns every failure into a
 * message and an exit code. run_program installs the facilities, setup hook and command handler on
 * a Builder, builds the application context on a separate named thread, builds and runs the
 * application, then starts a new copy when a restart was requested. Failures travel as
 * StartupFailure exceptions up to program_entry, which prints them to standard error.
 */
#include "shell/program.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

#include "platform/error_mode.hpp"
#include "platform/open_files.hpp"
#include "shell/program_facilities.hpp"
#include "shell/startup_thread.hpp"
#include "shell/update/platform.hpp"

namespace qv::shell {

int run_program(const ProgramParts& parts, std::vector<std::string> args) {
    platform::fail_critical_errors_quietly();
    platform::raise_open_file_limit();
    Builder builder;
    builder.plugin(parts.single_instance());
    builder.plugin(parts.process());
    builder.plugin(parts.update());
    builder.setup(parts.setup_hook);
    builder.invoke_handler(parts.command_handler);

    // Filled by the start-up thread and read only after run_on_named_thread has returned; every
    // path of the lambda emplaces either the context or an error text.
    std::optional<std::expected<config::AppContext, std::string>> context;
    auto started = run_on_named_thread(
        startup_thread_name, startup_stack_size, [&, assets = parts.asset_store()]() mutable {
            // A builder that throws has failed like one that returns its error.
            try {
                context.emplace(parts.create_context(std::move(assets)));
            } catch (const std::exception& failure) {
                context.emplace(std::unexpected(std::string(failure.what())));
            } catch (...) {
                context.emplace(std::unexpected(std::string("unknown failure")));
            }
        });
    if (!started)
        throw StartupFailure{
            fmt::format("unable to create thread with 8MiB stack: {}", started.error())};
    if (!*context) {
        throw StartupFailure{fmt::format(
            "{}\nthe generated application context failed during creation", context->error())};
    }

    // Copied before args moves into options, since a restart needs the original arguments after
    // the application has taken them.
    const std::vector<std::string> restart_args = args;
    ShellOptions options;
    options.automation = std::ranges::find(args, "--automation") != args.end();
    options.args = std::move(args);
    auto built = build_application(std::move(builder), std::move(**context), std::move(options));
    if (!built)
        throw StartupFailure{fmt::format("error while running application: {}", built.error())};
    // A build that gives no application ends normally with 0 and runs no loop.
    if (!built->app) return 0;

    auto ended = built->app->run();
    if (!ended) throw StartupFailure{fmt::format("Failed to setup app: {}", ended.error())};
    if (restart_requested()) {
        // Returns only when the new copy could not be started; this one still ends normally.
        if (auto restarted = update::restart_program(restart_args); !restarted)
            std::fprintf(stderr, "the program could not restart: %s\n", restarted.error().c_str());
    }
    return *ended;
}

// Maps what launch throws to an exit code: a StartupFailure gives its own message and code, any
// other exception its what() text or a fixed text, with 101.
int program_entry(const std::function<int()>& launch) {
    try {
        return launch();
    } catch (const StartupFailure& failure) {
        std::fprintf(stderr, "%s\n", failure.message.c_str());
        return failure.exit_code;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 101;
    } catch (...) {
        std::fputs("start-up ended with an unknown failure\n", stderr);
        return 101;
    }
}

}  // namespace qv::shell
