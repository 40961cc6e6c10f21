// The kq-registry program as a user meets it: run in a temporary HOME,
// checking standard output, standard error and the exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "fake_http_server.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "test_util.hpp"

using namespace kq_registry_test;

namespace {

// KQ_BIN_DIR is a macro; turning it into an fs::path first lets "/" join it with the program's
// name.
const fs::path kProgram = fs::path(KQ_BIN_DIR) / "kq-registry";

// GoogleTest makes a new fixture object for each test, so what one test publishes is not seen by
// the next. Home, work and scratch lie side by side below the temporary directory. SetUp does not
// make .kq, so a test can tell whether a command created it.
class RegistryCli : public ::testing::Test {
protected:
    TempDir dir;
    fs::path home() const { return dir / "home"; }
    fs::path registry() const { return home() / ".kq/registry"; }
    fs::path scratch() const { return dir / "scratch"; }

    void SetUp() override {
        fs::create_directories(home());
        fs::create_directories(scratch());
        fs::create_directories(dir / "work");
    }
    // The working directory is dir/work, so a relative argument such as "game.wasm" means
    // dir/work/game.wasm, and an install without --project-dir lands in dir/work/plugins.
    RunResult run(const std::vector<std::string>& args) {
        return run_program(kProgram, args, dir / "work", home(), scratch());
    }
    // For tests that choose the working directory themselves; std::nullopt as home_dir runs the
    // program without HOME.
    RunResult run_in(const fs::path& cwd, const std::vector<std::string>& args,
                     std::optional<fs::path> home_dir) {
        return run_program(kProgram, args, cwd, home_dir, scratch());
    }
    // A plugin directory with a manifest and a module.
    fs::path make_plugin(const std::string& name, const std::string& version,
                         const std::string& module, const std::string& extra = "") {
        // Name and version both go into the directory name, so two versions of one plugin keep
        // separate sources, such as src-my-ui-kit-1.2.0 and src-my-ui-kit-1.10.0.
        const fs::path p = dir / ("src-" + name + "-" + version);
        // The values are pasted into the TOML text as they are, so a quote or backslash in them
        // has to arrive already escaped. `extra` follows the version inside [plugin], so plain
        // keys in it belong to that table.
        write_bytes(p / "plugin.toml", "[plugin]\nname = \"" + name + "\"\nversion = \"" + version +
                                           "\"\n" + extra);
        write_bytes(p / (name + ".wasm"), module);
        return p;
    }
    // ASSERT_EQ returns from this helper alone: after a failed publish the calling test still runs
    // on, and its later checks may fail as a consequence.
    void publish_ok(const fs::path& plugin_dir, const std::string& name, const std::string& version) {
        auto r = run({"publish", "--plugin-dir", plugin_dir.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Published " + name + " v" + version + " to local registry\n");
        EXPECT_EQ(r.err, "");
    }
};

// Uses EXPECT checks, so a mismatch does not end the test and the commands after it are still
// tried. `stderr_text` is the complete text, final line feed included.
void expect_failure(const RunResult& r, const std::string& stderr_text) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // a failed command prints nothing on standard output
    EXPECT_EQ(r.err, stderr_text);
}

}  // namespace

// Asking for help succeeds and writes to standard output; an unknown command or a missing argument
// ends with status 1 and a text on standard error.
TEST_F(RegistryCli, HelpAndUnknownCommands) {
    const auto plain = run({});
    EXPECT_EQ(plain.status, 0);
    // Counts line feeds, so a line added to or taken from the help text means changing this
    // number.
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 53);
    EXPECT_EQ(plain.err, "");
    // Tools that grade help texts read it as usage and commands without examples.
    std::string lower = plain.out;
    // std::tolower is undefined for negative values other than EOF, and bytes of non-ASCII text
    // are negative where char is signed, hence the step through unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("usage"), std::string::npos);
    EXPECT_NE(lower.find("commands"), std::string::npos);
    EXPECT_EQ(lower.find("example"), std::string::npos) << plain.out;
    for (const char* word : {"help", "--help", "-h"}) {
        auto r = run({word});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, plain.out) << word;
    }
    // Command names are matched with their case: "help" works, "HELP" is unknown.
    expect_failure(run({"HELP"}),
                   "kq-registry: unknown command 'HELP'\n\nRun `kq-registry help` for usage.\n");
    expect_failure(run({"install"}),
                   "kq-registry: Usage: kq-registry install <name> [--version <ver>] "
                   "[--project-dir <path>] [--remote] [--base-url <url>]\n");
    // The "1" is taken as the value of --version, so no plugin name is left and the usage text
    // appears.
    expect_failure(run({"remove", "--version", "1"}),
                   "kq-registry: Usage: kq-registry remove <name> [--version <ver>]\n");
    expect_failure(run({"info"}), "kq-registry: Usage: kq-registry info <name>\n");
    expect_failure(run({"sign", "m.wasm"}),
                   "kq-registry: Usage: kq-registry sign <file.wasm> --key <private.key>\n");
    // --pubkey stands last without a value, which counts as missing. No m.wasm exists in the
    // working directory, so the expected text also shows that the arguments are checked before the
    // module is read.
    expect_failure(run({"verify", "m.wasm", "--signature", "00", "--pubkey"}),
                   "kq-registry: Usage: kq-registry verify <file.wasm> --signature <hex> --pubkey "
                   "<public.key>\n");
}

// Follows one key pair through generation, signing and verification, then spoils one input after
// another. The steps share their files: from the changed byte on, game.wasm stays altered, so the
// later failures also show which check comes first.
TEST_F(RegistryCli, KeygenSignVerify) {
    const fs::path keys = dir / "keys";
    auto gen = run({"keygen", keys.string()});
    ASSERT_EQ(gen.status, 0) << gen.err;
    // The key file holds raw bytes while the program prints hexadecimal, so the file is converted
    // before comparing. The fingerprint is the first 16 digits, that is the first 8 bytes of the
    // key.
    const std::string pub_hex = support::to_hex(read_bytes(keys / "public.key"));
    EXPECT_EQ(gen.out, "Generated signing keypair:\n"
                       "  Private key: " + (keys / "private.key").string() + " (keep this secret!)\n"
                       "  Public key:  " + (keys / "public.key").string() + " (share with the registry)\n"
                       "  Fingerprint: " + pub_hex.substr(0, 16) + "...\n");
    const std::string seed = read_bytes(keys / "private.key");
    EXPECT_EQ(seed.size(), 32u);
    EXPECT_EQ(gen.out.find(support::to_hex(seed)), std::string::npos);  // the seed is never shown
    struct stat st{};
    ASSERT_EQ(::stat((keys / "private.key").c_str(), &st), 0);
    // The mask 0777 drops the file type bits from st_mode; 0600 lets the owner alone read and
    // write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const fs::path module = dir / "work/game.wasm";
    // The length 8 has to be given: the text begins with a NUL, and without a length the string
    // would come out empty.
    write_bytes(module, std::string("\0asm\x01\0\0\0", 8));
    auto sign = run({"sign", "game.wasm", "--key", (keys / "private.key").string()});
    ASSERT_EQ(sign.status, 0) << sign.err;
    const std::string prefix = "Signed: game.wasm\nSignature: ";
    // rfind with position 0 can match at the start alone, so this is a "begins with" test. It has
    // to hold before substr cuts out what follows the prefix.
    ASSERT_EQ(sign.out.rfind(prefix, 0), 0u) << sign.out;
    // 128 hexadecimal digits are the 64 bytes of a signature. Comparing the whole output
    // afterwards shows that the digits end exactly there, since a line feed has to follow.
    const std::string sig = sign.out.substr(prefix.size(), 128);
    EXPECT_EQ(sign.out, prefix + sig + "\nPublic key: " + pub_hex + "\n");

    const std::string pub = (keys / "public.key").string();
    auto ok = run({"verify", "game.wasm", "--signature", sig, "--pubkey", pub});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "✓ Signature valid\n");

    // One changed byte in the module.
    std::string changed = read_bytes(module);
    // Byte 4 is the 0x01 after "\0asm"; flipping its lowest bit makes it 0x00. The file then has
    // no proper module header, yet the expected error is about the signature: verify takes the
    // module as plain bytes.
    changed[4] ^= 1;
    write_bytes(module, changed);
    expect_failure(run({"verify", "game.wasm", "--signature", sig, "--pubkey", pub}),
                   "kq-registry: ✗ Signature invalid: Signature verification failed: signature "
                   "error: Verification equation was not satisfied\n");
    // Dropping the first digit leaves 127, an odd number. The module is still altered here, so the
    // expected text shows that the hexadecimal is decoded before the signature is checked.
    expect_failure(run({"verify", "game.wasm", "--signature", sig.substr(1), "--pubkey", pub}),
                   "kq-registry: ✗ Signature invalid: Invalid signature hex: Odd number of digits\n");

    // A public key that is no curve point, and a key file of the wrong size.
    write_bytes(dir / "bad.key", std::string("\x02") + std::string(31, '\0'));
    // The file has the right size, 1 + 31 = 32 bytes, so the failure comes from its content. The
    // reason that follows the prefix is not compared.
    auto bad = run({"verify", "game.wasm", "--signature", sig, "--pubkey", (dir / "bad.key").string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err.rfind("kq-registry: Invalid public key: ", 0), 0u) << bad.err;
    // The path with "x" added names no file, so reading the key fails before its content matters.
    expect_failure(run({"sign", "game.wasm", "--key", pub + "x"}),
                   "kq-registry: reading key from " + pub + "x: No such file or directory (os error 2)\n");

    // keygen again replaces the pair; without a directory it uses the current one.
    ASSERT_EQ(run({"keygen", keys.string()}).status, 0);
    // A different seed shows that the second keygen made a new pair and did not keep the existing
    // files.
    EXPECT_NE(read_bytes(keys / "private.key"), seed);
    auto here = run({"keygen"});
    ASSERT_EQ(here.status, 0) << here.err;
    EXPECT_NE(here.out.find("  Private key: " + (dir / "work/private.key").string()), std::string::npos);
}

// One registry carries through the whole test: it is published to, listed, installed from, altered
// and emptied. The order of the blocks matters; altering sound.wasm, for instance, has to come
// after the install of sound that must succeed.
TEST_F(RegistryCli, PublishInstallSearchInfoRemove) {
    // An empty registry.
    auto empty = run({"list"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "No plugins found.");
    // An empty JSON list still prints both brackets, with an empty line between them.
    EXPECT_EQ(run({"search", "--json"}).out, "[\n\n]\n");
    EXPECT_FALSE(fs::exists(registry()));

    // 1.10.0 is newer than 1.2.0 by number (10 > 2) but smaller as text, where "1" sorts before
    // "2". The info and install checks further down expect 1.10.0.
    publish_ok(make_plugin("my-ui-kit", "1.2.0", "old", "description = \"Widgets\"\nauthor = \"Ann\"\n"),
               "my-ui-kit", "1.2.0");
    publish_ok(make_plugin("my-ui-kit", "1.10.0", "new", "description = \"Widgets\"\nauthor = \"Ann\"\n"),
               "my-ui-kit", "1.10.0");
    // Escaped twice, once for C++ and once for TOML, so the value read from the manifest has plain
    // quotes. There is no author, which the listings show as "unknown".
    publish_ok(make_plugin("sound", "0.1.0", "snd", "description = \"Ui \\\"sounds\\\"\"\n"), "sound",
               "0.1.0");

    auto list = run({"list"});
    // Both versions of my-ui-kit get a row, unlike in the catalog, which shows the newest one. The
    // second description has 11 characters, as many as its heading, and "unknown" widens AUTHOR
    // from 6 to 7.
    EXPECT_EQ(list.out,
              "NAME       VERSION  DESCRIPTION  AUTHOR \n"
              "---------  -------  -----------  -------\n"
              "my-ui-kit  1.2.0    Widgets      Ann    \n"
              "my-ui-kit  1.10.0   Widgets      Ann    \n"
              "sound      0.1.0    Ui \"sounds\"  unknown\n");
    EXPECT_EQ(run({"search", "--base-url", "sound"}).out, list.out);  // the value is no query
    // The query ignores case and covers descriptions too: "UI" is in the name my-ui-kit and in the
    // description of sound, so the table is the same as without a query.
    auto found = run({"list", "UI"});
    EXPECT_EQ(found.out, list.out);
    auto json = run({"search", "sound", "--json"});
    EXPECT_EQ(json.out, "[\n  {\"name\": \"sound\", \"version\": \"0.1.0\", \"description\": "
                        "\"Ui \\\"sounds\\\"\", \"author\": \"unknown\"}\n]\n");
    // The comparison above checks the text; parsing it confirms that the escaped quotes make valid
    // JSON.
    EXPECT_TRUE(support::json::parse(json.out).ok());

    auto info = run({"info", "my-ui-kit"});
    ASSERT_EQ(info.status, 0);
    EXPECT_EQ(info.out.rfind("Name:         my-ui-kit\nVersion:      1.10.0\n", 0), 0u) << info.out;
    // The digest is that of "new", the module of 1.10.0, so it belongs to the same version as the
    // lines at the top.
    EXPECT_NE(info.out.find("\nSHA-256:      " + support::to_hex(support::sha256("new")) + "\n"),
              std::string::npos);
    expect_failure(run({"info", "nope"}), "kq-registry: Plugin 'nope' not found in registry\n");

    // Install: latest by default; "--version" in the last place counts as absent.
    const fs::path project = dir / "project";
    auto inst = run({"install", "my-ui-kit", "--project-dir", project.string(), "--version"});
    ASSERT_EQ(inst.status, 0) << inst.err;
    // The message gives the place relative to the project directory, not the full path.
    EXPECT_EQ(inst.out, "Installed my-ui-kit v1.10.0 into plugins/my-ui-kit/\n");
    EXPECT_EQ(read_bytes(project / "plugins/my-ui-kit/my-ui-kit.wasm"), "new");
    EXPECT_TRUE(fs::exists(project / "plugins/my-ui-kit/plugin.toml"));
    // An older version may be installed over a newer one and replaces the module: the file read
    // back goes from "new" to "old".
    auto older = run({"install", "my-ui-kit", "--version", "1.2.0", "--project-dir", project.string()});
    EXPECT_EQ(older.out, "Installed my-ui-kit v1.2.0 into plugins/my-ui-kit/\n");
    EXPECT_EQ(read_bytes(project / "plugins/my-ui-kit/my-ui-kit.wasm"), "old");
    expect_failure(run({"install", "my-ui-kit", "--version", "2", "--project-dir", project.string()}),
                   "kq-registry: Plugin 'my-ui-kit' v2 not found in registry\n");

    // Without --project-dir the current directory is the project.
    ASSERT_EQ(run({"install", "sound"}).status, 0);
    EXPECT_EQ(read_bytes(dir / "work/plugins/sound/sound.wasm"), "snd");

    // An altered registry copy fails the install and leaves the project alone.
    write_bytes(registry() / "plugins/sound/0.1.0/sound.wasm", "evil");
    // Made beforehand because fs::is_empty throws for a path that does not exist. After the
    // failure nothing may be left in it, not even an empty plugins directory.
    const fs::path clean = dir / "clean";
    fs::create_directories(clean);
    expect_failure(run({"install", "sound", "--project-dir", clean.string()}),
                   "kq-registry: integrity check failed for sound v0.1.0: SHA-256 mismatch: expected " +
                       support::to_hex(support::sha256("snd")) + ", got " +
                       support::to_hex(support::sha256("evil")) + "\n");
    EXPECT_TRUE(fs::is_empty(clean));

    // Remove: nothing found leaves the index file as it was.
    struct stat before{}, after{};
    ASSERT_EQ(::stat((registry() / "index.toml").c_str(), &before), 0);
    // Unlike the search, remove compares names with their case, so "My-Ui-Kit" does not match
    // my-ui-kit.
    auto none = run({"remove", "My-Ui-Kit"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "No matching entries found for 'My-Ui-Kit'.\n");
    ASSERT_EQ(::stat((registry() / "index.toml").c_str(), &after), 0);
    // Putting a new file in place of the index would change its inode number, so equal numbers
    // show that it was not replaced.
    EXPECT_EQ(before.st_ino, after.st_ino);

    EXPECT_EQ(run({"remove", "sound", "--version", "0.1.0"}).out,
              "Removed 1 entry for 'sound' from index (files not deleted).\n");
    // The trailing --version has no value and counts as absent, so both remaining versions go. The
    // count also decides between "entry" and "entries".
    EXPECT_EQ(run({"remove", "my-ui-kit", "--version"}).out,
              "Removed 2 entries for 'my-ui-kit' from index (files not deleted).\n");
    // With the last entry gone the index file stays and holds an empty array.
    EXPECT_EQ(read_bytes(registry() / "index.toml"), "plugins = []\n");
    EXPECT_TRUE(fs::exists(registry() / "plugins/sound/0.1.0/sound.wasm"));  // files stay
}

TEST_F(RegistryCli, PublishesAndRemovalsAtOnceAllCount) {
    // Sixteen publishes of different plugins start together, with removals of
    // a plugin published before: each reports success and the index holds
    // every plugin published, none dropped by another process's rewrite.
    publish_ok(make_plugin("old", "1.0.0", "m"), "old", "1.0.0");
    constexpr int kPublishes = 16;
    std::vector<fs::path> sources;
    // The sources are written here, before the first fork, so the children have just the program
    // to run.
    for (int i = 0; i < kPublishes; ++i) sources.push_back(make_plugin("p" + std::to_string(i), "1.0.0", "m"));
    std::vector<pid_t> children;
    // Children 0 to 15 publish one plugin each; 16 and 17 both remove "old". Whichever removal
    // comes second finds no entry, which still counts as success, so both have to exit with 0.
    for (int i = 0; i < kPublishes + 2; ++i) {
        // The children run at the same time, so each gets a scratch directory of its own.
        const fs::path own_scratch = scratch() / std::to_string(i);
        fs::create_directories(own_scratch);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child reports through its exit status, because a check that failed in it would not
        // reach the parent's results. It has to leave by _exit here: otherwise it would go on as a
        // second copy of the test program and fork children itself.
        if (pid == 0) {
            std::vector<std::string> args = {"remove", "old"};
            if (i < kPublishes) args = {"publish", "--plugin-dir", sources[i].string()};
            auto r = run_program(kProgram, args, dir / "work", home(), own_scratch);
            ::_exit(r.status == 0 && r.err.empty() ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        // Waiting for the exact pid collects each child once, and the index is read after the last
        // has ended.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string index = read_bytes(registry() / "index.toml");
    // The closing quote is part of the search text: without it "p1" would also be found in "p10"
    // to "p15".
    for (int i = 0; i < kPublishes; ++i)
        EXPECT_NE(index.find("name = \"p" + std::to_string(i) + "\""), std::string::npos) << i << "\n" << index;
    EXPECT_EQ(index.find("name = \"old\""), std::string::npos);
    // Two names are accepted, so a temporary, lock or journal file left behind in the registry
    // directory fails the test.
    for (const auto& e : fs::directory_iterator(registry()))
        EXPECT_TRUE(e.path().filename() == "index.toml" || e.path().filename() == "plugins") << e.path();
}

// Neither a publish that fails nor a removal without a match may leave a .kq directory behind; the
// last check covers both commands at once.
TEST_F(RegistryCli, CommandsThatChangeNothingCreateNothing) {
    expect_failure(run({"publish", "--plugin-dir", (dir / "absent").string()}),
                   "kq-registry: No plugin.toml found in " + (dir / "absent").string() + "\n");
    EXPECT_EQ(run({"remove", "nothing"}).out, "No matching entries found for 'nothing'.\n");
    EXPECT_FALSE(fs::exists(home() / ".kq"));
}

// The signature stored by publish --sign has to be one over the module file: taken from the index,
// it must verify against the source module with the public key.
TEST_F(RegistryCli, PublishSignedEntryVerifies) {
    const fs::path keys = dir / "keys";
    ASSERT_EQ(run({"keygen", keys.string()}).status, 0);
    const fs::path src = make_plugin("signed", "1.0.0", "payload");
    auto r = run({"publish", "--plugin-dir", src.string(), "--sign", (keys / "private.key").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string index = read_bytes(registry() / "index.toml");
    // The first match is the right one because the index holds a single entry. Adding the 13
    // characters of this text to `pos` leads to the first digit.
    const std::string key = "signature = \"";
    auto pos = index.find(key);
    ASSERT_NE(pos, std::string::npos);
    const std::string sig = index.substr(pos + key.size(), 128);
    // Both lines are searched for as one text, so the public key has to stand directly before
    // signed = true.
    EXPECT_NE(index.find("public_key_hex = \"" + support::to_hex(read_bytes(keys / "public.key")) + "\"\n"
                         "signed = true\n"),
              std::string::npos);
    auto v = run({"verify", (src / "signed.wasm").string(), "--signature", sig, "--pubkey",
                  (keys / "public.key").string()});
    EXPECT_EQ(v.status, 0) << v.err;
}

TEST_F(RegistryCli, IndexFileKeepsItsExactText) {
    // A registry laid out by hand in the program's own format: editing it
    // through the command line rewrites it byte for byte the same.
    const std::string entry_a =
        "[[plugins]]\n"
        "name = \"a\"\n"
        "version = \"1.0.0\"\n"
        "description = 'say \"hi\"'\n"
        "author = \"Ann\"\n"
        "contexts = [\n"
        "    \"ui\",\n"
        "    \"audio\",\n"
        "]\n"
        "latency = \"frame\"\n"
        "published_at = \"2024-05-01T10:00:00.5+00:00\"\n"
        "wasm_path = 'C:\\reg\\a.wasm'\n"
        "manifest_path = \"/r/a/plugin.toml\"\n"
        "sha256 = \"abc\"\n"
        "trust_tier = \"sideloaded\"\n"
        "license = \"MIT\"\n"
        "signature = \"\"\n"
        "public_key_hex = \"\"\n"
        "signed = false\n"
        "\n"
        "[plugins.marketplace]\n"
        "title = \"A\"\n"
        "tags = [\"x\"]\n"
        "price = \"Free\"\n"
        "screenshots = []\n";
    // Begins with the empty line that separates two entries. Taking out both copies therefore has
    // to leave entry_a without an empty line at its end.
    const std::string entry_b =
        "\n[[plugins]]\n"
        "name = \"b\"\n"
        "version = \"2\"\n"
        "description = \"\"\n"
        "author = \"\"\n"
        "contexts = []\n"
        "latency = \"async\"\n"
        "published_at = \"t\"\n"
        "wasm_path = \"w\"\n"
        "manifest_path = \"m\"\n"
        "sha256 = \"s\"\n"
        "trust_tier = \"sideloaded\"\n"
        "license = \"\"\n"
        "signature = \"\"\n"
        "public_key_hex = \"\"\n"
        "signed = false\n"
        "\n"
        "[plugins.marketplace]\n"
        "tags = []\n"
        "screenshots = []\n";
    // The same name and version stand in the file twice; remove takes out both, not just the first
    // match, hence the count of 2.
    write_bytes(registry() / "index.toml", entry_a + entry_b + entry_b);
    auto r = run({"remove", "b", "--version", "2"});
    EXPECT_EQ(r.out, "Removed 2 entries for 'b' from index (files not deleted).\n");
    EXPECT_EQ(read_bytes(registry() / "index.toml"), entry_a);
    // index.tmp is what tmp_path_for makes of index.toml; no file of that name may remain once the
    // new text is in place.
    EXPECT_FALSE(fs::exists(registry() / "index.tmp"));

    // A broken index stops every command with the file named.
    write_bytes(registry() / "index.toml", "[[plugins]]\nname = \"x\"\n");
    // The entry has a name but no version. The check stops after the field name, so what the
    // message says behind it stays open.
    auto broken = run({"list"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err.rfind("kq-registry: parsing " + (registry() / "index.toml").string() +
                                   ": missing field `version`",
                               0),
              0u)
        << broken.err;
}

TEST_F(RegistryCli, HostileNamesAreRefused) {
    // The last two are escaped for C++ and for TOML: `a\\b` in the manifest is read as a\b, and
    // `tab\there` as a name holding a tab. The refusal therefore has to look at the decoded name,
    // not at the manifest's text.
    for (const std::string& bad :
         {std::string("../../evil"), std::string(".."), std::string("a\\\\b"), std::string("tab\\there")}) {
        const fs::path src = dir / "hostile";
        write_bytes(src / "plugin.toml", "[plugin]\nname = \"" + bad + "\"\nversion = \"1\"\n");
        // With a module present, its absence cannot be the reason for the failure.
        write_bytes(src / "x.wasm", "m");
        auto r = run({"publish", "--plugin-dir", src.string()});
        EXPECT_EQ(r.status, 1);
        // The message is compared up to the opening quote, because the name and the reason that
        // check_dir_name adds differ from round to round.
        EXPECT_EQ(r.err.rfind("kq-registry: unusable plugin name '", 0), 0u) << r.err;
    }
    // The names have to be refused before the registry directory is made.
    EXPECT_FALSE(fs::exists(registry()));
    EXPECT_FALSE(fs::exists(dir / "evil"));
    EXPECT_FALSE(fs::exists(home() / "evil"));
}

TEST_F(RegistryCli, SpecialFilesAreRefusedNotWaitedOn) {
    // A FIFO named like a module is no candidate: publish neither waits on it
    // nor takes it, and picks the regular module beside it.
    const fs::path src = dir / "src";
    write_bytes(src / "plugin.toml", "[plugin]\nname = \"demo\"\nversion = \"1.0\"\n");
    // Opening a FIFO for reading normally blocks until another process opens it for writing. None
    // does here, so a publish that tried to read it would hang.
    ASSERT_EQ(::mkfifo((src / "a.wasm").c_str(), 0644), 0);
    expect_failure(run({"publish", "--plugin-dir", src.string()}),
                   "kq-registry: No .wasm file found in " + src.string() + "\n");
    write_bytes(src / "b.wasm", "module");
    publish_ok(src, "demo", "1.0");
    // The module keeps its own file name in the registry: b.wasm, not demo.wasm.
    EXPECT_EQ(read_bytes(registry() / "plugins/demo/1.0/b.wasm"), "module");

    // A module, key or index that is a link to an endless device or a FIFO
    // fails with the read error instead of exhausting memory or blocking.
    write_bytes(src / "plugin.toml",
                "[plugin]\nname = \"demo\"\nversion = \"1.1\"\n[wasm]\npath = \"zero.wasm\"\n");
    // The manifest now names zero.wasm itself, so the module is not searched for. /dev/zero has no
    // end of file, so the type of the link's target has to be checked before reading.
    fs::create_symlink("/dev/zero", src / "zero.wasm");
    expect_failure(run({"publish", "--plugin-dir", src.string()}),
                   "kq-registry: reading " + (src / "zero.wasm").string() + ": not a regular file\n");
    // b.wasm merely fills the place of the key; the expected error is about the module.
    expect_failure(run({"sign", (src / "zero.wasm").string(), "--key", (src / "b.wasm").string()}),
                   "kq-registry: reading " + (src / "zero.wasm").string() + ": not a regular file\n");
    ASSERT_EQ(::mkfifo((dir / "key").c_str(), 0600), 0);
    expect_failure(run({"sign", (src / "b.wasm").string(), "--key", (dir / "key").string()}),
                   "kq-registry: reading key from " + (dir / "key").string() + ": not a regular file\n");
    // 128 zeros have the length of a signature and are valid hexadecimal, which leaves the key
    // file as the cause of the failure.
    expect_failure(run({"verify", (src / "b.wasm").string(), "--signature", std::string(128, '0'), "--pubkey",
                        (dir / "key").string()}),
                   "kq-registry: reading verifying key from " + (dir / "key").string() +
                       ": not a regular file\n");

    // create_symlink fails when the name is taken, so the real index has to go first.
    fs::remove(registry() / "index.toml");
    fs::create_symlink("/dev/zero", registry() / "index.toml");
    expect_failure(run({"list"}),
                   "kq-registry: reading " + (registry() / "index.toml").string() + ": not a regular file\n");
}

TEST_F(RegistryCli, HomeUnsetUsesTheWorkingDirectory) {
    const fs::path work = dir / "work";
    const fs::path src = make_plugin("demo", "1.0.0", "m");
    auto r = run_in(work, {"publish", "--plugin-dir", src.string()}, std::nullopt);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string index = read_bytes(work / ".kq/registry/index.toml");
    // The stored path begins with "./" because the current directory stands in for HOME. Such a
    // path depends on where the program is started, so the install below runs in the same
    // directory.
    EXPECT_NE(index.find("wasm_path = \"./.kq/registry/plugins/demo/1.0.0/demo.wasm\"\n"),
              std::string::npos)
        << index;
    auto inst = run_in(work, {"install", "demo", "--project-dir", "proj"}, std::nullopt);
    EXPECT_EQ(inst.status, 0) << inst.err;
    EXPECT_EQ(read_bytes(work / "proj/plugins/demo/demo.wasm"), "m");
}

namespace {

// The 8 header bytes, "\0asm" and version 1, plus the 6 of "module" make 14. The length is given
// because the text begins with a NUL. SetUp appends words such as "one" to tell the downloads
// apart.
const std::string kWasm("\0asm\x01\0\0\0module", 14);

// Pastes the JSON together, so the arguments must not need escaping. `extra` has to begin with a
// comma, as in `,"price":"5"`. An empty `download` leaves the key out altogether, which is how
// "nourl" comes to have no address.
std::string record(int id, const std::string& name, const std::string& version, const std::string& download,
                   const std::string& extra = "") {
    return "{\"id\":" + std::to_string(id) + ",\"name\":\"" + name + "\",\"version\":\"" + version +
           "\",\"description\":\"" + name + " plugin\",\"author\":\"ann\"" +
           (download.empty() ? "" : ",\"download_url\":\"" + download + "\"") + extra + "}";
}

// A marketplace of our own on loopback, answering under /api as the real
// one is expected to, with a few broken answers under other prefixes.
class RegistryRemote : public RegistryCli {
protected:
    // A member, so it exists before SetUp runs, which needs its address for the download links.
    kq_test::FakeHttpServer market;
    std::string base() const { return market.url("/api"); }

    // The override replaces the base version, so that one has to be called here for home, scratch
    // and work to exist.
    void SetUp() override {
        RegistryCli::SetUp();
        const std::string dl = market.url("/dl/");
        // "multi" 1.0 stands before 2.0, so that taking the first record differs from taking the
        // newest. The version "--remote" of foo lets one argument be a value and a flag at once,
        // and page leads to an HTML answer.
        const std::string plugins =
            "[" + record(7, "demo", "1.0", dl + "demo.wasm", ",\"marketplace\":{\"price\":\"Free\"},\"rating\":4.5") +
            "," + record(8, "multi", "1.0", dl + "multi-1.wasm") + "," + record(9, "multi", "2.0", dl + "multi-2.wasm") +
            "," + record(10, "foo", "--remote", dl + "foo-remote.wasm") + "," + record(11, "page", "1.0", dl + "page") +
            "," + record(12, "nourl", "1.0", "") + "]";
        market.on("/api/plugins", kq_test::Reply::json(plugins));
        // This single record has the price "5" at the top level, while the list has "Free" under
        // marketplace. The info test expects 5, so the price has to come from here.
        market.on("/api/plugins/7", kq_test::Reply::json(record(7, "demo", "1.0", dl + "demo.wasm", ",\"price\":\"5\"")));
        // 0.9 has neither a date nor a changelog; the history shows "-" for both.
        market.on("/api/plugins/7/versions",
                  kq_test::Reply::json(R"([{"version":"1.0","published_at":"2024-03-01","changelog":"First"},)"
                                       R"({"version":"0.9"}])"));
        market.on("/api/plugins/8/versions", kq_test::Reply::json("[]"));
        market.on("/dl/demo.wasm", kq_test::Reply::text(kWasm));
        market.on("/dl/multi-1.wasm", kq_test::Reply::text(kWasm + "one"));
        market.on("/dl/multi-2.wasm", kq_test::Reply::text(kWasm + "two"));
        market.on("/dl/foo-remote.wasm", kq_test::Reply::text(kWasm + "remote"));
        market.on("/dl/page", kq_test::Reply::text("<html>Sign in first</html>"));
        market.on("/broken/plugins", kq_test::Reply::json("[" + record(1, "x", "1", "") + ",\n{\"id\":2,\"name\":\"y\","
                                                          "\"version\":\"1\",\"description\":\"\"}]"));
        market.on("/empty/plugins", kq_test::Reply::json(""));
    }
    // Request targets with their query texts, in the order of the server's record; after
    // clear_requests() the list starts anew.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : market.requests()) out.push_back(r.target);
        return out;
    }
};

}  // namespace

TEST_F(RegistryRemote, SearchListInfoAndVersions) {
    // The extra slashes at the end of the base address have to be dropped: the first recorded
    // target is plain /api/plugins.
    auto r = run({"search", "--remote", "--base-url", base() + "///"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The version "--remote" makes its column 8 wide and "multi plugin" makes the description 12.
    // AUTHOR keeps the 6 of its heading, so "ann" is followed by three spaces.
    EXPECT_EQ(r.out,
              "NAME   VERSION   DESCRIPTION   AUTHOR\n"
              "-----  --------  ------------  ------\n"
              "demo   1.0       demo plugin   ann   \n"
              "multi  1.0       multi plugin  ann   \n"
              "multi  2.0       multi plugin  ann   \n"
              "foo    --remote  foo plugin    ann   \n"
              "page   1.0       page plugin   ann   \n"
              "nourl  1.0       nourl plugin  ann   \n");
    // A space goes out as "+" and "&" as %26; sent as it is, "&" would begin another parameter.
    r = run({"list", "a b&c", "--base-url", base(), "--remote"});
    EXPECT_EQ(r.status, 0) << r.err;
    // An empty query counts as none, so the third target below has no "?search=".
    run({"search", "", "--remote", "--base-url", base()});
    // Non-ASCII text goes out with upper-case hex, as it was encoded.
    run({"search", "\xC3\xBC x", "--remote", "--base-url", base()});
    EXPECT_EQ(targets(), (std::vector<std::string>{"/api/plugins", "/api/plugins?search=a+b%26c", "/api/plugins",
                                                   "/api/plugins?search=%C3%BC+x"}));

    // Forgets the earlier requests, so the count of 0 further down covers just the refused
    // commands in between.
    market.clear_requests();
    expect_failure(run({"search", "--json", "--remote", "--base-url", base()}),
                   "kq-registry: Remote search does not support --json output\n");
    expect_failure(run({"info", "demo", "--remote", "--base-url", base()}),
                   "kq-registry: Missing required --id <n> for remote plugin lookup\n");
    // An id is a whole number without a minus sign: "-" and "x" are both invalid digits, and an
    // empty text has a message of its own. A leading "+" is accepted, as "+7" shows below.
    for (std::string id : {"-5", "1x", ""})
        expect_failure(run({"versions", "--id", id, "--base-url", base()}),
                       "kq-registry: Invalid plugin id '" + id + "': " +
                           (id.empty() ? "cannot parse integer from empty string" : "invalid digit found in string") +
                           "\n");
    EXPECT_EQ(market.request_count(), 0u) << "nothing decided before a request makes one";

    // With --id the name plays no part. The output joins two answers, the record at /plugins/7 and
    // the history at /plugins/7/versions. Type is "-" because the record has none.
    r = run({"info", "ignored", "--remote", "--id", "7", "--base-url", base()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Name:         demo\nVersion:      1.0\nType:         -\nPrice:        5\nAuthor:       ann\n"
              "Description:  demo plugin\nVersion History:\n  v1.0  2024-03-01  First\n  v0.9  -  -\n");
    r = run({"versions", "--id", "+7", "--base-url", base()});
    EXPECT_EQ(r.out, "v1.0  2024-03-01  First\nv0.9  -  -\n");
    // An empty history is a success and gives a sentence of its own.
    r = run({"versions", "--id", "8", "--base-url", base()});
    EXPECT_EQ(r.out, "No version history.\n");

    // Plugin 9 is in the list, but no answer is set up for /api/plugins/9, hence the 404. The
    // address appears twice in the message, once for the command and once for the request that
    // failed.
    const std::string info9 = base() + "/plugins/9";
    expect_failure(run({"info", "--remote", "--id", "9", "--base-url", base()}),
                   "kq-registry: failed to fetch remote plugin info from " + info9 + ": " + info9 +
                       ": status code 404\n");
    expect_failure(run({"search", "--remote", "--base-url", market.url("/broken")}),
                   "kq-registry: failed to parse remote plugin list: Failed to read JSON: missing field `author` at "
                   "line 2 column 50\n");
    // An empty body is a failure to parse, not an empty list. The parser's own words after the
    // prefix are not compared.
    auto empty = run({"search", "--remote", "--base-url", market.url("/empty")});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err.rfind("kq-registry: failed to parse remote plugin list: Failed to read JSON: ", 0), 0u)
        << empty.err;
}

TEST_F(RegistryRemote, InstallWritesOnlyTheModule) {
    const fs::path project = dir / "proj";
    auto r = run({"install", "demo", "--remote", "--base-url", base(), "--project-dir", project.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Installed demo v1.0 into plugins/demo/\n");
    EXPECT_EQ(read_bytes(project / "plugins/demo/demo.wasm"), kWasm);
    // Directory iteration has no fixed order, so the paths are sorted before comparing. The
    // complete list shows that no plugin.toml is written, in contrast to a local install.
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(project)) files.push_back(e.path().lexically_relative(project));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"plugins", "plugins/demo", "plugins/demo/demo.wasm"}));
    // The install makes two requests: a search for the name, then the download from the address in
    // the record found.
    EXPECT_EQ(targets(), (std::vector<std::string>{"/api/plugins?search=demo", "/dl/demo.wasm"}));

    // The first record of the name wins, whatever its version; versions match as plain text.
    r = run({"install", "multi", "--remote", "--base-url", base(), "--project-dir", project.string()});
    EXPECT_EQ(r.out, "Installed multi v1.0 into plugins/multi/\n");
    EXPECT_EQ(read_bytes(project / "plugins/multi/multi.wasm"), kWasm + "one");
    r = run({"install", "multi", "--version", "2.0", "--remote", "--base-url", base(), "--project-dir",
             project.string()});
    // Both installs write to the same file, so reading "two" shows that the second replaced "one".
    EXPECT_EQ(read_bytes(project / "plugins/multi/multi.wasm"), kWasm + "two");
    // As text "2.0.0" is not "2.0", and an unknown version gets the same message as an unknown
    // plugin.
    expect_failure(run({"install", "multi", "--version", "2.0.0", "--remote", "--base-url", base()}),
                   "kq-registry: Plugin 'multi' not found in Kestrowan marketplace\n");
    // The record's name has to match with its case, so "Demo" does not find demo.
    expect_failure(run({"install", "Demo", "--remote", "--base-url", base()}),
                   "kq-registry: Plugin 'Demo' not found in Kestrowan marketplace\n");
    expect_failure(run({"install", "nourl", "--remote", "--base-url", base()}),
                   "kq-registry: Plugin 'nourl' has no download URL\n");

    // "--remote" right after "--version" is the version and the flag at once.
    r = run({"install", "foo", "--version", "--remote", "--base-url", base(), "--project-dir", project.string()});
    EXPECT_EQ(r.out, "Installed foo v--remote into plugins/foo/\n") << r.err;
}

TEST_F(RegistryRemote, InstallRefusesWhatIsNoModuleOrNoPlainName) {
    const fs::path project = dir / "proj";
    // Made beforehand so that fs::is_empty has a directory to look at; both refusals have to leave
    // it empty.
    fs::create_directories(project);
    // An HTML page answered with 200 is not installed as page.wasm.
    expect_failure(run({"install", "page", "--remote", "--base-url", base(), "--project-dir", project.string()}),
                   "kq-registry: the file downloaded from " + market.url("/dl/page") +
                       " for page v1.0 is not a WebAssembly module (it does not begin with the WebAssembly "
                       "header); nothing was installed\n");
    EXPECT_TRUE(fs::is_empty(project));

    market.clear_requests();
    // The name comes from the command line and is refused before a request goes out, as the count
    // of 0 shows.
    auto r = run({"install", "../evil", "--remote", "--base-url", base(), "--project-dir", project.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("kq-registry: unusable plugin name '../evil'", 0), 0u) << r.err;
    EXPECT_EQ(market.request_count(), 0u);
    EXPECT_TRUE(fs::is_empty(project));
}

namespace {

// A complete entry without tags or downloads; tests add these through `extra`, which has to begin
// with a comma. Nothing is escaped.
std::string entry(const std::string& name, const std::string& version, const std::string& description = "d",
                  const std::string& author = "ann", const std::string& extra = "") {
    // The day is the first character of the version: "1.10" gives 2024-01-01 and "2.0" gives
    // 2024-01-02. A version therefore has to begin with a digit from 1 to 9 for a real date.
    return "{\"name\":\"" + name + "\",\"version\":\"" + version + "\",\"description\":\"" + description +
           "\",\"author\":\"" + author + "\",\"wasm_url\":\"w\",\"skill_url\":\"s\",\"published_at\":\"2024-01-0" +
           version.substr(0, 1) + "\"" + extra + "}";
}

std::string catalog_of(const std::vector<std::string>& entries) {
    std::string out = "{\"schema_version\":\"1\",\"updated_at\":\"today\",\"plugins\":[";
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? ",\n" : "\n") + entries[i];
    return out + "]}";
}

// The catalog command as a user runs it: the file named by
// KQ_REGISTRY_CATALOG, or the one below HOME.
class RegistryCatalog : public RegistryCli {
protected:
    fs::path file() const { return dir / "catalog.json"; }
    // Without `text` the catalog file stays as the previous call left it, so several commands can
    // run on one catalog.
    RunResult catalog(std::vector<std::string> args, const std::optional<std::string>& text = std::nullopt) {
        if (text) write_bytes(file(), *text);
        args.insert(args.begin(), "catalog");
        return run_program(kProgram, args, dir / "work", home(), scratch(), {{"KQ_REGISTRY_CATALOG", file().string()}});
    }
};

}  // namespace

TEST_F(RegistryCatalog, LoadOutcomes) {
    const std::string where = file().string();
    struct Case {
        std::string text;
        int status;
        std::string err;
    };
    // The columns tell where the parser noticed the error. The missing field shows at the entry's
    // closing brace, character 99, and null at its last letter, 127. The end of a number is known
    // at the character behind it, so -1 in columns 129 and 130 is reported at 131. Invalid UTF-8
    // fails earlier, as a read error.
    const Case cases[] = {
        {"{}", 0, ""},
        {"{\"plugins\":[]}", 0, ""},
        {"", 1, "kq-registry: parsing catalog " + where + ": syntax error while parsing value - unexpected end of "
                "input; expected '[', '{', or a literal at line 1 column 1\n"},
        {"{\"plugins\":[{\"name\":\"a\",\"version\":\"1\",\"description\":\"\",\"author\":\"\",\"wasm_url\":\"\","
         "\"published_at\":\"\"}]}",
         1, "kq-registry: parsing catalog " + where + ": missing field `skill_url` at line 1 column 99\n"},
        {catalog_of({entry("a", "1", "d", "z", ",\n\"name\":\"b\"")}), 1,
         "kq-registry: parsing catalog " + where + ": duplicate field `name` at line 3 column 6\n"},
        {catalog_of({entry("a", "1", "d", "z", ",\"downloads\":-1")}), 1,
         "kq-registry: parsing catalog " + where + ": invalid value: integer `-1`, expected u64 at line 2 column 131\n"},
        {catalog_of({entry("a", "1", "d", "z", ",\"tags\":null")}), 1,
         "kq-registry: parsing catalog " + where + ": invalid type: null, expected a sequence at line 2 column 127\n"},
        {"{\"schema_version\":2}", 1,
         "kq-registry: parsing catalog " + where + ": invalid type: integer `2`, expected a string at line 1 column 20\n"},
        {"{\"plugins\":[], \"x\": \"\xff\"}", 1, "kq-registry: reading catalog " + where + ": stream did not contain valid UTF-8\n"},
    };
    // Each text replaces the file. Where the load succeeds there are no plugins to show, so the
    // sentence for an empty table appears; where it fails, standard output stays empty.
    for (const auto& c : cases) {
        auto r = catalog({"list"}, c.text);
        EXPECT_EQ(r.status, c.status) << c.text;
        EXPECT_EQ(r.err, c.err) << c.text;
        EXPECT_EQ(r.out, c.status == 0 ? "No plugins found." : "") << c.text;
    }
    // Unknown keys at every level, and entries without tags or downloads, read normally.
    auto r = catalog({}, catalog_of({entry("a", "1", "d", "z", ",\"x\":{\"y\":[null]},\"marketplace\":{\"z\":1}")}));
    EXPECT_EQ(r.status, 0) << r.err;

    // A missing file counts as an empty catalog and gives status 0. The directory made under the
    // same name afterwards exists but cannot be read as a file, and that is an error.
    fs::remove(file());
    r = catalog({"versions", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No version history for 'x'.\n");
    fs::create_directories(file());
    expect_failure(catalog({}), "kq-registry: reading catalog " + where + ": Is a directory (os error 21)\n");

    // An empty variable names no file: an empty catalog.
    auto empty = run_program(kProgram, {"catalog"}, dir / "work", home(), scratch(), {{"KQ_REGISTRY_CATALOG", ""}});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "No plugins found.");
    // Unset: below HOME, or below the current directory without HOME.
    write_bytes(home() / ".kq/registry/catalog.json", catalog_of({entry("home", "1")}));
    // std::nullopt takes the variable away, in contrast to the empty text above, which leaves it
    // set.
    auto at_home = run_program(kProgram, {"catalog"}, dir / "work", home(), scratch(), {{"KQ_REGISTRY_CATALOG", std::nullopt}});
    EXPECT_NE(at_home.out.find("\nhome "), std::string::npos) << at_home.out << at_home.err;
    write_bytes(dir / "work/.kq/registry/catalog.json", catalog_of({entry("here", "1")}));
    // Both files exist by now; the plugin name "here" shows that the one below the working
    // directory was read.
    auto here = run_program(kProgram, {"catalog"}, dir / "work", std::nullopt, scratch(), {{"KQ_REGISTRY_CATALOG", std::nullopt}});
    EXPECT_NE(here.out.find("\nhere "), std::string::npos) << here.out << here.err;
}

TEST_F(RegistryCatalog, NewestPerNameAndSearchOrder) {
    // The versions of tool are out of order, and "1.9" is the greatest as text while 1.10 is the
    // newest by number. Both entries of twin have the same version, so their place in the file has
    // to decide.
    const std::string text = catalog_of({
        entry("tool", "1.9", "nine"), entry("tool", "1.10", "ten"), entry("tool", "1.2", "two"),
        entry("twin", "2.0", "first", "early"), entry("twin", "2.0", "second", "late"),
        entry("ethernet-tools", "1.0", "cables"), entry("net", "1.0", "nets"),
        entry("relay", "1.0", "sends packets", "bo", ",\"tags\":[\"Networking\",\"x\"]"),
        entry("old", "1.0", "mentions net"), entry("old", "2.0", "nothing here"),
    });
    auto all = catalog({}, text);
    ASSERT_EQ(all.status, 0) << all.err;
    // One row per plugin, sorted by name. tool appears at 1.10 and twin with the first of its
    // equal entries.
    EXPECT_EQ(all.out,
              "NAME            VERSION  DESCRIPTION    AUTHOR\n"
              "--------------  -------  -------------  ------\n"
              "ethernet-tools  1.0      cables         ann   \n"
              "net             1.0      nets           ann   \n"
              "old             2.0      nothing here   ann   \n"
              "relay           1.0      sends packets  bo    \n"
              "tool            1.10     ten            ann   \n"
              "twin            2.0      first          early \n");
    // The query against name, description or tag, exact names first; the
    // older "old" matched only in a version that is not shown.
    auto net = catalog({"search", "NET"});
    // "NET" equals the name net when case is ignored, so that row leads. ethernet-tools has "net"
    // inside its name and relay has it in the tag "Networking"; these two follow in order of name.
    EXPECT_EQ(net.out,
              "NAME            VERSION  DESCRIPTION    AUTHOR\n"
              "--------------  -------  -------------  ------\n"
              "net             1.0      nets           ann   \n"
              "ethernet-tools  1.0      cables         ann   \n"
              "relay           1.0      sends packets  bo    \n");
    EXPECT_EQ(catalog({"list", "nothing-matches"}).out, "No plugins found.");

    // Newest first by number: 1.10, 1.9, 1.2. The dates are equal because entry() takes the day
    // from the first digit.
    EXPECT_EQ(catalog({"versions", "tool"}).out, "v1.10  2024-01-01  ann\nv1.9  2024-01-01  ann\nv1.2  2024-01-01  ann\n");
    // Equal versions keep their order from the file.
    EXPECT_EQ(catalog({"versions", "twin"}).out, "v2.0  2024-01-02  early\nv2.0  2024-01-02  late\n");
    // The versions command wants the exact name, case included, in contrast to the search.
    EXPECT_EQ(catalog({"versions", "Tool"}).out, "No version history for 'Tool'.\n");
}

TEST_F(RegistryCatalog, DescriptionsAreCutAt60Bytes) {
    // Two lengths at the limit: 60 bytes stay whole, 61 are cut.
    const std::string sixty(60, 'a'), sixty_one = std::string(60, 'b') + "c";
    const std::string split = std::string(58, 'e') + "\xC3\xA9" + "tail";  // é at bytes 59 and 60
    auto r = catalog({}, catalog_of({entry("a", "1", sixty), entry("b", "1", sixty_one), entry("c", "1", split)}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string dashes(60, '-');
    // A cut text keeps at most 59 bytes and gets "…" behind them. b keeps 59 letters and fills the
    // column with 60 characters. In c a cut after byte 59 would split the é, so 58 letters stay;
    // with "…" that makes 59 characters, and append_cell adds a space. In bytes the two are 62 and
    // 61 long, which is why the column's width has to be capped.
    EXPECT_EQ(r.out, "NAME  VERSION  DESCRIPTION" + std::string(49, ' ') + "  AUTHOR\n"
                     "----  -------  " + dashes + "  ------\n"
                     "a     1        " + sixty + "  ann   \n"
                     "b     1        " + std::string(59, 'b') + "\xE2\x80\xA6  ann   \n"
                     "c     1        " + std::string(58, 'e') + "\xE2\x80\xA6 " + "  ann   \n");
    // Exactly 60 bytes, alone, makes the column 60 wide.
    auto only = catalog({}, catalog_of({entry("a", "1", sixty)}));
    EXPECT_EQ(only.out.substr(0, only.out.find('\n')), "NAME  VERSION  DESCRIPTION" + std::string(49, ' ') + "  AUTHOR");
}

TEST_F(RegistryCatalog, Subcommands) {
    // The file written here serves the calls below that pass no text. No subcommand, search
    // without a query and list without a query have to print the same table.
    auto alone = catalog({}, catalog_of({entry("a", "1")}));
    // "a" is padded to the 4 characters of NAME and followed by the two spaces between columns,
    // which makes five spaces before the version.
    EXPECT_NE(alone.out.find("\na     1 "), std::string::npos) << alone.out;
    EXPECT_EQ(catalog({"search"}).out, alone.out);
    EXPECT_EQ(catalog({"list"}).out, alone.out);
    expect_failure(catalog({"versions"}), "kq-registry: Usage: kq-registry catalog versions <plugin-name>\n");
    expect_failure(catalog({"show"}),
                   "kq-registry: kq-registry catalog: unknown subcommand 'show'\n\nAvailable: search, list, versions <name>\n");
    // The catalog loads first: a broken file is reported even for an unknown subcommand.
    auto broken = catalog({"show"}, "[");
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err.rfind("kq-registry: parsing catalog ", 0), 0u) << broken.err;
}
