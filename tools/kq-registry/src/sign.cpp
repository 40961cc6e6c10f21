/*
 * Hashes a module's bytes with SHA-256 and checks a digest by hashing again, so upper-case
 * hexadecimal or a shortened digest counts as a mismatch.
 */
#include "sign.hpp"

#include "support/crypto.hpp"

namespace kq::registry::sign {

std::string compute_wasm_hash(std::string_view bytes) {
    return support::to_hex(support::sha256(bytes));
}

support::Status verify_wasm_hash(std::string_view bytes, std::string_view expected) {
    std::string actual = compute_wasm_hash(bytes);
    if (actual == expected) return {};
    return support::Error("SHA-256 mismatch: expected " + std::string(expected) + ", got " + actual);
}

}  // namespace kq::registry::sign
