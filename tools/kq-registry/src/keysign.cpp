/*
 * Runs the three key commands and builds the text each one returns, leaving key handling to `keys`
 * and file access to `support`. Signing and verifying both read the whole module, under the same
 * size limit, before they load a key, so an unreadable module is reported ahead of a bad key. The
 * first failing step ends a command with its error and no partial text.
 */
#include "keysign.hpp"

#include "keys.hpp"
#include "support/fs.hpp"
#include "util.hpp"

namespace kq::registry::keysign {

using support::Error;
using support::Result;

Result<std::string> cmd_keygen(const std::filesystem::path& output_dir) {
    if (auto st = create_dirs(output_dir); !st)
        return std::move(st).error().context("creating directory " + support::display_path(output_dir));
    // The two files are replaced together, so they always form one pair on
    // disk: a keygen cut short is finished (or undone) by the next one.
    const auto journal = output_dir / support::kReplaceJournalName;
    if (auto st = support::finish_interrupted_replacement(journal); !st) return std::move(st).error();
    auto key = keys::QuennetKeeper::generate();
    if (!key) return std::move(key).error();
    const auto private_path = output_dir / "private.key";
    const auto public_path = output_dir / "public.key";
    if (auto st = key->save_key_pair(private_path, public_path, journal); !st) return std::move(st).error();
    std::string out = "Generated signing keypair:\n";
    out += "  Private key: " + support::display_path(private_path) + " (keep this secret!)\n";
    out += "  Public key:  " + support::display_path(public_path) + " (share with the registry)\n";
    // Sixteen hexadecimal digits are the first 8 of the key's 32 bytes: a prefix of the key
    // itself, not a hash of it.
    out += "  Fingerprint: " + key->public_key_hex().substr(0, 16) + "...\n";
    return out;
}

Result<std::string> cmd_sign(const std::filesystem::path& module,
                             const std::filesystem::path& key_path) {
    auto bytes = support::read_file(module, support::kModuleReadLimit);
    if (!bytes) return std::move(bytes).error().context("reading " + support::display_path(module));
    auto key = keys::QuennetKeeper::load(key_path);
    if (!key) return std::move(key).error();
    auto signature = keys::sign_wasm(*key, *bytes);
    if (!signature) return std::move(signature).error();
    // The name serves the message only; the signature is made over the bytes alone, so renaming
    // the module does not affect it.
    auto name = file_name_of(module);
    std::string out = "Signed: " + (name ? support::display_path(*name) : std::string("plugin.wasm")) + "\n";
    out += "Signature: " + *signature + "\n";
    out += "Public key: " + key->public_key_hex() + "\n";
    return out;
}

Result<std::string> cmd_verify(const std::filesystem::path& module, std::string_view signature_hex,
                               const std::filesystem::path& pubkey_path) {
    auto bytes = support::read_file(module, support::kModuleReadLimit);
    if (!bytes) return std::move(bytes).error().context("reading " + support::display_path(module));
    auto key = keys::load_verifying_key(pubkey_path);
    if (!key) return std::move(key).error();
    // A signature that does not match is an error, not a text, so the caller can tell the outcome
    // from the Result alone. Hexadecimal that cannot be decoded gets the same prefix.
    if (auto st = keys::verify_wasm_signature(*key, *bytes, signature_hex); !st)
        return Error("✗ Signature invalid: " + st.error().message());
    return std::string("✓ Signature valid\n");
}

}  // namespace kq::registry::keysign
