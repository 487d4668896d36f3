#include <gtest/gtest.h>

#include <algorithm>

#include "config/context.hpp"
#include "config/embedded_icon.hpp"
#include "test_files.hpp"
#if QV_HAVE_PNG_DECODER
#include "png_rgba.hpp"
#endif

namespace qv::config {
namespace {

using testing::png_header;
using testing::source_file;

TEST(DefaultWindowIcon, Is32By32RgbaReferencedNotCopied) {
    auto context = build_context(AssetStore());
    ASSERT_TRUE(context.has_value()) << context.error();
    ASSERT_TRUE(context->default_window_icon.has_value());
    const IconImage& icon = *context->default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    EXPECT_EQ(icon.rgba.size(), 4096u);
    EXPECT_EQ(icon.rgba.data(), embedded_window_icon().rgba.data());
    // A drawing with a transparent margin: clear corners, opaque pixels inside.
    EXPECT_EQ(icon.rgba[3], 0);
    EXPECT_GT(std::ranges::count(icon.rgba, 255), 100);
}

#if QV_HAVE_PNG_DECODER
TEST(DefaultWindowIcon, MatchesThe32PixelImageOfTheIcoFile) {
    const auto ico = source_file("icons/icon.ico");
    auto png = embed::find_ico_png(ico, 32);
    ASSERT_TRUE(png.has_value()) << png.error();
    auto image = embed::decode_png_rgba(*png);
    ASSERT_TRUE(image.has_value()) << image.error();
    const auto icon = embedded_window_icon();
    EXPECT_TRUE(std::ranges::equal(icon.rgba, image->pixels));
}
#endif

TEST(IconFiles, WindowsIconHoldsSixPngImagesInOrder) {
    const auto ico = source_file("icons/icon.ico");
    ASSERT_GE(ico.size(), 6u + 6 * 16);
    EXPECT_EQ(ico[2], 1);  // icon, not cursor
    ASSERT_EQ(ico[4], 6);
    const std::uint32_t sizes[] = {32, 16, 24, 48, 64, 256};
    for (int i = 0; i < 6; ++i) {
        const std::uint8_t* entry = &ico[6 + 16 * i];
        const std::uint32_t bytes =
            entry[8] | entry[9] << 8 | entry[10] << 16 | std::uint32_t(entry[11]) << 24;
        const std::uint32_t offset =
            entry[12] | entry[13] << 8 | entry[14] << 16 | std::uint32_t(entry[15]) << 24;
        ASSERT_LE(std::size_t(offset) + bytes, ico.size());
        const auto header = png_header(&ico[offset], bytes);
        EXPECT_EQ(header.width, sizes[i]) << "image " << i;
        EXPECT_EQ(header.height, sizes[i]) << "image " << i;
        EXPECT_EQ(header.bit_depth, 8);
        EXPECT_EQ(header.colour_type, 6);
    }
}

TEST(IconFiles, RenderedImagesHaveTheirSizes) {
    struct Case {
        const char* path;
        std::uint32_t size;
    };
    for (const auto& c :
         {Case{"icons/32x32.png", 32}, Case{"icons/128x128.png", 128},
          Case{"icons/128x128@2x.png", 256}, Case{"ui/src/assets/QV-Trans.png", 2048}}) {
        const auto file = source_file(c.path);
        const auto header = png_header(file.data(), file.size());
        EXPECT_EQ(header.width, c.size) << c.path;
        EXPECT_EQ(header.height, c.size) << c.path;
        EXPECT_EQ(header.colour_type, 6) << c.path;
        EXPECT_EQ(header.interlace, 0) << c.path;
    }
    const auto icns = source_file("icons/icon.icns");
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
    EXPECT_EQ(testing::be32(&icns[4]), icns.size());
}

}  // namespace
}  // namespace qv::config
