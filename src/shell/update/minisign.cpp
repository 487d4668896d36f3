/*
 * Checks a minisign signature over an update package that is read in chunks, so the package is
 * never held whole. create decodes the public key and the signature file, requires the key ids to
 * match, and starts the hash the algorithm needs. update feeds bytes into that hash. finish
 * completes the Ed25519 check and then checks the global signature over the trusted comment.
 * verify runs that sequence from a read function and consumes the check, and without libsodium
 * every entry point fails with a plain message.
 */
#include "shell/update/minisign.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#if defined(QV_HAVE_SODIUM)
#include <sodium.h>
#endif

namespace qv::shell::update {

namespace {

// The size of an Ed25519 signature, both the package's and the global one.
constexpr std::size_t signature_bytes = 64;

#if defined(QV_HAVE_SODIUM)

// Splits on '\n' and drops one trailing '\r'. For example, "a\r\n\nb\n" gives "a", "", "b"; a
// final newline adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    // Allows three bytes per four characters plus slack, so 56 characters give room for 45 bytes.
    // Spaces, tabs and line breaks are skipped while decoding, and any other non-base64 character
    // fails.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

std::string hex_id(std::span<const std::uint8_t> id) {
    // minisign prints key ids as the little-endian number in upper-case hex.
    std::string text;
    // Bytes are written last first: 01 02 03 04 05 06 07 08 prints as 0807060504030201.
    for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
    return text;
}

#endif

}  // namespace

// Everything one check carries between create and finish. Only one of the two hash states is used,
// chosen by prehashed.
struct SignatureCheck::State {
#if defined(QV_HAVE_SODIUM)
    PublicKey key;
    bool prehashed = false;
    std::array<std::uint8_t, signature_bytes> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, signature_bytes> global_signature{};
    crypto_generichash_state hash{};         // prehashed: BLAKE2b-512 of the package
    crypto_hash_sha512_state legacy_hash{};  // legacy: Ed25519's SHA-512 of R || A || package
#endif
};

// The moves and the destructor are defaulted here, where State is complete, as destroying a
// std::unique_ptr requires.
SignatureCheck::SignatureCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
SignatureCheck::SignatureCheck(SignatureCheck&&) noexcept = default;
SignatureCheck& SignatureCheck::operator=(SignatureCheck&&) noexcept = default;
SignatureCheck::~SignatureCheck() = default;

#if defined(QV_HAVE_SODIUM)

std::expected<PublicKey, std::string> parse_public_key(std::string_view pubkey) {
    const auto fail = [] {
        return std::unexpected(
            std::string("The update signature cannot be checked: the public key is not a "
                        "minisign public key"));
    };
    // pubkey is the base64 of the whole public key file. The file text is decoded first, and its
    // second line is then decoded again.
    auto text = from_base64(pubkey);
    if (!text) return fail();
    const std::string_view file(reinterpret_cast<const char*>(text->data()), text->size());
    auto lines = lines_of(file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return fail();
    auto bytes = from_base64(lines[1]);
    // The key line holds two algorithm bytes "Ed", an 8-byte key id and a 32-byte Ed25519 key: 42
    // bytes in all.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail();
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

std::expected<SignatureCheck, std::string> SignatureCheck::create(std::string_view pubkey,
                                                                  std::string_view signature) {
    // sodium_init returns 1 when libsodium is already initialised, so only a negative value is a
    // failure.
    if (sodium_init() < 0)
        return std::unexpected(
            std::string("The update signature cannot be checked: libsodium "
                        "could not be initialised"));
    auto key = parse_public_key(pubkey);
    if (!key) return std::unexpected(key.error());

    const auto malformed = [](std::string_view what) {
        return std::unexpected(fmt::format("The update signature is malformed: {}", what));
    };
    auto text = from_base64(signature);
    if (!text) return malformed("it is not base64");
    auto lines = lines_of({reinterpret_cast<const char*>(text->data()), text->size()});
    // Four lines are needed: untrusted comment, signature, trusted comment and global signature.
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:"))
        return malformed("it is not a minisign signature file");
    auto sig = from_base64(lines[1]);
    // Algorithm (2), key id (8) and signature (64) make 74 bytes.
    if (!sig || sig->size() != 2 + 8 + signature_bytes)
        return malformed("its signature line has the wrong length");
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    if (!lines[2].starts_with(trusted_prefix)) return malformed("it has no trusted comment");
    auto global = from_base64(lines[3]);
    if (!global || global->size() != signature_bytes)
        return malformed("its global signature has the wrong length");

    auto state = std::make_unique<State>();
    state->key = *key;
    // "ED" marks a signature over the package's BLAKE2b-512 digest, and "Ed" one over the package
    // itself. Anything else is refused.
    if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
        state->prehashed = true;
    } else if (!((*sig)[0] == 'E' && (*sig)[1] == 'd')) {
        return malformed("its algorithm is not Ed25519");
    }
    const std::span<const std::uint8_t> key_id(sig->data() + 2, 8);
    // A signature from another key is refused before any package byte is read, and the message
    // names both ids in printed form.
    if (!std::equal(key_id.begin(), key_id.end(), key->key_id.begin()))
        return std::unexpected(
            fmt::format("The update signature was made by another key (key id {}, trusted {})",
                        hex_id(key_id), hex_id(key->key_id)));
    std::memcpy(state->signature.data(), sig->data() + 10, signature_bytes);
    state->trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::memcpy(state->global_signature.data(), global->data(), signature_bytes);
    if (state->prehashed) {
        // crypto_generichash_BYTES_MAX is 64 bytes, which gives the BLAKE2b-512 digest that
        // minisign signs.
        crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    } else {
        crypto_hash_sha512_init(&state->legacy_hash);
        // Ed25519's h is the SHA-512 of R, the key A and the message. R (the signature's first 32
        // bytes) and A go in now, so the package can follow chunk by chunk.
        crypto_hash_sha512_update(&state->legacy_hash, state->signature.data(), 32);
        crypto_hash_sha512_update(&state->legacy_hash, state->key.key.data(), 32);
    }
    return SignatureCheck(std::move(state));
}

// Call only on a check made by create. The chunk goes to whichever hash create started.
void SignatureCheck::update(std::span<const std::uint8_t> bytes) {
    if (state_->prehashed)
        crypto_generichash_update(&state_->hash, bytes.data(), bytes.size());
    else
        crypto_hash_sha512_update(&state_->legacy_hash, bytes.data(), bytes.size());
}

namespace {

// Ed25519 verification of a message whose SHA-512 (over R || A || message) was taken on the way,
// so a legacy signature over a package of any size is checked without holding the package:
// [S]B == R + [h]A, with S canonical and R and A valid points of the main subgroup, which every
// honestly made signature satisfies.
bool verify_streamed_ed25519(const std::uint8_t* signature, const std::uint8_t* key,
                             crypto_hash_sha512_state& hash) {
    const std::uint8_t* r = signature;
    const std::uint8_t* s = signature + 32;
    std::array<std::uint8_t, 64> wide{};
    // S placed in the low half of a zeroed 64-byte buffer reduces mod L to itself only when it is
    // already below L.
    std::memcpy(wide.data(), s, 32);
    std::array<std::uint8_t, 32> reduced{};
    crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
    if (sodium_memcmp(reduced.data(), s, 32) != 0) return false;  // S >= L
    if (crypto_core_ed25519_is_valid_point(r) != 1 || crypto_core_ed25519_is_valid_point(key) != 1)
        return false;
    std::array<std::uint8_t, 64> digest{};
    // Finalising uses up the hash state, so a check can be finished only once.
    crypto_hash_sha512_final(&hash, digest.data());
    std::array<std::uint8_t, 32> h{};
    crypto_core_ed25519_scalar_reduce(h.data(), digest.data());
    std::array<std::uint8_t, 32> sb{}, ha{}, sum{};
    // noclamp keeps S and h as given; clamping would change the scalars the equation relies on.
    if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return false;
    if (crypto_scalarmult_ed25519_noclamp(ha.data(), h.data(), key) != 0) return false;
    if (crypto_core_ed25519_add(sum.data(), r, ha.data()) != 0) return false;
    return sodium_memcmp(sum.data(), sb.data(), 32) == 0;
}

}  // namespace

std::expected<void, std::string> SignatureCheck::finish() {
    State& s = *state_;
    const auto bad = [] {
        return std::unexpected(
            std::string("The update signature does not match the downloaded package"));
    };
    if (s.prehashed) {
        // The 64-byte digest is then verified as an ordinary Ed25519 message.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&s.hash, digest.data(), digest.size());
        if (crypto_sign_verify_detached(s.signature.data(), digest.data(), digest.size(),
                                        s.key.key.data()) != 0)
            return bad();
    } else if (!verify_streamed_ed25519(s.signature.data(), s.key.key.data(), s.legacy_hash)) {
        return bad();
    }
    // The trusted comment is signed together with the package's signature.
    std::vector<std::uint8_t> global(s.signature.begin(), s.signature.end());
    global.insert(global.end(), s.trusted_comment.begin(), s.trusted_comment.end());
    if (crypto_sign_verify_detached(s.global_signature.data(), global.data(), global.size(),
                                    s.key.key.data()) != 0)
        return std::unexpected(
            std::string("The update signature's trusted comment does not match its signature"));
    return {};
}

#else

std::expected<PublicKey, std::string> parse_public_key(std::string_view) {
    return std::unexpected(std::string("The update signature cannot be checked in this build"));
}

std::expected<SignatureCheck, std::string> SignatureCheck::create(std::string_view,
                                                                  std::string_view) {
    return std::unexpected(std::string("The update signature cannot be checked in this build"));
}

// Without libsodium there is nothing to hash, and finish reports the failure.
void SignatureCheck::update(std::span<const std::uint8_t>) {}

std::expected<void, std::string> SignatureCheck::finish() {
    return std::unexpected(std::string("The update signature cannot be checked in this build"));
}

#endif

// The && qualifier makes verify consume the check, since finish leaves its hash used.
std::expected<void, std::string> SignatureCheck::verify(const Read& read) && {
    // read fills part of this 1 MiB buffer and reports how many bytes it wrote. A count of 0 ends
    // the input, and an error stops the check at once.
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        auto got = read(buffer);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        update({buffer.data(), *got});
    }
    return finish();
}

}  // namespace qv::shell::update
