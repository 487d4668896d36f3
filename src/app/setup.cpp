#include "app/setup.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace qv::app {

namespace {

// The window system takes width * height RGBA pixels; a buffer of another size would be read
// past its end or leave pixels undefined.
std::expected<void, std::string> check_icon(const shell::WindowIcon& icon) {
    const std::uint64_t expected = std::uint64_t{icon.width} * icon.height * 4;
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected)
        return std::unexpected(
            fmt::format("invalid icon: {}x{} pixels need {} bytes of RGBA, got {}", icon.width,
                        icon.height, expected, icon.rgba.size()));
    return {};
}

}  // namespace

std::expected<void, std::string> setup_app(shell::AppHandle& app) {
    shell::Window* main = app.get_window("main");
    const auto icon = app.default_window_icon();
    if (main == nullptr || !icon) return {};
    if (auto valid = check_icon(*icon); !valid) return valid;
    return main->set_icon(*icon);
}

void on_second_instance(shell::AppHandle& app, std::vector<std::string> args, std::string cwd) {
    // Nothing to do with them; they are dropped here.
    (void)std::move(args);
    (void)std::move(cwd);
    shell::Window* main = app.get_window("main");
    if (main == nullptr) return;
    // Each step is tried even when an earlier one failed; failures are not reported.
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
}

void on_second_instance_entry(shell::AppHandle& app, std::vector<std::string> args,
                              std::string cwd) {
    on_second_instance(app, std::move(args), std::move(cwd));
}

}  // namespace qv::app
