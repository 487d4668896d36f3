#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qv::config {

// One file of the front-end build, held Brotli-compressed inside the program.
struct Asset {
    std::string_view path;  // URL path, e.g. "/index.html" or "/assets/index-<hash>.js"
    std::span<const std::uint8_t> brotli;
    std::size_t plain_size;
    std::string_view media_type;
};

// Read-only map of URL path to asset; lookups are by the exact path, byte for byte.
class AssetStore {
  public:
    AssetStore() = default;
    // The entries must outlive the store; they need not be sorted.
    explicit AssetStore(std::span<const Asset> entries) : entries_(entries) {}

    // The files of this build's front end, compiled into the program.
    static AssetStore built_in();

    const Asset* find(std::string_view path) const;
    // The decompressed file; fails when the stream is damaged or its size is not plain_size.
    std::expected<std::string, std::string> read(const Asset& asset) const;
    std::span<const Asset> entries() const { return entries_; }

    // Hashes for a content security policy; empty because none is set.
    std::span<const std::string_view> script_hashes() const { return {}; }
    std::span<const std::string_view> style_hashes() const { return {}; }

  private:
    std::span<const Asset> entries_;
};

}  // namespace qv::config
