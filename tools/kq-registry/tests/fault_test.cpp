// kq-registry publish and install on a failing disk: with any one open,
// write, fsync, close or rename failing, a command either fails, names the
// file, and leaves the registry or the project exactly as it was, or
// succeeds with exactly the new state. Afterwards the registry's versions
// still install: a module never goes without the digest the index holds for
// it, and a project never holds one version's module with another's manifest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "registry.hpp"
#include "sign.hpp"
#include "support/process.hpp"
#include "tests/common/fault_inject.hpp"
#include "test_util.hpp"

using namespace kq_registry_test;
using namespace std::string_literals;

namespace {

using Tree = std::map<std::string, std::string>;
namespace reg = kq::registry::registry;

const std::string kProgram = (fs::path(KQ_BIN_DIR) / "kq-registry").string();

struct Ran {
    int status = -1;
    std::string out, err;
};

class RegistryOnFailingDisk : public ::testing::Test {
protected:
    TempDir dir;
    fs::path home() const { return dir / "home"; }
    fs::path registry() const { return home() / ".kq/registry"; }
    fs::path project() const { return dir / "project"; }
    fs::path count_file() const { return dir / "count"; }

    Ran run(const std::vector<std::string>& args, const kq_test::Fault& fault = {}) {
        support::SpawnOptions options;
        options.cwd = dir.path();
        options.env = kq_test::fault_env(fault);
        options.env["HOME"] = home().string();
        std::vector<std::string> argv = {kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = support::run_capture(argv, options);
        EXPECT_TRUE(r.ok());
        if (!r.ok()) return {};
        return {r->status.code, r->out, r->err};
    }
    void run_ok(const std::vector<std::string>& args) {
        auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A plugin directory "src-<tag>" holding demo's manifest and module.
    fs::path source(const std::string& tag, const std::string& version, const std::string& module) {
        const fs::path p = dir / ("src-" + tag);
        write_bytes(p / "plugin.toml", "[plugin]\nname = \"demo\"\nversion = \"" + version +
                                           "\"\ndescription = \"" + tag + "\"\n");
        write_bytes(p / "demo.wasm", module);
        return p;
    }
    // `install demo` (a version, or the latest) into a fresh project: the module installed.
    std::string installed_module(const std::optional<std::string>& version = std::nullopt) {
        const fs::path check = dir / "check";
        fs::remove_all(check);
        std::vector<std::string> args = {"install", "demo", "--project-dir", check.string()};
        if (version) args.insert(args.end(), {"--version", *version});
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_bytes(check / "plugins/demo/demo.wasm");
    }
};

void restore(const fs::path& golden, const fs::path& target) {
    fs::remove_all(target);
    if (fs::exists(golden)) fs::copy(golden, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace

// Publishing demo 1.0.0 again over a registry that holds it (and another
// plugin), and publishing into a registry that does not exist yet.
TEST_F(RegistryOnFailingDisk, PublishIsWholeOrNothing) {
    const std::string old_module = "\0asm old"s, new_module = "\0asm new"s;
    const fs::path old_src = source("old", "1.0.0", old_module);
    const fs::path new_src = source("new", "1.0.0", new_module);
    const fs::path other_src = dir / "src-other";
    write_bytes(other_src / "plugin.toml", "[plugin]\nname = \"other\"\nversion = \"2.0\"\n");
    write_bytes(other_src / "other.wasm", "\0asm other"s);

    for (bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "first publish" : "publish again");
        fs::remove_all(home());
        fs::create_directories(home());
        if (!fresh) {
            run_ok({"publish", "--plugin-dir", other_src.string()});
            run_ok({"publish", "--plugin-dir", old_src.string()});
        }
        const fs::path golden = dir / "golden-home";
        restore(home(), golden);
        const Tree before = kq_test::snapshot_tree(home());
        std::vector<reg::IndexEntry> others;  // the entries a publish of demo 1.0.0 keeps
        if (!fresh) {
            auto index = reg::parse_index(read_bytes(registry() / "index.toml"));
            ASSERT_TRUE(index.ok());
            for (const auto& e : index->plugins)
                if (e.name != "demo") others.push_back(e);
        }

        long failed = 0;
        kq_test::each_single_fault(
            dir.path().string(), count_file(), [&] { restore(golden, home()); },
            [&](const kq_test::Fault& f) { return run({"publish", "--plugin-dir", new_src.string()}, f); },
            [&](const kq_test::Fault& fault, const Ran& r) {
                const std::string why = kq_test::describe(fault) + ": " + r.err;
                Tree after = kq_test::snapshot_tree(home());
                if (r.status != 0) {
                    ++failed;
                    EXPECT_EQ(r.out, "") << why;
                    EXPECT_EQ(r.err.rfind("kq-registry: ", 0), 0u) << why;
                    EXPECT_NE(r.err.find(dir.path().string()), std::string::npos) << "names the file: " << why;
                    EXPECT_EQ(after, before) << why;  // so the old version still installs (checked below)
                    return;
                }
                EXPECT_EQ(r.out, "Published demo v1.0.0 to local registry\n") << why;
                // The index: the other entries as they were, demo 1.0.0 last with the new digest.
                auto index = reg::parse_index(after[".kq/registry/index.toml"].substr(5));
                ASSERT_TRUE(index.ok()) << why;
                ASSERT_EQ(index->plugins.size(), others.size() + 1) << why;
                for (size_t i = 0; i < others.size(); ++i) EXPECT_EQ(index->plugins[i], others[i]) << why;
                EXPECT_EQ(index->plugins.back().sha256, kq::registry::sign::compute_wasm_hash(new_module)) << why;
                EXPECT_EQ(installed_module("1.0.0"), new_module) << why;
                // The files: the two copies replaced, nothing else changed or left behind.
                Tree expected = before;
                for (const char* d : {".kq", ".kq/registry", ".kq/registry/plugins", ".kq/registry/plugins/demo",
                                      ".kq/registry/plugins/demo/1.0.0"})
                    expected[d] = "dir";
                expected[".kq/registry/plugins/demo/1.0.0/demo.wasm"] = "file:" + new_module;
                expected[".kq/registry/plugins/demo/1.0.0/plugin.toml"] = "file:" + read_bytes(new_src / "plugin.toml");
                expected.erase(".kq/registry/index.toml");
                after.erase(".kq/registry/index.toml");
                EXPECT_EQ(after, expected) << why;
            });
        EXPECT_GT(failed, 20);
        if (!fresh) {
            restore(golden, home());
            EXPECT_EQ(installed_module("1.0.0"), old_module);
        }
    }
}

// Installing the latest demo (1.2.0) over 1.1.0, and into a project that has
// no plugins yet.
TEST_F(RegistryOnFailingDisk, InstallIsWholeOrNothing) {
    const std::string module_11 = "\0asm 1.1.0"s, module_12 = "\0asm 1.2.0"s;
    const fs::path src_11 = source("v11", "1.1.0", module_11);
    const fs::path src_12 = source("v12", "1.2.0", module_12);
    fs::create_directories(home());
    run_ok({"publish", "--plugin-dir", src_11.string()});
    run_ok({"publish", "--plugin-dir", src_12.string()});
    const Tree registry_before = kq_test::snapshot_tree(home());

    for (bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "first install" : "install over 1.1.0");
        fs::remove_all(project());
        fs::create_directories(project());
        if (!fresh) {
            run_ok({"install", "demo", "--version", "1.1.0", "--project-dir", project().string()});
            write_bytes(project() / "plugins/demo/.settings.json", "{\"volume\":3}");
        }
        const fs::path golden = dir / "golden-project";
        restore(project(), golden);
        const Tree before = kq_test::snapshot_tree(project());

        long failed = 0;
        kq_test::each_single_fault(
            dir.path().string(), count_file(), [&] { restore(golden, project()); },
            [&](const kq_test::Fault& f) { return run({"install", "demo", "--project-dir", project().string()}, f); },
            [&](const kq_test::Fault& fault, const Ran& r) {
                const std::string why = kq_test::describe(fault) + ": " + r.err;
                const Tree after = kq_test::snapshot_tree(project());
                EXPECT_EQ(kq_test::snapshot_tree(home()), registry_before) << why;
                if (r.status != 0) {
                    ++failed;
                    EXPECT_EQ(r.err.rfind("kq-registry: ", 0), 0u) << why;
                    EXPECT_NE(r.err.find(dir.path().string()), std::string::npos) << "names the file: " << why;
                    EXPECT_EQ(after, before) << why;
                    return;
                }
                EXPECT_EQ(r.out, "Installed demo v1.2.0 into plugins/demo/\n") << why;
                Tree expected = before;
                expected["plugins"] = expected["plugins/demo"] = "dir";
                expected["plugins/demo/demo.wasm"] = "file:" + module_12;
                expected["plugins/demo/plugin.toml"] = "file:" + read_bytes(src_12 / "plugin.toml");
                EXPECT_EQ(after, expected) << why;
            });
        EXPECT_GT(failed, 10);
    }
}

namespace {

// The names a change of several files uses on the way, never left once the
// next command is done: temporaries, backups and the journal.
bool leftover(const std::string& rel) {
    const std::string name = fs::path(rel).filename().string();
    return name == ".kq-journal" || name.find(".tmp") != std::string::npos || name.find(".old") != std::string::npos;
}

std::string leftovers(const Tree& tree) {
    std::string out;
    for (const auto& [rel, what] : tree)
        if (leftover(rel)) out += " " + rel;
    return out;
}

}  // namespace

// A publish of demo 1.0.0 over the one in the registry, killed after any one
// file-system call: the next command (install) sees the whole old version or
// the whole new one - module, manifest copy and digest together - and no
// temporary, backup or journal is left in the registry after it.
TEST_F(RegistryOnFailingDisk, PublishKilledAnywhereIsFinishedOrUndoneByTheNextCommand) {
    const std::string old_module = "\0asm old"s, new_module = "\0asm new"s;
    const fs::path old_src = source("old", "1.0.0", old_module);
    const fs::path new_src = source("new", "1.0.0", new_module);
    fs::create_directories(home());
    run_ok({"publish", "--plugin-dir", old_src.string()});
    const fs::path golden = dir / "golden-home";
    restore(home(), golden);
    const std::string old_manifest = read_bytes(old_src / "plugin.toml"), new_manifest = read_bytes(new_src / "plugin.toml");

    long old_seen = 0, new_seen = 0;
    kq_test::each_single_kill(
        registry().string() + "/", count_file(), [&] { restore(golden, home()); },
        [&](const kq_test::Fault& f) { return run({"publish", "--plugin-dir", new_src.string()}, f); },
        [&](const kq_test::Fault& fault, const Ran&) {
            const std::string why = kq_test::describe(fault);
            const fs::path check = dir / "check";
            fs::remove_all(check);
            auto r = run({"install", "demo", "--version", "1.0.0", "--project-dir", check.string()});
            ASSERT_EQ(r.status, 0) << why << ": " << r.err;
            const std::string module = read_bytes(check / "plugins/demo/demo.wasm");
            const std::string manifest = read_bytes(check / "plugins/demo/plugin.toml");
            if (module == old_module && manifest == old_manifest) ++old_seen;
            else if (module == new_module && manifest == new_manifest) ++new_seen;
            else ADD_FAILURE() << why << ": a module and a manifest of two versions";
            const Tree after = kq_test::snapshot_tree(home());
            EXPECT_EQ(leftovers(after), "") << why;
            EXPECT_EQ(after.at(".kq/registry/plugins/demo/1.0.0/demo.wasm"), "file:" + module) << why;
        });
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
}

// An install of 1.2.0 over 1.1.0 killed after any one file-system call: the
// next install finds the plugin directory whole (it finishes or undoes the
// change first) and leaves no temporary, backup or journal behind.
TEST_F(RegistryOnFailingDisk, InstallKilledAnywhereIsFinishedOrUndoneByTheNextInstall) {
    const fs::path src_11 = source("v11", "1.1.0", "\0asm 1.1.0"s);
    const fs::path src_12 = source("v12", "1.2.0", "\0asm 1.2.0"s);
    fs::create_directories(home());
    run_ok({"publish", "--plugin-dir", src_11.string()});
    run_ok({"publish", "--plugin-dir", src_12.string()});
    fs::create_directories(project());
    run_ok({"install", "demo", "--version", "1.1.0", "--project-dir", project().string()});
    write_bytes(project() / "plugins/demo/.settings.json", "{\"volume\":3}");
    const fs::path golden = dir / "golden-project";
    restore(project(), golden);
    const Tree with_11 = kq_test::snapshot_tree(project());

    kq_test::each_single_kill(
        project().string() + "/", count_file(), [&] { restore(golden, project()); },
        [&](const kq_test::Fault& f) { return run({"install", "demo", "--project-dir", project().string()}, f); },
        [&](const kq_test::Fault& fault, const Ran&) {
            const std::string why = kq_test::describe(fault);
            auto r = run({"install", "demo", "--version", "1.1.0", "--project-dir", project().string()});
            EXPECT_EQ(r.status, 0) << why << ": " << r.err;
            EXPECT_EQ(kq_test::snapshot_tree(project()), with_11) << why;
        });
}

// keygen over an existing pair, killed after any one file-system call: the
// key files that sign and verify then use form one pair, the old or the new;
// the next keygen leaves exactly its two files (private 0600) and nothing else.
TEST_F(RegistryOnFailingDisk, KeygenKilledAnywhereLeavesOnePair) {
    const fs::path keys = dir / "keys";
    const fs::path module = dir / "m.wasm";
    write_bytes(module, "\0asm signed"s);
    run_ok({"keygen", keys.string()});
    const fs::path golden = dir / "golden-keys";
    restore(keys, golden);
    const std::string old_public = read_bytes(keys / "public.key");

    // Signs with private.key and verifies with public.key: true when they are one pair.
    auto one_pair = [&](const std::string& why) {
        auto signed_ = run({"sign", module.string(), "--key", (keys / "private.key").string()});
        EXPECT_EQ(signed_.status, 0) << why << ": " << signed_.err;
        const auto at = signed_.out.find("Signature: ");
        if (at == std::string::npos) return false;
        const std::string signature = signed_.out.substr(at + 11, 128);
        auto verified = run({"verify", module.string(), "--signature", signature, "--pubkey", (keys / "public.key").string()});
        return verified.status == 0 && verified.out == "✓ Signature valid\n";
    };
    long old_pairs = 0, new_pairs = 0;
    kq_test::each_single_kill(
        keys.string() + "/", count_file(), [&] { restore(golden, keys); },
        [&](const kq_test::Fault& f) { return run({"keygen", keys.string()}, f); },
        [&](const kq_test::Fault& fault, const Ran&) {
            const std::string why = kq_test::describe(fault);
            EXPECT_TRUE(one_pair(why)) << why << ": the key files are not one pair";
            (read_bytes(keys / "public.key") == old_public ? old_pairs : new_pairs)++;
            run_ok({"keygen", keys.string()});
            const Tree files = kq_test::snapshot_tree(keys);
            EXPECT_EQ(files.size(), 2u) << why << ":" << leftovers(files);
            EXPECT_TRUE(files.count("private.key") && files.count("public.key")) << why;
            struct stat st{};
            ASSERT_EQ(::stat((keys / "private.key").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << why;
        });
    EXPECT_GT(old_pairs, 0);
    EXPECT_GT(new_pairs, 0);
}
