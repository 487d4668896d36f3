#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::shell {

// RGBA pixels, row by row, width * height * 4 bytes.
struct WindowIcon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width, height;
};

// One window of the shell, e.g. "main".
class Window {
  public:
    virtual ~Window() = default;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
    virtual std::expected<void, std::string> set_icon(const WindowIcon& icon) = 0;
};

class AppHandle {
  public:
    virtual ~AppHandle() = default;
    virtual Window* get_window(std::string_view label) = 0;  // nullptr when absent
    virtual std::optional<WindowIcon> default_window_icon() const = 0;
};

}  // namespace qv::shell
