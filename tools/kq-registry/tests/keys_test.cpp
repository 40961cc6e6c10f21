/*
 * Checks Ed25519 key handling, signing and verification, and the SHA-256 digest check, first
 * against fixed vectors and then against the openssl command. One constant table of vectors feeds
 * three of the tests; its hex text goes through bytes32 or bytes_of before it reaches the code
 * under test. Results are tested with an ASSERT before their value or error is read, since a
 * failed ASSERT leaves the test at once. Tests that touch the disk make their own TempDir, so the
 * tests share nothing but the table and need no order between them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include "keys.hpp"
#include "sign.hpp"
#include "support/crypto.hpp"
#include "test_util.hpp"

using namespace kq::registry;
using namespace kq_registry_test;

namespace {

// Turns 64 hex digits into a fixed array. Bad hex marks the running test as failed but still
// returns, because gtest's ASSERT macros cannot be used in a function that returns a value. The
// copy happens only for exactly 32 bytes, which keeps it inside the array; any other length gives
// 32 zero bytes.
std::array<std::uint8_t, 32> bytes32(const std::string& hex) {
    auto v = support::from_hex(hex);
    EXPECT_TRUE(v.ok());
    std::array<std::uint8_t, 32> out{};
    if (v.ok() && v->size() == 32) std::copy(v->begin(), v->end(), out.begin());
    return out;
}

// Empty hex must decode to an empty string without an error, because the first vector signs an
// empty message.
std::string bytes_of(const std::string& hex) {
    auto v = support::from_hex(hex);
    EXPECT_TRUE(v.ok());
    return v.ok() ? std::string(v->begin(), v->end()) : std::string();
}

// RFC 8032, section 7.1.
struct Vector {
    const char* name;
    // The 32-byte seed as hex, the form from_seed takes once decoded, not an expanded private key.
    const char* secret;
    const char* public_key;
    const char* message;
    // Kept in lower case because the signing test compares it as text with what sign_wasm returns.
    const char* signature;
};
// Order matters to two users of this table: SignatureTextErrors takes entry 1, and the openssl
// test skips the signing half for an entry with an empty message, such as entry 0.
const Vector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

}  // namespace

// Runs each vector both ways: the seed must give the listed public key and signature, and the
// listed signature must verify under the listed key. Verification starts from the table's text,
// not from the fresh signature, so a matching mistake in signing and verifying could not hide.
TEST(RegistryEd25519, Rfc8032VectorsSignAndVerify) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.name);
        auto key = keys::QuennetKeeper::from_seed(bytes32(v.secret));
        ASSERT_TRUE(key.ok());
        EXPECT_EQ(key->public_key_hex(), v.public_key);
        const std::string message = bytes_of(v.message);
        auto sig = keys::sign_wasm(*key, message);
        ASSERT_TRUE(sig.ok());
        EXPECT_EQ(*sig, v.signature);  // deterministic: byte for byte

        const auto pub = bytes32(v.public_key);
        EXPECT_TRUE(keys::check_public_key(pub).ok());
        EXPECT_TRUE(keys::verify_wasm_signature(pub, message, v.signature).ok());
        // Upper-case digits read the same.
        std::string upper = v.signature;
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values other than EOF, and plain char may be signed.
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(keys::verify_wasm_signature(pub, message, upper).ok());
        // Another message fails with the fixed reason.
        auto bad = keys::verify_wasm_signature(pub, message + "x", v.signature);
        // Stops here when the altered message is accepted, since the next line reads an error that
        // would not exist.
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().message(),
                  "Signature verification failed: signature error: Verification equation was not "
                  "satisfied");
    }
}

// Fixes which check speaks first for a malformed signature: hex decoding, then the length of 64
// bytes, then the curve equation. Key and message stay correct throughout, so the signature text
// alone causes each error.
TEST(RegistryEd25519, SignatureTextErrors) {
    const auto& v = kVectors[1];
    const auto pub = bytes32(v.public_key);
    const std::string message = bytes_of(v.message);
    const std::string sig = v.signature;
    struct Case {
        std::string text;
        std::string message;
    };
    std::string flipped = sig;
    // Digit 10 of this signature is 'd', so it becomes '0' and byte 5 changes from d4 to 04. The
    // text still has 128 valid digits, so it passes the decoding and length checks and fails at
    // the equation.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    // 127 digits cannot form whole bytes and fail in decoding, while 126 digits decode to 63 bytes
    // and fail on length. The bad character's position counts digits from 0, so replacing digits 4
    // and 5 reports position 4, the first of the two.
    const Case cases[] = {
        {sig.substr(0, 127), "Invalid signature hex: Odd number of digits"},
        {sig.substr(0, 126), "Invalid signature length: expected 64 bytes, got 63"},
        {sig + "00", "Invalid signature length: expected 64 bytes, got 65"},
        {"", "Invalid signature length: expected 64 bytes, got 0"},
        {sig.substr(0, 4) + "zz" + sig.substr(6), "Invalid signature hex: Invalid character 'z' at position 4"},
        {flipped, "Signature verification failed: signature error: Verification equation was not satisfied"},
    };
    for (const auto& c : cases) {
        auto r = keys::verify_wasm_signature(pub, message, c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(RegistryEd25519, PublicKeyPointCheck) {
    struct Case {
        const char* hex;
        bool valid;
    };
    // Encodings are little-endian: the first byte is the lowest, so 02 followed by zeros is y = 2.
    // The top bit of the last byte is the sign of x, which is why 80 at the end turns the neutral
    // point into a refused encoding.
    const Case cases[] = {
        // y = p (2^255 - 19): not below the prime.
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        // y = 2^255 - 1: far above it.
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        // y = 2: (y² - 1) / (d y² + 1) is not a square.
        {"0200000000000000000000000000000000000000000000000000000000000000", false},
        // y = 3: a point.
        {"0300000000000000000000000000000000000000000000000000000000000000", true},
        // y = 1 is the neutral point; with the sign bit set it is "negative zero".
        {"0100000000000000000000000000000000000000000000000000000000000000", true},
        {"0100000000000000000000000000000000000000000000000000000000000080", false},
        // y = p - 1, the point of order 2, also has x = 0.
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keys::check_public_key(bytes32(c.hex)).ok(), c.valid) << c.hex;
    }
}

// Covers loading and saving of raw 32-byte key files: wrong lengths, bytes that are no curve
// point, missing files, and what saving does to whatever already stands at the target path.
TEST(RegistryEd25519, KeyFiles) {
    TempDir dir;
    // Lengths other than 32 bytes.
    for (size_t len : {0u, 31u, 33u}) {
        // The same path is rewritten in each round and read by both loaders, so their messages
        // differ in wording but not in path or length.
        write_bytes(dir / "k", std::string(len, 'a'));
        auto priv = keys::QuennetKeeper::load(dir / "k");
        ASSERT_FALSE(priv.ok());
        EXPECT_EQ(priv.error().message(), "Invalid key file " + (dir / "k").string() +
                                              ": expected 32 bytes, got " + std::to_string(len));
        auto pub = keys::load_verifying_key(dir / "k");
        ASSERT_FALSE(pub.ok());
        EXPECT_EQ(pub.error().message(), "Invalid public key file " + (dir / "k").string() +
                                             ": expected 32 bytes, got " + std::to_string(len));
    }
    // A 32-byte public key that is no point of the curve.
    write_bytes(dir / "bad.key", bytes_of("0200000000000000000000000000000000000000000000000000000000000000"));
    auto bad = keys::load_verifying_key(dir / "bad.key");
    ASSERT_FALSE(bad.ok());
    // rfind with start 0 can match at position 0 alone, so this is a "starts with" test. The
    // detail after the prefix is left open.
    EXPECT_EQ(bad.error().message().rfind("Invalid public key: ", 0), 0u) << bad.error().message();
    // Missing files carry their context.
    auto missing = keys::QuennetKeeper::load(dir / "none");
    ASSERT_FALSE(missing.ok());
    // joined shows the outer context and the system's reason together, while message() below gives
    // the outer context alone.
    EXPECT_EQ(missing.error().joined(": "),
              "reading key from " + (dir / "none").string() + ": No such file or directory (os error 2)");
    auto missing_pub = keys::load_verifying_key(dir / "none");
    ASSERT_FALSE(missing_pub.ok());
    EXPECT_EQ(missing_pub.error().message(), "reading verifying key from " + (dir / "none").string());

    // Save and load round trip; the private file is 0600 even when it
    // replaces a more open file, and a link at its place is replaced, not followed.
    auto key = keys::QuennetKeeper::generate();
    ASSERT_TRUE(key.ok());
    write_bytes(dir / "private.key", "old");
    ::chmod((dir / "private.key").c_str(), 0644);
    ASSERT_TRUE(key->save_private_key(dir / "private.key").ok());
    struct stat st{};
    ASSERT_EQ(::stat((dir / "private.key").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. The old file was 0644, so 0600
    // here shows that the mode was not taken over from the file that was replaced.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(key->save_verifying_key(dir / "public.key").ok());
    auto loaded = keys::QuennetKeeper::load(dir / "private.key");
    ASSERT_TRUE(loaded.ok());
    // Comparing public keys is enough to show that the seed survived the round trip, because the
    // public key is derived from it.
    EXPECT_EQ(loaded->public_key(), key->public_key());
    auto pub = keys::load_verifying_key(dir / "public.key");
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(*pub, key->public_key());

    // A rename that fails leaves no copy of the secret behind.
    fs::create_directory(dir / "taken.key");
    // The target is a directory, and a plain file cannot be renamed onto one. The temporary has
    // been written by then, so the save itself must remove it; its name would be taken.tmp.
    auto blocked = key->save_private_key(dir / "taken.key");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().message(), "writing private key to " + (dir / "taken.key").string());
    EXPECT_FALSE(fs::exists(dir / "taken.tmp"));

    write_bytes(dir / "elsewhere", "keep");
    fs::create_symlink(dir / "elsewhere", dir / "link.key");
    ASSERT_TRUE(key->save_private_key(dir / "link.key").ok());
    // A save that wrote through the link would have put the key into this file and left the link
    // standing.
    EXPECT_EQ(read_bytes(dir / "elsewhere"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "link.key"));
    ASSERT_EQ(::stat((dir / "link.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Uses the well-known SHA-256 digest of "abc". Unlike signature hex, which is read in either case,
// the digest is compared as text, so the upper-case form of the right digest is a mismatch.
TEST(RegistryDigest, ComputeAndVerify) {
    const std::string bytes = "abc";
    const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(sign::compute_wasm_hash(bytes), hex);
    EXPECT_TRUE(sign::verify_wasm_hash(bytes, hex).ok());
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = sign::verify_wasm_hash(bytes, upper);  // compared as exact text
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "SHA-256 mismatch: expected " + upper + ", got " + hex);
}

// The same keys, signatures and verdicts through the openssl command line,
// with the raw keys wrapped in their DER forms.
TEST(RegistryEd25519, CrossCheckWithOpensslCommandLine) {
    // GTEST_SKIP returns from the test, so nothing below runs on a machine without the command.
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl command not found";
    TempDir dir;
    // Gives back the raw status of std::system. The test relies only on 0 meaning success and on
    // anything else meaning refusal or failure.
    auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
    // 16 bytes that go before the 32-byte seed. The length byte 2e is 46, the 14 prefix bytes
    // after it plus the seed, so the prefix fits no other seed size.
    const std::string pkcs8_prefix = bytes_of("302e020100300506032b657004220420");
    // 12 bytes before the 32-byte public key, 44 in all, which is the size checked below.
    const std::string spki_prefix = bytes_of("302a300506032b6570032100");
    int round = 0;
    auto random_key = keys::QuennetKeeper::generate();
    ASSERT_TRUE(random_key.ok());
    std::vector<std::pair<std::string, std::string>> cases;  // seed bytes, message
    for (const auto& v : kVectors) cases.emplace_back(bytes_of(v.secret), bytes_of(v.message));
    // A key made here, with a module-sized message.
    write_bytes(dir / "gen.key", "");
    // The saved file holds the bare seed, so reading it back yields the same kind of seed bytes as
    // a decoded vector.
    ASSERT_TRUE(random_key->save_private_key(dir / "gen.key").ok());
    cases.emplace_back(read_bytes(dir / "gen.key"), std::string(100000, '\x5a'));

    for (const auto& [seed, message] : cases) {
        SCOPED_TRACE(round);
        // The trace above and the file names carry the same number, as the counter moves on only
        // after its value is taken. Separate names keep one round from reading another's files.
        const std::string n = std::to_string(round++);
        const auto priv_der = dir / ("priv" + n + ".der");
        const auto msg = dir / ("msg" + n);
        const auto sig_file = dir / ("sig" + n);
        const auto pub_der = dir / ("pub" + n + ".der");
        write_bytes(priv_der, pkcs8_prefix + seed);
        write_bytes(msg, message);
        std::array<std::uint8_t, 32> seed_arr{};
        // Needs a seed of at most 32 bytes, since the copy does not check the array's end.
        std::copy(seed.begin(), seed.end(), seed_arr.begin());
        auto key = keys::QuennetKeeper::from_seed(seed_arr);
        ASSERT_TRUE(key.ok());

        // Public key as openssl derives it.
        ASSERT_EQ(run("openssl pkey -inform DER -in " + priv_der.string() +
                      " -pubout -outform DER -out " + pub_der.string()), 0);
        const std::string spki = read_bytes(pub_der);
        ASSERT_EQ(spki.size(), 44u);
        EXPECT_EQ(spki.substr(0, 12), spki_prefix);
        EXPECT_EQ(support::to_hex(spki.substr(12)), key->public_key_hex());

        // The openssl 3.0 command line cannot sign an empty input.
        if (message.empty()) continue;
        // Signature made by openssl equals ours.
        ASSERT_EQ(run("openssl pkeyutl -sign -keyform DER -inkey " + priv_der.string() +
                      " -rawin -in " + msg.string() + " -out " + sig_file.string()), 0);
        auto ours = keys::sign_wasm(*key, message);
        ASSERT_TRUE(ours.ok());
        EXPECT_EQ(support::to_hex(read_bytes(sig_file)), *ours);

        // openssl accepts our signature and refuses it for another message.
        write_bytes(sig_file, bytes_of(*ours));
        EXPECT_EQ(run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + pub_der.string() +
                      " -rawin -in " + msg.string() + " -sigfile " + sig_file.string()), 0);
        // Must come after the accepting check, because it overwrites the message file which that
        // check reads. Key and signature stay the same, so the added "!" is the sole cause of the
        // refusal.
        write_bytes(msg, message + "!");
        EXPECT_NE(run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + pub_der.string() +
                      " -rawin -in " + msg.string() + " -sigfile " + sig_file.string()), 0);
    }
}
