#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv::shell {

// RGBA pixels, row by row, width * height * 4 bytes.
struct WindowIcon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width, height;

    // The window system reads width * height RGBA pixels; a buffer of another size would be
    // read past its end or leave pixels undefined.
    std::expected<void, std::string> check() const {
        const std::uint64_t expected = std::uint64_t{width} * height * 4;
        if (width == 0 || height == 0 || rgba.size() != expected)
            return std::unexpected(
                fmt::format("invalid icon: {}x{} pixels need {} bytes of RGBA, got {}", width,
                            height, expected, rgba.size()));
        return {};
    }
};

// One window of the shell, e.g. "main".
class Window {
  public:
    virtual ~Window() = default;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
    virtual std::expected<void, std::string> set_icon(const WindowIcon& icon) = 0;

    // Shows, restores and focuses the window. Each step is tried even when an earlier one
    // failed; failures are not reported.
    void bring_forward() {
        (void)show();
        (void)unminimize();
        (void)set_focus();
    }
};

class AppHandle {
  public:
    virtual ~AppHandle() = default;
    virtual Window* get_window(std::string_view label) = 0;  // nullptr when absent
    virtual std::optional<WindowIcon> default_window_icon() const = 0;
    // Ends the application as closing its last window does, so facilities and storage finish;
    // the event loop then returns code. A shell without windows has nothing to close.
    virtual void request_exit(int code) { std::exit(code); }
    // On the main thread, before a second start is taken over: false once the window `main`
    // is asked to close or has closed, so that the start runs on its own instead.
    virtual bool accepts_handover() { return get_window("main") != nullptr; }
};

}  // namespace qv::shell
