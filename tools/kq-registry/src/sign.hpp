// SHA-256 digests of plugin modules.
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kq::registry::sign {

// 64 lower-case hexadecimal digits.
std::string compute_wasm_hash(std::string_view bytes);

// Compares the digest of `bytes` with `expected` as exact text.
support::Status verify_wasm_hash(std::string_view bytes, std::string_view expected);

}  // namespace kq::registry::sign
