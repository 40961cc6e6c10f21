/*
 * Tests the store that keeps plugin versions on disk below a workspace: one module file per
 * version, a TOML history per plugin and a file naming the active version. The tests act through
 * VersionStore and then mostly look at the files themselves. Plain readers treat missing or
 * malformed files as empty, while changes to a history refuse to replace one they cannot parse.
 * Failed changes must leave earlier contents as they were, and several processes may change the
 * same plugin at once.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "kernel/version_store/version_store.hpp"
#include "support/fs.hpp"

namespace fs = std::filesystem;
using namespace kq;

namespace {

class VersionStoreTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep workspaces of parallel runs apart. Removing the
        // path first clears what an aborted run with the same id may have left.
        ws = fs::path(testing::TempDir()) /
             ("kq_vs_" + std::to_string(::getpid()) + "_" +
              std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(ws);
        fs::create_directories(ws);
    }
    void TearDown() override { fs::remove_all(ws); }

    // Returns a marker text on failure, so that a comparison fails with a readable message and the
    // test need not check each read.
    std::string read(const fs::path& p) {
        auto r = support::read_file(p);
        return r ? *r : "<unreadable>";
    }
    // Creates the parent directories as well, so a test can plant a file before the store has made
    // any.
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(support::write_file(p, text).ok());
    }
    // The timestamp is fixed, which lets tests compare whole files. Fields not set here keep their
    // defaults: tests_passed false, empty notes and no rolled_back_at.
    VersionEntry entry(std::string version, VersionStatus status) {
        VersionEntry e;
        e.version = std::move(version);
        e.status = status;
        e.installed_at = "2024-05-01T10:00:00Z";
        return e;
    }
    // Turns a history into strings such as "1=broken", so one comparison covers number, order and
    // status of the entries.
    std::vector<std::string> versions(const HistoryFile& h) {
        std::vector<std::string> out;
        for (const auto& e : h.entry) out.push_back(e.version + "=" + std::string(to_string(e.status)));
        return out;
    }

    fs::path ws;
};

TEST_F(VersionStoreTest, EmptyWorkspace) {
    VersionStore store(ws);
    EXPECT_EQ(store.root(), ws / ".kq-cache");
    EXPECT_TRUE(store.list_all_plugins().empty());
    auto listed = store.list_versions("demo");
    EXPECT_EQ(listed.plugin, "demo");
    EXPECT_TRUE(listed.entries.empty());
    EXPECT_FALSE(listed.active_version);
    EXPECT_FALSE(store.find_last_good("demo"));
    EXPECT_FALSE(store.get_active_version("demo"));
    EXPECT_FALSE(store.wasm_path("demo", "1.0"));
    auto st = store.set_active_version("demo", "1.0");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().chain(), std::vector<std::string>{"version 1.0 not found in cache for demo"});
    // Neither the lookups nor the refused activation may create the cache directory.
    EXPECT_FALSE(fs::exists(ws / ".kq-cache"));
}

TEST_F(VersionStoreTest, AddActivateAndTheFilesOnDisk) {
    VersionStore store(ws);
    // The explicit length keeps the leading zero byte, at which a plain literal would end.
    auto path = store.store_version("demo", "1.0.0", std::string("\0asm\x01", 5));
    ASSERT_TRUE(path.ok()) << path.error().joined();
    EXPECT_EQ(*path, ws / ".kq-cache/plugins/demo/versions/1.0.0.wasm");
    EXPECT_EQ(read(*path), std::string("\0asm\x01", 5));
    EXPECT_EQ(store.wasm_path("demo", "1.0.0"), std::optional<fs::path>(*path));
    EXPECT_FALSE(fs::exists(store.history_path("demo")));  // storing records nothing

    VersionEntry first = entry("1.0.0", VersionStatus::Good);
    first.tests_passed = true;
    // Holds a quote, a backslash, a newline, a tab and control byte 1, so each kind of escape
    // shows up in the expected text below.
    first.notes = "say \"hi\"\\\n\t\x01";
    first.rolled_back_at = "2024-06-01T00:00:00Z";
    auto recorded = store.record_history("demo", first);
    ASSERT_TRUE(recorded.ok()) << recorded.error().joined();
    ASSERT_TRUE(store.record_history("demo", entry("1.1.0", VersionStatus::Unknown)).ok());
    // rolled_back_at appears only when it is set, while tests_passed and notes are written even
    // with default values. A blank line separates entries and none follows the last.
    EXPECT_EQ(read(store.history_path("demo")),
              "[[entry]]\n"
              "version = \"1.0.0\"\n"
              "status = \"good\"\n"
              "installed_at = \"2024-05-01T10:00:00Z\"\n"
              "tests_passed = true\n"
              "notes = \"say \\\"hi\\\"\\\\\\n\\t\\u0001\"\n"
              "rolled_back_at = \"2024-06-01T00:00:00Z\"\n"
              "\n"
              "[[entry]]\n"
              "version = \"1.1.0\"\n"
              "status = \"unknown\"\n"
              "installed_at = \"2024-05-01T10:00:00Z\"\n"
              "tests_passed = false\n"
              "notes = \"\"\n");
    EXPECT_EQ(store.load_history("demo").entry,
              (std::vector<VersionEntry>{first, entry("1.1.0", VersionStatus::Unknown)}));

    ASSERT_TRUE(store.set_active_version("demo", "1.0.0").ok());
    EXPECT_EQ(read(store.root() / "plugins/demo/active"), "1.0.0");
    EXPECT_EQ(store.get_active_version("demo"), std::optional<std::string>("1.0.0"));
    // A listed version whose module file is absent cannot be activated.
    auto st = store.set_active_version("demo", "1.1.0");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "version 1.1.0 not found in cache for demo");
    // The refusal comes without touching the file, so the earlier choice stays active.
    EXPECT_EQ(read(store.root() / "plugins/demo/active"), "1.0.0");

    auto listed = store.list_versions("demo");
    EXPECT_EQ(listed.entries.size(), 2u);
    EXPECT_EQ(listed.active_version, std::optional<std::string>("1.0.0"));
    EXPECT_FALSE(fs::exists(store.root() / "plugins/demo/active.tmp"));
}

TEST_F(VersionStoreTest, HistoryReading) {
    VersionStore store(ws);
    const fs::path h = store.history_path("p");
    // The smallest entry that loads: notes and rolled_back_at may be missing, the other four keys
    // may not.
    const std::string good_entry = "[[entry]]\nversion = \"1\"\nstatus = \"good\"\ninstalled_at = \"t\"\ntests_passed = false\n";
    struct Case {
        const char* name;
        std::string text;
        size_t entries;
    };
    // Loading is all or nothing: in "second entry bad" the valid first entry is lost too and the
    // count is 0, not 1. Types are strict, so a TOML date-time does not pass for a string, and
    // status names are case-sensitive. The 50000 dots form a malformed table header, which must
    // give an empty history and not exhaust the stack.
    const Case cases[] = {
        {"no entry key", "other = 1\n", 0},
        {"empty entry array", "entry = []\n", 0},
        {"well formed", good_entry, 1},
        {"inline tables", "entry = [{ version = \"1\", status = \"broken\", installed_at = \"\", tests_passed = true }]\n", 1},
        {"capitalised status", "[[entry]]\nversion = \"1\"\nstatus = \"Good\"\ninstalled_at = \"t\"\ntests_passed = false\n", 0},
        {"missing tests_passed", "[[entry]]\nversion = \"1\"\nstatus = \"good\"\ninstalled_at = \"t\"\n", 0},
        {"number as version", "[[entry]]\nversion = 1\nstatus = \"good\"\ninstalled_at = \"t\"\ntests_passed = false\n", 0},
        {"date-time as installed_at", "[[entry]]\nversion = \"1\"\nstatus = \"good\"\ninstalled_at = 2024-01-01T00:00:00Z\ntests_passed = false\n", 0},
        {"single table", "[entry]\nversion = \"1\"\nstatus = \"good\"\ninstalled_at = \"t\"\ntests_passed = false\n", 0},
        {"second entry bad", good_entry + "[[entry]]\nversion = \"2\"\n", 0},
        {"not TOML", "[[entry\n", 0},
        {"not UTF-8", "[[entry]]\nversion = \"\xff\"\n", 0},
        {"deep nesting", "[a" + std::string(50000, '.') + "]\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(h, c.text);
        EXPECT_EQ(store.load_history("p").entry.size(), c.entries);
    }
}

TEST_F(VersionStoreTest, RewriteDropsUnknownKeysAndComments) {
    VersionStore store(ws);
    write(store.history_path("p"),
          "# hand-edited\ntop = 1\n[[entry]]\nversion = \"1\"\nstatus = \"good\"\ninstalled_at = \"t\"\n"
          "tests_passed = false\nextra = \"x\"\n");
    // Unknown keys do not stop the file from loading, and the missing notes key reads as an empty
    // string.
    auto h = store.load_history("p");
    ASSERT_EQ(h.entry.size(), 1u);
    EXPECT_EQ(h.entry[0].notes, "");
    EXPECT_FALSE(h.entry[0].rolled_back_at);
    // The file is written from the parsed entries alone. That is why the comment, top and extra
    // vanish, and why a notes line appears that was not there before.
    ASSERT_TRUE(store.save_history("p", h.entry).ok());
    EXPECT_EQ(read(store.history_path("p")),
              "[[entry]]\nversion = \"1\"\nstatus = \"good\"\ninstalled_at = \"t\"\ntests_passed = false\nnotes = \"\"\n");
    ASSERT_TRUE(store.save_history("p", {}).ok());
    EXPECT_TRUE(store.load_history("p").entry.empty());
}

TEST_F(VersionStoreTest, ActiveFileIsTrimmed) {
    VersionStore store(ws);
    // U+3000 is a space outside ASCII, so trimming has to know Unicode white space and not just
    // blanks, tabs and newlines.
    write(store.root() / "plugins/p/active", " \t1.2.0\u3000\n");
    EXPECT_EQ(store.get_active_version("p"), std::optional<std::string>("1.2.0"));
    // A file with nothing but white space counts as naming no version, not as a version with an
    // empty name.
    write(store.root() / "plugins/p/active", "  \n");
    EXPECT_FALSE(store.get_active_version("p"));
}

TEST_F(VersionStoreTest, RepeatsMarkingAndLastGood) {
    VersionStore store(ws);
    ASSERT_TRUE(store.store_version("p", "1", "old").ok());
    ASSERT_TRUE(store.store_version("p", "1", "new").ok());
    // Storing a version again replaces its module; there is no error for a repeat.
    EXPECT_EQ(read(*store.wasm_path("p", "1")), "new");

    ASSERT_TRUE(store.record_history("p", entry("1", VersionStatus::Unknown)).ok());
    ASSERT_TRUE(store.record_history("p", entry("1", VersionStatus::Good)).ok());
    ASSERT_TRUE(store.mark_version_status("p", "1", VersionStatus::Broken, "crashes").ok());
    auto h = store.load_history("p");
    // record_history appends even when the version is already listed, and marking changes the
    // first of the two entries only. The second stays good, so find_last_good still answers "1".
    EXPECT_EQ(versions(h), (std::vector<std::string>{"1=broken", "1=good"}));
    EXPECT_EQ(h.entry[0].notes, "crashes");
    EXPECT_EQ(h.entry[0].installed_at, "2024-05-01T10:00:00Z");  // kept by marking
    EXPECT_EQ(store.find_last_good("p"), std::optional<std::string>("1"));

    ASSERT_TRUE(store.mark_version_status("p", "1", VersionStatus::Good, "").ok());
    // An empty note overwrites "crashes"; it does not mean that the old note is kept.
    EXPECT_EQ(store.load_history("p").entry[0].notes, "");

    // Marking an unknown version appends an entry, module file or not.
    ASSERT_TRUE(store.mark_version_status("q", "9", VersionStatus::Broken, "n").ok());
    auto q = store.load_history("q");
    ASSERT_EQ(q.entry.size(), 1u);
    // The appended entry has an empty installed_at and tests_passed false, because marking
    // supplies only the version, the status and the note.
    VersionEntry expected{"9", VersionStatus::Broken, "", false, "n", std::nullopt};
    EXPECT_EQ(q.entry[0], expected);
    // The plugin q has no stored module; the directory made for its history is enough to be
    // listed.
    EXPECT_EQ(store.list_all_plugins(), (std::vector<std::string>{"p", "q"}));

    // Newest good means latest in file order.
    ASSERT_TRUE(store.save_history("r", {entry("a", VersionStatus::Good), entry("b", VersionStatus::Broken),
                                         entry("c", VersionStatus::Good), entry("d", VersionStatus::Unknown)})
                    .ok());
    // Seen from the end, d is unknown and is passed over, and c is the first good one. The earlier
    // good entry a does not matter.
    EXPECT_EQ(store.find_last_good("r"), std::optional<std::string>("c"));
}

TEST_F(VersionStoreTest, ListAllPluginsSortsDirectoriesOnly) {
    VersionStore store(ws);
    // Created out of order on purpose, since a directory listing has no fixed order and the result
    // must be sorted. The plain file c is left out, while a link to a directory counts as a
    // directory.
    for (const char* d : {"b", "a", "ab"}) fs::create_directories(store.root() / "plugins" / d);
    write(store.root() / "plugins/c", "");
    fs::create_directories(ws / "elsewhere");
    fs::create_directory_symlink(ws / "elsewhere", store.root() / "plugins/link");
    EXPECT_EQ(store.list_all_plugins(), (std::vector<std::string>{"a", "ab", "b", "link"}));
}

TEST_F(VersionStoreTest, WriteFailuresKeepTargets) {
    VersionStore store(ws);
    // The cache root is a plain file: its directories cannot be made.
    write(ws / "blocked/.kq-cache", "x");
    VersionStore blocked(ws / "blocked");
    auto r = blocked.store_version("p", "1", "m");
    ASSERT_FALSE(r.ok());
    // A path below a plain file gives ENOTDIR. The chain has a single element, so the system's
    // text is part of the message and not a separate cause.
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"failed to create " +
                                                          (ws / "blocked/.kq-cache/plugins/p").string() + ": " +
                                                          support::os_error_text(ENOTDIR)});
    auto hs = blocked.save_history("p", {});
    ASSERT_FALSE(hs.ok());
    EXPECT_EQ(hs.error().message(), "failed to create " + (ws / "blocked/.kq-cache/plugins/p").string() + ": " +
                                        support::os_error_text(ENOTDIR));

    // A directory in the way of each temporary sibling makes the write fail.
    ASSERT_TRUE(store.store_version("p", "1", "old").ok());
    // New content goes to 1.wasm.tmp before it replaces the target. With a directory under that
    // name the write fails with EISDIR while 1.wasm is still untouched, so "old" must survive.
    fs::create_directories(store.versions_dir("p") / "1.wasm.tmp");
    r = store.store_version("p", "1", "new");
    ASSERT_FALSE(r.ok());
    const fs::path target = store.versions_dir("p") / "1.wasm";
    EXPECT_EQ(r.error().message(), "failed to write " + target.string() + ": " + support::os_error_text(EISDIR));
    EXPECT_EQ(read(target), "old");

    ASSERT_TRUE(store.record_history("p", entry("1", VersionStatus::Good)).ok());
    const std::string before = read(store.history_path("p"));
    // tmp_sibling yields the same temporary name that the store uses, so this blocks the history
    // write in the way the module write was blocked above.
    fs::create_directories(support::tmp_sibling(store.history_path("p")));
    auto st = store.record_history("p", entry("2", VersionStatus::Good));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "failed to write " + store.history_path("p").string() + ": " + support::os_error_text(EISDIR));
    EXPECT_EQ(read(store.history_path("p")), before);

    fs::create_directories(store.root() / "plugins/p/active.tmp");
    st = store.set_active_version("p", "1");
    ASSERT_FALSE(st.ok());
    // Unlike the module and history messages, this one names no path.
    EXPECT_EQ(st.error().chain(), std::vector<std::string>{"failed to write active file: " + support::os_error_text(EISDIR)});

    // Text that TOML cannot hold is refused before anything is written.
    VersionEntry bad = entry("3", VersionStatus::Good);
    // The byte FF cannot occur in UTF-8, which TOML text has to be.
    bad.notes = "\xff";
    st = store.record_history("q", bad);
    ASSERT_FALSE(st.ok());
    // rfind with start position 0 matches only at the very beginning, so a result of 0 means that
    // the message starts with this text. The tests below use the same idiom.
    EXPECT_EQ(st.error().message().rfind("failed to serialize history: ", 0), 0u) << st.error().message();
    EXPECT_FALSE(fs::exists(store.history_path("q")));
}

TEST_F(VersionStoreTest, AddVersionIsOneChange) {
    VersionStore store(ws);
    // One call stores the module, appends the history entry and, if no version is active,
    // activates the new one.
    auto first = store.add_version("p", "1", "one", entry("1", VersionStatus::Unknown));
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->stored, store.versions_dir("p") / "1.wasm");
    EXPECT_TRUE(first->activated);  // the first version becomes active
    auto second = store.add_version("p", "2", "two", entry("2", VersionStatus::Unknown));
    ASSERT_TRUE(second.ok());
    // Version 1 is already active, so adding version 2 leaves that choice alone.
    EXPECT_FALSE(second->activated);
    EXPECT_EQ(store.get_active_version("p"), std::optional<std::string>("1"));
    EXPECT_EQ(versions(store.load_history("p")), (std::vector<std::string>{"1=unknown", "2=unknown"}));

    // The history cannot be written: the module stored again is put back too.
    fs::create_directories(support::tmp_sibling(store.history_path("p")));
    const std::string history = read(store.history_path("p"));
    auto again = store.add_version("p", "1", "one again", entry("1", VersionStatus::Unknown));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(),
              "failed to write " + store.history_path("p").string() + ": " + support::os_error_text(EISDIR));
    // The module is written before the history, so by the time the history fails, "one again" may
    // already have replaced the file. The earlier bytes must be restored, or the module would
    // change without a matching entry.
    EXPECT_EQ(read(store.versions_dir("p") / "1.wasm"), "one");
    EXPECT_EQ(read(store.history_path("p")), history);
    EXPECT_FALSE(fs::exists(store.versions_dir("p") / "1.wasm.tmp"));
    fs::remove(support::tmp_sibling(store.history_path("p")));

    // A history that cannot be read is never replaced, and nothing is stored.
    write(store.history_path("q"), "[[entry]]\nversion = 1\n");
    auto unreadable = store.add_version("q", "1", "m", entry("1", VersionStatus::Unknown));
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message().rfind("cannot update " + store.history_path("q").string(), 0), 0u);
    EXPECT_FALSE(fs::exists(store.versions_dir("q")));
}

TEST_F(VersionStoreTest, ProcessesChangingOnePluginAtOnceTakeTurns) {
    // Each child process adds its own version and marks an earlier one, all
    // at once: every add succeeds and the history holds every entry, none
    // lost to another process's rewrite.
    VersionStore store(ws);
    constexpr int kProcesses = 12;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        // The children share nothing but the files below the workspace, so any ordering between
        // them has to come from the store itself.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child reports through its exit status, because test failures noted in its own memory
        // would not reach the parent. It leaves with _exit so that it never returns into the test
        // framework, where TearDown would delete the workspace the other processes still use.
        if (pid == 0) {
            const std::string v = std::to_string(i);
            // Marking runs only if the add succeeded. Both calls read and rewrite the one history
            // file, so each child gives the others two chances to lose an entry.
            bool ok = store.add_version("p", v, "module " + v, entry(v, VersionStatus::Unknown)).ok() &&
                      store.mark_version_status("p", v, VersionStatus::Good, "child " + v).ok();
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a
        // child killed by a signal counts as a failure.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    HistoryFile history = store.load_history("p");
    std::vector<std::string> got;
    for (const auto& e : history.entry) {
        EXPECT_EQ(e.status, VersionStatus::Good) << e.version;
        EXPECT_EQ(e.notes, "child " + e.version);
        got.push_back(e.version);
    }
    // The order of entries depends on which process had its turn first, so both lists are sorted.
    // They sort as text, with "10" before "2", which does no harm as both sides follow the same
    // rule.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (int i = 0; i < kProcesses; ++i) want.push_back(std::to_string(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Each module must hold its own child's text, which shows that parallel writes did not mix up
    // versions.
    for (const auto& v : want) EXPECT_EQ(read(store.versions_dir("p") / (v + ".wasm")), "module " + v);
    for (const auto& e : fs::directory_iterator(store.root() / "plugins/p"))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// A failed change removes the plugin directory it made; a process that was
// waiting on that directory makes it again and goes on.
TEST_F(VersionStoreTest, FailedFirstChangeLeavesNoDirectory) {
    VersionStore store(ws);
    auto st = store.set_active_version("p", "1");
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(fs::exists(store.root() / "plugins/p"));
    // The store object works on after the removal: the next change makes the directory anew and
    // activates its version, as none is active.
    ASSERT_TRUE(store.add_version("p", "1", "m", entry("1", VersionStatus::Unknown)).ok());
    EXPECT_EQ(store.get_active_version("p"), std::optional<std::string>("1"));
}

TEST_F(VersionStoreTest, AddVersionActivatesWhenTheActiveFileNamesNone) {
    // add_version reads the active file as get_active_version does.
    struct Case {
        std::string text;
        std::optional<std::string> active;
    };
    // The active file is trimmed before it is judged: the second row still names 7, so 8 is added
    // but not activated. An empty file, one of white space only and one that is not UTF-8 name no
    // version, so 8 takes over. No module 7 is ever stored, yet a file that names it still counts
    // as a choice.
    const Case cases[] = {
        {"7", "7"}, {" \t7\u3000\n", "7"}, {"", std::nullopt}, {"  \n", std::nullopt}, {"\xff" "7", std::nullopt},
    };
    VersionStore store(ws);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each row gets a plugin of its own, a0 to a4, so no history or module from an earlier row
        // can affect it.
        const std::string plugin = "a" + std::to_string(n++);
        write(store.root() / "plugins" / plugin / "active", c.text);
        EXPECT_EQ(store.get_active_version(plugin), c.active);
        auto added = store.add_version(plugin, "8", "m", entry("8", VersionStatus::Unknown));
        ASSERT_TRUE(added.ok()) << added.error().message();
        EXPECT_EQ(added->activated, !c.active);
        EXPECT_EQ(store.get_active_version(plugin), c.active ? c.active : std::optional<std::string>("8"));
    }
}

TEST_F(VersionStoreTest, RefusesNamesThatAreNotOnePathComponent) {
    // The root is a directory that does not exist yet, so any write inside it would create it, and
    // a write that climbs out of it would show up in the workspace.
    VersionStore store(ws / "w");
    // The last name needs its explicit length to keep the zero byte in the middle. The backslash
    // is refused although POSIX allows it in file names.
    const std::string bad[] = {"", ".", "..", "a/b", "../escape", "a\\b", std::string("a\0b", 3)};
    for (const auto& name : bad) {
        SCOPED_TRACE(name);
        auto r = store.store_version(name, "1", "m");
        // Plugin name and version go through separate checks with their own messages, so each is
        // tried with the other one valid.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message().rfind("invalid plugin name '", 0), 0u) << r.error().message();
        r = store.store_version("p", name, "m");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message().rfind("invalid version '", 0), 0u) << r.error().message();
        EXPECT_FALSE(store.record_history(name, entry("1", VersionStatus::Good)).ok());
        EXPECT_FALSE(store.add_version(name, "1", "m", entry("1", VersionStatus::Good)).ok());
        EXPECT_FALSE(store.add_version("p", name, "m", entry("1", VersionStatus::Good)).ok());
        EXPECT_FALSE(store.mark_version_status(name, "1", VersionStatus::Good, "").ok());
        EXPECT_FALSE(store.mark_version_status("p", name, VersionStatus::Good, "").ok());
        EXPECT_FALSE(store.save_history(name, {}).ok());
        EXPECT_FALSE(store.set_active_version(name, "1").ok());
        EXPECT_FALSE(store.set_active_version("p", name).ok());
        // Readers have no error to return for a bad name; they answer as if nothing were stored,
        // while the calls that change something report failure.
        EXPECT_TRUE(store.load_history(name).entry.empty());
        EXPECT_FALSE(store.get_active_version(name));
        EXPECT_FALSE(store.wasm_path("p", name));
    }
    // Nothing was written anywhere, inside the cache or out of it.
    EXPECT_FALSE(fs::exists(ws / "w"));
    // Counts the entries of the workspace, which has to be as empty as SetUp left it.
    EXPECT_EQ(std::distance(fs::directory_iterator(ws), fs::directory_iterator()), 0);
}

TEST_F(VersionStoreTest, UnparseableHistoryIsNeverReplaced) {
    VersionStore store(ws);
    // The capitalised status makes the history unreadable, and the comment line stands for
    // hand-written text that a rewrite would lose.
    const std::string broken = "# mine\n[[entry]]\nversion = \"1\"\nstatus = \"Good\"\n";
    write(store.history_path("p"), broken);
    EXPECT_TRUE(store.load_history("p").entry.empty());
    EXPECT_TRUE(store.list_versions("p").entries.empty());

    // Since load_history shows this file as empty, appending to what it returns would overwrite
    // the file with version 2 alone. The change therefore has to tell an unreadable history from a
    // missing one and stop.
    auto st = store.record_history("p", entry("2", VersionStatus::Good));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("cannot update " + store.history_path("p").string(), 0), 0u)
        << st.error().message();
    // Marking is refused as well, although the text does mention version 1, and after both
    // attempts the file must be the same byte for byte.
    EXPECT_FALSE(store.mark_version_status("p", "1", VersionStatus::Good, "").ok());
    EXPECT_EQ(read(store.history_path("p")), broken);
}

}  // namespace
