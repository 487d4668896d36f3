#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qv::embed {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // RGBA, 8 bits each, not premultiplied, top row first
};

// Decodes a PNG image of any colour type, bit depth or interlacing into 8-bit RGBA.
std::expected<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> png);

// The PNG-stored image of the given size in a Windows .ico file.
std::expected<std::span<const std::uint8_t>, std::string> find_ico_png(
    std::span<const std::uint8_t> ico, std::uint32_t size);

}  // namespace qv::embed
