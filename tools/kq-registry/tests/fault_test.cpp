// kq-registry publish and install on a failing disk: with any one open,
// write, fsync, close or rename failing, a command either fails, names the
// file, and leaves the registry or the project exactly as it was, or
// succeeds with exactly the new state. Afterwards the registry's versions
// still install: a module never goes without the digest the index holds for
// it, and a project never holds one version's module with another's manifest.
#include <gtest/gtest.h>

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
