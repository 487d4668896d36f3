/*
 * Start-up and second-launch hooks: setup gives the window "main" the default icon, and a repeated
 * launch only brings that window forward.
 */
#include "app/setup.hpp"

#include <utility>

namespace qv::app {

std::expected<void, std::string> setup_app(shell::AppHandle& app) {
    shell::Window* main = app.get_window("main");
    const auto icon = app.default_window_icon();
    // A missing window or icon is not an error, so start-up goes on without an icon.
    if (main == nullptr || !icon) return {};
    // A failed icon check is returned as is and ends start-up before any icon is set.
    if (auto valid = icon->check(); !valid) return valid;
    return main->set_icon(*icon);
}

void on_second_instance(shell::AppHandle& app, std::vector<std::string> args, std::string cwd) {
    // Nothing to do with them; they are dropped here.
    (void)std::move(args);
    (void)std::move(cwd);
    shell::Window* main = app.get_window("main");
    if (main != nullptr) main->bring_forward();
}

void on_second_instance_entry(shell::AppHandle& app, std::vector<std::string> args,
                              std::string cwd) {
    on_second_instance(app, std::move(args), std::move(cwd));
}

}  // namespace qv::app
