#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qv::config::testing {

// A file of the source tree, read whole; empty when it cannot be read.
inline std::vector<std::uint8_t> source_file(const std::string& relative) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Width, height, bit depth, colour type and interlace method from a PNG's header chunk.
struct PngHeader {
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0, colour_type = 0, interlace = -1;
};
inline PngHeader png_header(const std::uint8_t* png, std::size_t size) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < 33 || !std::equal(signature, signature + 8, png) ||
        std::string(reinterpret_cast<const char*>(png + 12), 4) != "IHDR")
        return {};
    return {be32(png + 16), be32(png + 20), png[24], png[25], png[28]};
}

}  // namespace qv::config::testing
