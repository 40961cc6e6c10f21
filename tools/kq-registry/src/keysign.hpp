// The key commands: make a key pair, sign a module, verify a signature.
// Each returns the text for standard output.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kq::registry::keysign {

support::Result<std::string> cmd_keygen(const std::filesystem::path& output_dir);
support::Result<std::string> cmd_sign(const std::filesystem::path& module,
                                      const std::filesystem::path& key_path);
support::Result<std::string> cmd_verify(const std::filesystem::path& module,
                                        std::string_view signature_hex,
                                        const std::filesystem::path& pubkey_path);

}  // namespace kq::registry::keysign
