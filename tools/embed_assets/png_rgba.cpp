/*
 * Decodes PNG bytes into 8-bit RGBA through libpng's simplified API, and finds the PNG-stored
 * image of a given square size inside a Windows .ico file. find_ico_png returns a span into the
 * caller's .ico buffer, so that buffer must outlive the result, which can then go to
 * decode_png_rgba. Both functions check the 8-byte PNG signature before accepting bytes.
 * ImageReader frees libpng's state when it leaves scope.
 */
#include "png_rgba.hpp"

#include <array>
#include <cstring>

#include <png.h>

namespace qv::embed {
namespace {

// Little-endian read: bytes 01 00 00 00 give 1.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}
std::uint16_t le16(const std::uint8_t* p) {
    return std::uint16_t(p[1] << 8 | p[0]);
}

constexpr std::array<std::uint8_t, 8> png_signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Frees libpng's decoder state on every way out.
struct ImageReader {
    png_image image{};
    ImageReader() { image.version = PNG_IMAGE_VERSION; }
    ~ImageReader() { png_image_free(&image); }
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;
    std::string failure() const { return std::string("damaged PNG image: ") + image.message; }
};

}  // namespace

std::expected<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> png) {
    if (png.size() < 8 || std::memcmp(png.data(), png_signature.data(), 8) != 0)
        return std::unexpected("not a PNG image");
    ImageReader reader;
    if (!png_image_begin_read_from_memory(&reader.image, png.data(), png.size()))
        return std::unexpected(reader.failure());
    RgbaImage out;
    out.width = reader.image.width;
    out.height = reader.image.height;
    // The 4096 cap bounds the buffer at 4096 × 4096 × 4 bytes, 64 MiB.
    if (out.width == 0 || out.height == 0 || out.width > 4096 || out.height > 4096)
        return std::unexpected("PNG size out of range");
    // Whatever the stored form (palette, grey, 16-bit, interlaced), 8-bit RGBA comes out; an
    // image without gamma information is taken as sRGB, so its bytes are copied unchanged.
    reader.image.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE depends on the format, so it must come after the format is set: width ×
    // height × 4 bytes.
    out.pixels.resize(PNG_IMAGE_SIZE(reader.image));
    // A row stride of 0 lets libpng use packed rows.
    if (!png_image_finish_read(&reader.image, nullptr, out.pixels.data(), 0, nullptr))
        return std::unexpected(reader.failure());
    return out;
}

std::expected<std::span<const std::uint8_t>, std::string> find_ico_png(
    std::span<const std::uint8_t> ico, std::uint32_t size) {
    // An .ico header is 6 bytes: reserved 0, type 1, then the entry count; each directory entry
    // that follows is 16 bytes.
    if (ico.size() < 6 || le16(&ico[0]) != 0 || le16(&ico[2]) != 1)
        return std::unexpected("not an .ico file");
    const std::size_t count = le16(&ico[4]);
    // count is at most 65535, so 6 + 16 * count cannot overflow.
    if (ico.size() < 6 + 16 * count) return std::unexpected("truncated .ico directory");
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = &ico[6 + 16 * i];
        // A stored width or height of 0 means 256.
        const std::uint32_t width = entry[0] ? entry[0] : 256;
        const std::uint32_t height = entry[1] ? entry[1] : 256;
        if (width != size || height != size) continue;
        const std::uint32_t bytes = le32(entry + 8);
        const std::uint32_t offset = le32(entry + 12);
        // Checking offset first lets the subtraction avoid overflowing offset + bytes.
        if (offset > ico.size() || bytes > ico.size() - offset)
            return std::unexpected("truncated .ico image");
        auto image = ico.subspan(offset, bytes);
        if (image.size() < 8 || std::memcmp(image.data(), png_signature.data(), 8) != 0)
            return std::unexpected("the .ico image is not stored as PNG");
        // The first entry of the requested size decides; a non-PNG one is an error rather than a
        // reason to keep looking.
        return image;
    }
    return std::unexpected("the .ico file has no " + std::to_string(size) + "x" +
                           std::to_string(size) + " image");
}

}  // namespace qv::embed
