#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qv::shell::update {

// A minisign Ed25519 public key: its 8-byte key id and the 32-byte key.
struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// pubkey: base64 of the text of a minisign public-key file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view pubkey);

// Checks one package against a minisign signature (base64 of the signature file), fed the bytes
// as they arrive so that a package of any size is checked without holding it, in both the
// prehashed form ("ED") and the legacy form ("Ed").
class SignatureCheck {
  public:
    static std::expected<SignatureCheck, std::string> create(std::string_view pubkey,
                                                             std::string_view signature);
    SignatureCheck(SignatureCheck&&) noexcept;
    SignatureCheck& operator=(SignatureCheck&&) noexcept;
    ~SignatureCheck();

    void update(std::span<const std::uint8_t> bytes);
    std::expected<void, std::string> finish();

    // The whole check over bytes read in turn until a read gives none; a failed read fails it.
    using Read = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)>;
    std::expected<void, std::string> verify(const Read& read) &&;

  private:
    struct State;
    explicit SignatureCheck(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace qv::shell::update
