/*
 * Makes, stores and loads Ed25519 key pairs and uses them to sign and check the bytes of a module.
 * A QuennetKeeper holds the 32-byte seed and the public key derived from it; OpenSSL key objects
 * are rebuilt from these raw bytes for each operation and freed on return. Loading first finishes
 * a key-pair write that was cut short, since both halves are replaced under one journal. Failures
 * come back as a Status or Result, mostly with the path or the failed step in the text.
 */
#include "keys.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "util.hpp"

namespace kq::registry::keys {

namespace {

using support::Error;
using support::Result;
using support::Status;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reports the oldest queued OpenSSL error and empties the rest of the queue, so a later failure is
// not described by a leftover one. With an empty queue the text ends in "unknown error".
std::string openssl_error(std::string_view what) {
    unsigned long code = ERR_get_error();
    char buf[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return std::string(what) + ": " + buf;
}

Pkey private_pkey(const std::array<std::uint8_t, 32>& seed) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// Reads a key file of at most a few bytes without leaving stray copies of
// its content: `out` gets the first 32 bytes, the return value the length.
Result<size_t> read_key_file(const std::filesystem::path& path, std::array<std::uint8_t, 32>& out) {
    // A regular file only (a FIFO or device would wait or never end).
    auto file = support::open_regular_file(path);
    if (!file) return std::move(file).error();
    const int fd = file->get();
    size_t total = 0;
    std::array<std::uint8_t, 4096> scratch{};
    Status status;
    for (;;) {
        // The first 32 bytes go straight to the caller's buffer and the rest are only counted. A
        // 40-byte file puts 32 bytes into `out` and 8 into the scratch, and the total of 40 lets
        // the caller report the true length.
        std::uint8_t* dest = total < out.size() ? out.data() + total : scratch.data();
        size_t room = total < out.size() ? out.size() - total : scratch.size();
        ssize_t n = ::read(fd, dest, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            status = Error(support::os_error_text(errno));
            break;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
        if (total > support::kReadLimit) {
            status = Error("file is too large (more than " + std::to_string(support::kReadLimit) + " bytes)");
            break;
        }
    }
    // The loop is left by break on success and failure alike, so the scratch is overwritten before
    // either return below.
    OPENSSL_cleanse(scratch.data(), scratch.size());
    if (!status) return std::move(status).error();
    return total;
}

}  // namespace

// A move copies both arrays and then wipes the source's seed, so the secret does not stay behind
// in the old object. The source keeps its public key but can no longer sign for it.
QuennetKeeper::QuennetKeeper(QuennetKeeper&& other) noexcept
    : seed_(other.seed_), public_(other.public_) {
    other.wipe();
}

QuennetKeeper& QuennetKeeper::operator=(QuennetKeeper&& other) noexcept {
    // Without this test a self-move would wipe the object's own seed.
    if (this != &other) {
        seed_ = other.seed_;
        public_ = other.public_;
        other.wipe();
    }
    return *this;
}

QuennetKeeper::~QuennetKeeper() { wipe(); }

// OPENSSL_cleanse is used because a plain memset of memory about to die may be optimised away. The
// public half is not secret and stays.
void QuennetKeeper::wipe() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Result<QuennetKeeper> QuennetKeeper::from_seed(const std::array<std::uint8_t, 32>& seed) {
    QuennetKeeper key;
    // The seed is held by `key` from here on, so the early returns below erase it through the
    // destructor.
    key.seed_ = seed;
    Pkey pkey = private_pkey(key.seed_);
    if (!pkey) return Error(openssl_error("creating Ed25519 key"));
    size_t len = key.public_.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_.data(), &len) != 1 ||
        len != key.public_.size())
        return Error(openssl_error("deriving Ed25519 public key"));
    return key;
}

Result<QuennetKeeper> QuennetKeeper::generate() {
    std::array<std::uint8_t, 32> seed{};
    auto st = support::random_bytes(seed);
    if (!st) return std::move(st).error();
    auto key = from_seed(seed);
    // The key has its own copy by now, so the local one is erased whether or not from_seed
    // succeeded.
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

namespace {

// A keygen cut short in the key file's directory is finished first, so the
// files read form one pair.
Status finish_keygen_beside(const std::filesystem::path& key_file) {
    // The journal is looked for beside the key file under this fixed name, so the path given to
    // save_key_pair must match it for an interrupted write to be found.
    return support::finish_interrupted_replacement(support::parent_or_dot(key_file) / support::kReplaceJournalName);
}

}  // namespace

Result<QuennetKeeper> QuennetKeeper::load(const std::filesystem::path& path) {
    if (auto st = finish_keygen_beside(path); !st) return std::move(st).error();
    std::array<std::uint8_t, 32> seed{};
    auto len = read_key_file(path, seed);
    if (!len) {
        OPENSSL_cleanse(seed.data(), seed.size());
        return std::move(len).error().context("reading key from " + support::display_path(path));
    }
    // A shorter file leaves the tail of `seed` at zero and a longer one has been cut to 32 bytes,
    // so the length must be checked before a key is derived.
    if (*len != seed.size()) {
        OPENSSL_cleanse(seed.data(), seed.size());
        return Error("Invalid key file " + support::display_path(path) + ": expected 32 bytes, got " +
                     std::to_string(*len));
    }
    auto key = from_seed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

Status QuennetKeeper::save_private_key(const std::filesystem::path& path) const {
    std::string_view bytes(reinterpret_cast<const char*>(seed_.data()), seed_.size());
    // The temporary is created 0600 without following links; the rename then
    // replaces whatever the target was (a link included) with that file.
    const auto temp = tmp_path_for(path);
    struct stat before{};
    // lstat looks at the name itself, so even a dangling link counts as existing and is not
    // unlinked after a failure.
    const bool temp_existed = ::lstat(temp.c_str(), &before) == 0;
    auto st = support::write_file_atomic(path, temp, bytes, 0600);
    if (!st) {
        // A failed rename would leave the secret in the temporary: remove
        // the one this call created.
        if (!temp_existed) ::unlink(temp.c_str());
        return std::move(st).error().context("writing private key to " + support::display_path(path));
    }
    return {};
}

Status QuennetKeeper::save_verifying_key(const std::filesystem::path& path) const {
    std::string_view bytes(reinterpret_cast<const char*>(public_.data()), public_.size());
    auto st = support::write_file_atomic(path, tmp_path_for(path), bytes, 0644);
    if (!st) return std::move(st).error().context("writing public key to " + support::display_path(path));
    return {};
}

Status QuennetKeeper::save_key_pair(const std::filesystem::path& private_path,
                                    const std::filesystem::path& public_path,
                                    const std::filesystem::path& journal) const {
    // The order matters: index 1 is the public key, and the choice of error text below relies on
    // it.
    const std::vector<support::FileReplacement> files = {
        {private_path, tmp_path_for(private_path),
         std::string_view(reinterpret_cast<const char*>(seed_.data()), seed_.size()), 0600},
        {public_path, tmp_path_for(public_path),
         std::string_view(reinterpret_cast<const char*>(public_.data()), public_.size()), 0644},
    };
    auto failed = support::replace_files_together(files, journal);
    if (!failed) return {};
    // A journal failure is reported under the private key whatever file index it carries, since it
    // does not come from writing the public key.
    const std::string context = failed->file == 1 && failed->step != support::ReplaceStep::Journal
                                    ? "writing public key to " + support::display_path(public_path)
                                    : "writing private key to " + support::display_path(private_path);
    return replace_error(files, *failed).context(context);
}

std::string QuennetKeeper::public_key_hex() const { return support::to_hex(public_); }

Result<std::array<std::uint8_t, 64>> QuennetKeeper::sign(std::string_view message) const {
    Pkey pkey = private_pkey(seed_);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return Error(openssl_error("creating Ed25519 signer"));
    // Ed25519 does its own hashing, so the digest argument must be null, and OpenSSL signs with it
    // only in one call: the whole message has to be in memory.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return Error(openssl_error("starting Ed25519 signature"));
    std::array<std::uint8_t, 64> sig{};
    size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), sig.data(), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        len != sig.size())
        return Error(openssl_error("Ed25519 signing"));
    return sig;
}

// Solves the curve equation for x² and never computes x itself, which is enough to tell whether a
// point with this y exists.
Status check_public_key(const PublicKey& key) {
    // RFC 8032, 5.1.3: y is the low 255 bits (little-endian), the top bit is
    // the sign of x; x² = (y² - 1) / (d y² + 1) must be a square mod p.
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn p(BN_new()), y(BN_new()), d(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()),
        x2(BN_new()), e(BN_new()), one(BN_new());
    if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !e || !one)
        return Error(openssl_error("checking the public key"));
    bool ok = true;
    // p = 2^255 - 19
    ok = ok && BN_set_word(one.get(), 1) && BN_lshift(p.get(), one.get(), 255) &&
         BN_sub_word(p.get(), 19);
    // d = -121665 / 121666 mod p
    ok = ok && BN_set_word(t.get(), 121666) &&
         BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) != nullptr &&
         BN_mul_word(d.get(), 121665) && BN_mod(d.get(), d.get(), p.get(), ctx.get()) &&
         BN_sub(d.get(), p.get(), d.get());
    // Byte 31 carries the sign in its top bit: 0x83 gives sign 1 and leaves 0x03 as the top byte
    // of y.
    std::array<std::uint8_t, 32> ybytes = key;
    int sign = ybytes[31] >> 7;
    ybytes[31] &= 0x7f;
    ok = ok && BN_lebin2bn(ybytes.data(), ybytes.size(), y.get()) != nullptr;
    if (!ok) return Error(openssl_error("checking the public key"));
    // Values from p to 2^255 - 1 fit in 255 bits but repeat 0 to 18, so p + 1 would be a second
    // spelling of y = 1.
    if (BN_cmp(y.get(), p.get()) >= 0)
        return Error("point encoding is not canonical (y is not below the field prime)");
    // u = y² - 1, v = d y² + 1, x2 = u / v
    ok = BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) &&
         BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) &&
         BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) &&
         BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) &&
         BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
         BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
    // A failed inverse would end here too, but v is not zero for any y: that needs y² = -1/d,
    // which is not a square mod p.
    if (!ok) return Error(openssl_error("checking the public key"));
    // x² is zero only for y = 1 and y = p - 1. Zero has no separate negative, so a set sign bit
    // would be a second encoding of the same point.
    if (BN_is_zero(x2.get())) {
        if (sign) return Error("point encoding is not canonical (x is zero with its sign bit set)");
        return {};
    }
    // Euler's criterion: x2^((p-1)/2) is 1 exactly for the non-zero squares.
    ok = BN_sub(e.get(), p.get(), one.get()) && BN_rshift1(e.get(), e.get()) &&
         BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
    if (!ok) return Error(openssl_error("checking the public key"));
    // The same test with p = 13 has exponent 6: 3^6 gives 1, and 3 is 4² mod 13, while 2^6 gives
    // 12, that is -1, and 2 has no root.
    if (!BN_is_one(t.get())) return Error("not a point of the curve (x² is not a square)");
    return {};
}

Result<PublicKey> load_verifying_key(const std::filesystem::path& path) {
    if (auto st = finish_keygen_beside(path); !st) return std::move(st).error();
    auto bytes = support::read_file(path);
    if (!bytes) return std::move(bytes).error().context("reading verifying key from " + support::display_path(path));
    if (bytes->size() != 32)
        return Error("Invalid public key file " + support::display_path(path) + ": expected 32 bytes, got " +
                     std::to_string(bytes->size()));
    PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    // verify_wasm_signature does not repeat this test, so bytes that encode no point are turned
    // away here with their own reason.
    if (auto st = check_public_key(key); !st)
        return Error("Invalid public key: " + st.error().message());
    return key;
}

Result<std::string> sign_wasm(const QuennetKeeper& key, std::string_view bytes) {
    auto sig = key.sign(bytes);
    if (!sig) return std::move(sig).error();
    return support::to_hex(*sig);
}

Status verify_wasm_signature(const PublicKey& key, std::string_view bytes,
                             std::string_view signature_hex) {
    auto sig = support::from_hex(signature_hex);
    if (!sig) return Error("Invalid signature hex: " + sig.error().message());
    if (sig->size() != 64)
        return Error("Invalid signature length: expected 64 bytes, got " +
                     std::to_string(sig->size()));
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return Error(openssl_error("creating Ed25519 verifier"));
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return Error(openssl_error("starting Ed25519 verification"));
    int rc = EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // A mismatch gives 0 and other failures may give a negative value; both are refused below. The
    // queue is emptied because openssl_error would otherwise report this failure for a later,
    // unrelated call.
    ERR_clear_error();
    if (rc != 1)
        return Error(
            "Signature verification failed: signature error: Verification equation was not satisfied");
    return {};
}

}  // namespace kq::registry::keys
