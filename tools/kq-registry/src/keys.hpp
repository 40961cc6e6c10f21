// Ed25519 keys and signatures of plugin modules (RFC 8032, pure Ed25519).
// Key files are the raw 32 bytes: the secret seed, or the compressed point.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kq::registry::keys {

using PublicKey = std::array<std::uint8_t, 32>;

// Holds one signing key: the secret seed and the public key derived from it.
// The seed is wiped when the holder is released or moved from.
class QuennetKeeper {
public:
    // A new key from the secure random source.
    static support::Result<QuennetKeeper> generate();
    // A key from a 32-byte seed file (a keygen cut short in its directory
    // is finished first, as `load_verifying_key` does too).
    static support::Result<QuennetKeeper> load(const std::filesystem::path& path);
    // A key from seed bytes (exactly 32).
    static support::Result<QuennetKeeper> from_seed(const std::array<std::uint8_t, 32>& seed);

    QuennetKeeper(QuennetKeeper&& other) noexcept;
    QuennetKeeper& operator=(QuennetKeeper&& other) noexcept;
    QuennetKeeper(const QuennetKeeper&) = delete;
    QuennetKeeper& operator=(const QuennetKeeper&) = delete;
    ~QuennetKeeper();

    // Writes the seed: a 0600 temporary next to the file, then a rename, so
    // the secret never lands in a more open file or through a link.
    support::Status save_private_key(const std::filesystem::path& path) const;
    support::Status save_verifying_key(const std::filesystem::path& path) const;
    // Writes both files as one pair (private 0600, public 0644), each through
    // its temporary ("private.tmp" beside "private.key"): afterwards the two
    // files on disk are the new pair, or (on failure, or once a killed run is
    // finished from `journal`, which must lie in their directory) the old one.
    support::Status save_key_pair(const std::filesystem::path& private_path, const std::filesystem::path& public_path,
                                  const std::filesystem::path& journal) const;

    const PublicKey& public_key() const { return public_; }
    std::string public_key_hex() const;

    // The pure Ed25519 signature of `message` (64 bytes).
    support::Result<std::array<std::uint8_t, 64>> sign(std::string_view message) const;

private:
    QuennetKeeper() = default;
    void wipe();

    std::array<std::uint8_t, 32> seed_{};
    PublicKey public_{};
};

// Checks that 32 bytes are the canonical encoding of a point of the curve
// (y below p, x recoverable, no negative zero); the reason when not.
support::Status check_public_key(const PublicKey& key);

// Reads a 32-byte public key file and checks its point.
support::Result<PublicKey> load_verifying_key(const std::filesystem::path& path);

// 128 lower-case hexadecimal digits.
support::Result<std::string> sign_wasm(const QuennetKeeper& key, std::string_view bytes);

// Decodes the hexadecimal signature and verifies it over `bytes`.
support::Status verify_wasm_signature(const PublicKey& key, std::string_view bytes,
                                      std::string_view signature_hex);

}  // namespace kq::registry::keys
