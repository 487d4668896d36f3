// The embedding tool's PNG reader: every stored form comes out as the same 8-bit RGBA pixels,
// and a damaged file is refused with a text instead of being half read.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include <png.h>

#include "png_rgba.hpp"

namespace qv::embed {
namespace {

// Every encoded case and decoded image is 5 by 3, so 15 pixels, and every palette index fits in
// one byte.
constexpr std::uint32_t kWidth = 5, kHeight = 3;

// A small image whose pixels differ in every channel, with clear, half and full alpha.
std::vector<std::uint8_t> sample_rgba() {
    std::vector<std::uint8_t> px;
    // Pixels in row order, four bytes each; x = 2, y = 1 gives 87, 93, 195 and alpha 128.
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
            px.insert(px.end(), {std::uint8_t(40 * x + 7), std::uint8_t(90 * y + 3),
                                 std::uint8_t(255 - 30 * x), std::uint8_t(x == 0 ? 0 : 128 * y)});
    // Steps over the alpha bytes only, from offset 3 in strides of 4; the alpha of 128 above
    // becomes 255 here.
    for (std::size_t i = 3; i < px.size(); i += 4)
        if (px[i] > 255 - 128) px[i] = 255;
    return px;
}

// Writes `pixels` (laid out as `format` says) with libpng's own encoder.
std::vector<std::uint8_t> encode(std::uint32_t format, const std::vector<std::uint8_t>& pixels,
                                 const std::vector<std::uint8_t>& colormap = {}) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth;
    image.height = kHeight;
    image.format = format;
    // The colormap holds four bytes per entry, so the sample's 60 bytes give 15 entries; the other
    // formats pass none.
    image.colormap_entries = static_cast<png_uint_32>(colormap.size() / 4);
    png_alloc_size_t size = 0;
    const void* map = colormap.empty() ? nullptr : colormap.data();
    // A first call measures the encoded size so the buffer can be allocated; both calls take 0 as
    // the row stride, rows packed to the width, and a failure shows libpng's message.
    EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, map))
        << image.message;
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, map))
        << image.message;
    // Trims to the length the writer reports having written.
    out.resize(size);
    return out;
}

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    // The io pointer is the output vector handed to png_set_write_fn below.
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// The simple writer cannot interlace; the full one can.
std::vector<std::uint8_t> encode_interlaced(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> out;
    std::vector<png_bytep> rows;
    for (std::uint32_t y = 0; y < kHeight; ++y)
        rows.push_back(const_cast<png_bytep>(&rgba[y * kWidth * 4]));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng jumps back here on an error, landing in the else branch with partial output.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(png, &out, append_bytes, nullptr);
        png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
    } else {
        // An empty result makes ASSERT_FALSE(c.png.empty()) stop this case instead of decoding
        // half a file.
        out.clear();
    }
    // Runs on both paths, so the structures are freed after an error too.
    png_destroy_write_struct(&png, &info);
    return out;
}

TEST(PngDecoding, EveryStoredFormGivesTheSameRgbaPixels) {
    const auto rgba = sample_rgba();
    std::vector<std::uint8_t> rgb, grey, grey_alpha, expected_grey, expected_grey_alpha;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
        // The grey forms take the green channel as their grey level, expected back spread over
        // red, green and blue.
        grey.push_back(rgba[i + 1]);
        grey_alpha.insert(grey_alpha.end(), {rgba[i + 1], rgba[i + 3]});
        // Forms without alpha are expected back fully opaque, with alpha 255.
        expected_grey.insert(expected_grey.end(), {rgba[i + 1], rgba[i + 1], rgba[i + 1], 255});
        expected_grey_alpha.insert(expected_grey_alpha.end(),
                                   {rgba[i + 1], rgba[i + 1], rgba[i + 1], rgba[i + 3]});
    }
    std::vector<std::uint8_t> expected_rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        expected_rgb.insert(expected_rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2], 255});
    // A palette of the sample's own pixels, one index per pixel.
    std::vector<std::uint8_t> indices;
    // Index i points at the sample's own pixel i, so the palette image should decode to the sample
    // itself.
    for (std::size_t i = 0; i < rgba.size() / 4; ++i) indices.push_back(std::uint8_t(i));

    struct Case {
        const char* form;
        std::vector<std::uint8_t> png;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {"RGBA", encode(PNG_FORMAT_RGBA, rgba), rgba},
        {"RGB", encode(PNG_FORMAT_RGB, rgb), expected_rgb},
        {"grey", encode(PNG_FORMAT_GRAY, grey), expected_grey},
        {"grey and alpha", encode(PNG_FORMAT_GA, grey_alpha), expected_grey_alpha},
        {"palette", encode(PNG_FORMAT_RGBA_COLORMAP, indices, rgba), rgba},
        {"interlaced RGBA", encode_interlaced(rgba), rgba},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        // An empty encoding means the writer failed, and decoding it would test nothing.
        ASSERT_FALSE(c.png.empty());
        auto image = decode_png_rgba(c.png);
        // error() holds the decoder's text, printed when a form is refused.
        ASSERT_TRUE(image.has_value()) << image.error();
        EXPECT_EQ(image->width, kWidth);
        EXPECT_EQ(image->height, kHeight);
        EXPECT_EQ(image->pixels, c.expected);
    }
}

TEST(PngDecoding, DamagedFilesAreRefusedWithAText) {
    const auto good = encode(PNG_FORMAT_RGBA, sample_rgba());
    // Keeps the cuts 20 and 30 bytes from the end well past the 8-byte signature and the header
    // chunk.
    ASSERT_GT(good.size(), 60u);
    auto flipped = good;
    flipped[good.size() - 20] ^= 0x5A;  // inside the image data: its checksum no longer matches
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* starts_with;
    };
    // Input without the PNG signature must be refused as not a PNG; input with it that fails later
    // as damaged, with a detail after the prefix. Cutting 30 bytes removes the 12-byte end chunk
    // and reaches into the image data.
    const Case cases[] = {
        {"empty", {}, "not a PNG image"},
        {"another format", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, "not a PNG image"},
        {"signature only", {good.begin(), good.begin() + 8}, "damaged PNG image: "},
        {"cut inside the image data", {good.begin(), good.end() - 30}, "damaged PNG image: "},
        {"image data changed", flipped, "damaged PNG image: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = decode_png_rgba(c.bytes);
        // A damaged input must give no image at all, only the error text.
        ASSERT_FALSE(image.has_value());
        EXPECT_TRUE(image.error().starts_with(c.starts_with)) << image.error();
    }
}

}  // namespace
}  // namespace qv::embed
