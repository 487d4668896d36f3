#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"

namespace qv::app {

// The setup hook: gives the window "main" the default window icon. An error ends start-up.
std::expected<void, std::string> setup_app(shell::AppHandle& app);

// A second start handed over: brings the window "main" to the front. The arguments and the
// working directory are not used.
void on_second_instance(shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

// What the single-instance guard calls; passes its arguments on unchanged.
void on_second_instance_entry(shell::AppHandle& app, std::vector<std::string> args,
                              std::string cwd);

}  // namespace qv::app
