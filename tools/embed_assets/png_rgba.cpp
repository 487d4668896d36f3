#include "png_rgba.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

namespace qv::embed {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}
std::uint16_t le16(const std::uint8_t* p) {
    return std::uint16_t(p[1] << 8 | p[0]);
}

std::uint8_t paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return std::uint8_t(a);
    return std::uint8_t(pb <= pc ? b : c);
}

constexpr std::array<std::uint8_t, 8> png_signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

}  // namespace

std::expected<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> png) {
    if (png.size() < 8 || std::memcmp(png.data(), png_signature.data(), 8) != 0)
        return std::unexpected("not a PNG image");
    RgbaImage image;
    std::vector<std::uint8_t> compressed;
    bool have_header = false;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = be32(&png[at]);
        if (length > png.size() - at - 12) return std::unexpected("truncated PNG chunk");
        const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
        const std::uint8_t* data = &png[at + 8];
        if (type == "IHDR") {
            if (length != 13) return std::unexpected("bad PNG header");
            image.width = be32(data);
            image.height = be32(data + 4);
            // bit depth 8, colour type 6 (RGBA), standard compression and filter, no interlace
            if (data[8] != 8 || data[9] != 6 || data[10] != 0 || data[11] != 0 || data[12] != 0)
                return std::unexpected("PNG is not 8-bit RGBA without interlacing");
            if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096)
                return std::unexpected("PNG size out of range");
            have_header = true;
        } else if (type == "IDAT") {
            compressed.insert(compressed.end(), data, data + length);
        } else if (type == "IEND") {
            break;
        }
        at += 12 + std::size_t(length);
    }
    if (!have_header) return std::unexpected("PNG has no header");

    const std::size_t stride = std::size_t(image.width) * 4;
    std::vector<std::uint8_t> raw((stride + 1) * image.height);
    uLongf raw_size = raw.size();
    if (uncompress(raw.data(), &raw_size, compressed.data(), compressed.size()) != Z_OK ||
        raw_size != raw.size())
        return std::unexpected("PNG image data is damaged");

    image.pixels.resize(stride * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        const std::uint8_t* in = &raw[y * (stride + 1) + 1];
        std::uint8_t* out = &image.pixels[y * stride];
        const std::uint8_t* up = y > 0 ? out - stride : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            const int a = x >= 4 ? out[x - 4] : 0;
            const int b = up ? up[x] : 0;
            const int c = up && x >= 4 ? up[x - 4] : 0;
            switch (filter) {
                case 0:
                    out[x] = in[x];
                    break;
                case 1:
                    out[x] = std::uint8_t(in[x] + a);
                    break;
                case 2:
                    out[x] = std::uint8_t(in[x] + b);
                    break;
                case 3:
                    out[x] = std::uint8_t(in[x] + (a + b) / 2);
                    break;
                case 4:
                    out[x] = std::uint8_t(in[x] + paeth(a, b, c));
                    break;
                default:
                    return std::unexpected("PNG uses an unknown row filter");
            }
        }
    }
    return image;
}

std::expected<std::span<const std::uint8_t>, std::string> find_ico_png(
    std::span<const std::uint8_t> ico, std::uint32_t size) {
    if (ico.size() < 6 || le16(&ico[0]) != 0 || le16(&ico[2]) != 1)
        return std::unexpected("not an .ico file");
    const std::size_t count = le16(&ico[4]);
    if (ico.size() < 6 + 16 * count) return std::unexpected("truncated .ico directory");
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = &ico[6 + 16 * i];
        // A stored width or height of 0 means 256.
        const std::uint32_t width = entry[0] ? entry[0] : 256;
        const std::uint32_t height = entry[1] ? entry[1] : 256;
        if (width != size || height != size) continue;
        const std::uint32_t bytes = le32(entry + 8);
        const std::uint32_t offset = le32(entry + 12);
        if (offset > ico.size() || bytes > ico.size() - offset)
            return std::unexpected("truncated .ico image");
        auto image = ico.subspan(offset, bytes);
        if (image.size() < 8 || std::memcmp(image.data(), png_signature.data(), 8) != 0)
            return std::unexpected("the .ico image is not stored as PNG");
        return image;
    }
    return std::unexpected("the .ico file has no " + std::to_string(size) + "x" +
                           std::to_string(size) + " image");
}

}  // namespace qv::embed
