// kq-plugin-manager add on a failing disk: with any one open, write, fsync,
// close or rename failing, the command either fails and leaves the cache
// exactly as it was, or succeeds and the cache holds exactly the added
// version - never a new module with the old history, an extra history entry
// without its module, or a temporary left behind.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "kernel/version_store/version_store.hpp"
#include "tests/common/fault_inject.hpp"
#include "tools/kq-output/tests/run_program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Tree = std::map<std::string, std::string>;

const std::string kManager = KQ_BIN_DIR "/kq-plugin-manager";
const std::string kPrefix = ".kq-cache/plugins/demo/";

const std::string kOldHistory =
    "[[entry]]\nversion = \"0.9.0\"\nstatus = \"good\"\ninstalled_at = \"2024-01-01T00:00:00Z\"\n"
    "tests_passed = true\nnotes = \"fine\"\n\n"
    "[[entry]]\nversion = \"1.0.0\"\nstatus = \"broken\"\ninstalled_at = \"2024-02-01T00:00:00Z\"\n"
    "tests_passed = false\nnotes = \"\"\n";

// The entries of kOldHistory.
const std::vector<kq::VersionEntry> old_entries = {
    {"0.9.0", kq::VersionStatus::Good, "2024-01-01T00:00:00Z", true, "fine", std::nullopt},
    {"1.0.0", kq::VersionStatus::Broken, "2024-02-01T00:00:00Z", false, "", std::nullopt},
};

class AddOnFailingDisk : public ::testing::Test {
protected:
    kq_test::TempDir tmp;
    fs::path ws() const { return tmp / "ws"; }

    // A cache with 0.9.0 active and an older 1.0.0, and a new 1.0.0 to add.
    void cache_with_two_versions() {
        fs::remove_all(ws());
        kq_test::write_text(ws() / (kPrefix + "versions/0.9.0.wasm"), "\0asm 0.9"s);
        kq_test::write_text(ws() / (kPrefix + "versions/1.0.0.wasm"), "\0asm old"s);
        kq_test::write_text(ws() / (kPrefix + "history.toml"), kOldHistory);
        kq_test::write_text(ws() / (kPrefix + "active"), "0.9.0");
        kq_test::write_text(tmp / "new.wasm", "\0asm new"s);
    }

    kq_test::RunResult add(const kq_test::Fault& fault) {
        kq_test::RunSpec spec;
        spec.program = kManager;
        spec.args = {"add", "--workspace", ws().string(), "demo", "1.0.0", (tmp / "new.wasm").string()};
        spec.env = kq_test::fault_env(fault);
        return kq_test::run(spec);
    }

    // The history of `after` (which must parse) is the old one with one
    // unknown entry for 1.0.0 added; everything else is `before` with the
    // module of 1.0.0 replaced and, when none was active, 1.0.0 made active.
    void expect_added(const Tree& before, Tree after, const std::vector<kq::VersionEntry>& old_entries,
                      const std::string& why) {
        auto history = kq::parse_history(after[kPrefix + "history.toml"].substr(5));
        ASSERT_TRUE(history.ok()) << why;
        ASSERT_EQ(history->entry.size(), old_entries.size() + 1) << why;
        for (size_t i = 0; i < old_entries.size(); ++i) EXPECT_EQ(history->entry[i], old_entries[i]) << why;
        const auto& added = history->entry.back();
        EXPECT_EQ(added.version, "1.0.0") << why;
        EXPECT_EQ(added.status, kq::VersionStatus::Unknown) << why;
        EXPECT_TRUE(std::regex_match(added.installed_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << why;
        Tree expected = before;
        expected[".kq-cache"] = expected[".kq-cache/plugins"] = expected[kPrefix.substr(0, kPrefix.size() - 1)] =
            expected[kPrefix + "versions"] = "dir";
        expected[kPrefix + "versions/1.0.0.wasm"] = "file:\0asm new"s;
        if (!before.count(kPrefix + "active")) expected[kPrefix + "active"] = "file:1.0.0";
        expected.erase(kPrefix + "history.toml");
        after.erase(kPrefix + "history.toml");
        EXPECT_EQ(after, expected) << why;
    }
};

TEST_F(AddOnFailingDisk, VersionAlreadyCachedIsAddedWholeOrNotAtAll) {
    const fs::path count = tmp / "count";
    auto reset = [&] { cache_with_two_versions(); };
    reset();
    const Tree before = kq_test::snapshot_tree(ws());
    long failed = 0, succeeded = 0;
    const long runs = kq_test::each_single_fault(
        tmp.path().string(), count, reset, [&](const kq_test::Fault& f) { return add(f); },
        [&](const kq_test::Fault& fault, const kq_test::RunResult& r) {
            const std::string why = kq_test::describe(fault) + ": " + r.err;
            const Tree after = kq_test::snapshot_tree(ws());
            if (r.status == 0) {
                ++succeeded;
                EXPECT_EQ(r.out, "Stored demo 1.0.0 \xE2\x86\x92 " + (ws() / kPrefix).string() +
                                     "versions/1.0.0.wasm\n") << why;
                expect_added(before, after, old_entries, why);
            } else {
                ++failed;
                EXPECT_EQ(r.status, 1) << why;
                EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << why;
                EXPECT_EQ(after, before) << why;
            }
        });
    EXPECT_GT(failed, 20) << runs;  // the failures reach every step, not only the read of new.wasm
    EXPECT_EQ(failed + succeeded, runs);
}

TEST_F(AddOnFailingDisk, FirstVersionOfAPluginLeavesNothingWhenItFails) {
    const fs::path count = tmp / "count";
    auto reset = [&] {
        fs::remove_all(ws());
        fs::create_directories(ws());
        kq_test::write_text(tmp / "new.wasm", "\0asm new"s);
    };
    reset();
    const Tree before = kq_test::snapshot_tree(ws());
    kq_test::each_single_fault(
        tmp.path().string(), count, reset, [&](const kq_test::Fault& f) { return add(f); },
        [&](const kq_test::Fault& fault, const kq_test::RunResult& r) {
            const std::string why = kq_test::describe(fault) + ": " + r.err;
            const Tree after = kq_test::snapshot_tree(ws());
            if (r.status == 0) {
                EXPECT_EQ(r.out, "Stored demo 1.0.0 \xE2\x86\x92 " + (ws() / kPrefix).string() +
                                     "versions/1.0.0.wasm\nActivated demo 1.0.0 (first version for this plugin)\n")
                    << why;
                expect_added(before, after, {}, why);
            } else {
                EXPECT_EQ(after, before) << why;  // not even an empty .kq-cache
            }
        });
}

// add killed after any one file-system call: the next command (versions)
// finds the cache as it was or with exactly the added version - never a new
// module beside the old history - and leaves no temporary, backup or journal.
TEST_F(AddOnFailingDisk, AddKilledAnywhereIsFinishedOrUndoneByTheNextCommand) {
    auto reset = [&] { cache_with_two_versions(); };
    reset();
    const Tree before = kq_test::snapshot_tree(ws());
    long old_seen = 0, added_seen = 0;
    kq_test::each_single_kill(
        ws().string() + "/", tmp / "count", reset, [&](const kq_test::Fault& f) { return add(f); },
        [&](const kq_test::Fault& fault, const kq_test::RunResult&) {
            const std::string why = kq_test::describe(fault);
            kq_test::RunSpec spec;
            spec.program = kManager;
            spec.args = {"versions", "demo", "--workspace", ws().string()};
            auto r = kq_test::run(spec);
            EXPECT_EQ(r.status, 0) << why << ": " << r.err;
            const Tree after = kq_test::snapshot_tree(ws());
            if (after == before) {
                ++old_seen;
                return;
            }
            ++added_seen;
            expect_added(before, after, old_entries, why);
        });
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(added_seen, 0);
}

// An active file that exists but cannot be read is not taken for "none":
// add fails and the marker stays.
TEST_F(AddOnFailingDisk, UnreadableActiveFileIsNotReplaced) {
    kq_test::write_text(ws() / (kPrefix + "versions/0.9.0.wasm"), "\0asm 0.9"s);
    fs::create_directories(ws() / (kPrefix + "active"));
    kq_test::write_text(tmp / "new.wasm", "\0asm new"s);
    const Tree before = kq_test::snapshot_tree(ws());
    auto r = add({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot read " + (ws() / kPrefix).string() +
                         "active: Is a directory (os error 21); nothing was changed\n");
    EXPECT_EQ(kq_test::snapshot_tree(ws()), before);
}

}  // namespace
