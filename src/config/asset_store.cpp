/*
 * Looks up compiled-in front-end files by exact URL path and decompresses one on request. read
 * checks the Brotli stream against the stated plain size. In a build without the decoder, every
 * read fails with a message instead.
 */
#include "config/asset_store.hpp"

#include <algorithm>
#include <memory>
#include <new>

#if QV_HAVE_BROTLI_DECODER
#include <brotli/decode.h>
#endif

namespace qv::config {

const Asset* AssetStore::find(std::string_view path) const {
    // Linear scan over the unsorted entries: with duplicate paths the first one wins, and a miss
    // gives nullptr. The returned pointer points into the caller-owned entries.
    auto it = std::ranges::find(entries_, path, &Asset::path);
    return it == entries_.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> AssetStore::read(const Asset& asset) const {
#if QV_HAVE_BROTLI_DECODER
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) throw std::bad_alloc();
    // One-shot decode into a buffer of exactly plain_size bytes. An asset of size 0 succeeds only
    // when its stream decodes to nothing.
    std::string plain(asset.plain_size, '\0');
    std::size_t in_left = asset.brotli.size();
    const std::uint8_t* in = asset.brotli.data();
    std::size_t out_left = plain.size();
    auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &in_left, &in, &out_left, &out, nullptr);
    // A stream that is cut short, runs past the stated size or has bytes after its end is damaged
    // too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || out_left != 0 || in_left != 0)
        return std::unexpected("Asset " + std::string(asset.path) +
                               " is damaged: it does not decompress to " +
                               std::to_string(asset.plain_size) + " bytes");
    return plain;
#else
    return std::unexpected("Asset " + std::string(asset.path) +
                           " cannot be read: this build has no Brotli decoder");
#endif
}

}  // namespace qv::config
