// Several files replaced as one change, and directories created so that a
// failed change can take them back. A change killed after any file-system
// call, or failing at any one of them, leaves the files whole once the next
// run has finished what the journal records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "support/process.hpp"
#include "tests/common/fault_inject.hpp"
#include "tests/common/tool_test.hpp"

namespace fs = std::filesystem;
using namespace support;

namespace {

class ReplaceFiles : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kq-replace-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }
    void put(const std::string& rel, const std::string& text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    }
    std::map<std::string, std::string> tree() const { return kq_test::snapshot_tree(root); }
    FileReplacement file(const std::string& rel, std::string_view data) {
        return {root / rel, root / (rel + ".tmp"), data};
    }
    fs::path journal() const { return root / kReplaceJournalName; }
};

}  // namespace

TEST_F(ReplaceFiles, AllTargetsTakeTheirNewContentAndNothingElseStays) {
    put("a", "old a");
    put("d/b", "old b");
    put("a.old", "the user's own file");  // a backup name that is taken is not touched
    auto failed = replace_files_together({file("a", "new a"), file("d/b", "new b"), file("d/c", "new c")}, journal());
    ASSERT_FALSE(failed) << failed->error.message();
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"a", "file:new a"},
                                                          {"a.old", "file:the user's own file"},
                                                          {"d", "dir"},
                                                          {"d/b", "file:new b"},
                                                          {"d/c", "file:new c"}}));
}

TEST_F(ReplaceFiles, FailureLeavesEveryTargetAsItWas) {
    put("a", "old a");
    put("b/inside", "");  // b is a directory: putting a file there fails
    const auto before = tree();
    auto failed = replace_files_together({file("a", "new a"), file("c", "new c"), file("b", "new b")}, journal());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->file, 2u);
    EXPECT_EQ(failed->step, ReplaceStep::Replace);
    EXPECT_EQ(failed->path, root / "b");
    EXPECT_EQ(failed->error.message(), "Is a directory (os error 21)");
    EXPECT_EQ(tree(), before);  // a old again, c (new) gone, no temporary or backup

    // A temporary that cannot be written: nothing is replaced.
    failed = replace_files_together({file("a", "new a"), file("missing/c", "new c")}, journal());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->file, 1u);
    EXPECT_EQ(failed->step, ReplaceStep::Write);
    EXPECT_EQ(failed->path, root / "missing/c.tmp");
    EXPECT_EQ(failed->error.message(), "No such file or directory (os error 2)");
    EXPECT_EQ(tree(), before);

    // Two files of one change under one name: refused before anything is written.
    failed = replace_files_together({file("a", "1"), {root / "x", root / "a.tmp", "2"}}, journal());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->file, 1u);
    EXPECT_EQ(failed->error.message(), "the name " + (root / "a.tmp").string() + " is used twice in one change");
    EXPECT_EQ(tree(), before);
}

TEST_F(ReplaceFiles, CreatedDirectoriesAreNotedAndTakenBack) {
    put("file", "");
    auto created = create_directories_noting(root / "a/b/c/");
    ASSERT_TRUE(created.ok()) << created.error().message();
    EXPECT_EQ(*created, (std::vector<fs::path>{root / "a", root / "a/b", root / "a/b/c"}));
    auto again = create_directories_noting(root / "a/b");
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty());
    put("a/b/kept", "");  // a directory that is not empty stays
    remove_created_directories(*created);
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{
                          {"a", "dir"}, {"a/b", "dir"}, {"a/b/kept", "file:"}, {"file", "file:"}}));

    auto under_file = create_directories_noting(root / "file/x");
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error().message(), "Not a directory (os error 20)");
}

namespace {

using Tree = std::map<std::string, std::string>;

struct Ran {
    int status = -1;
    std::string err;
};

// The change a, d/b (replaced) and d/c (new) of the old set below, made or
// finished by a program of its own so that it can be killed.
class ReplaceFilesCutShort : public ReplaceFiles {
protected:
    const Tree old_set = {{"a", "file:old a"}, {"d", "dir"}, {"d/b", "file:old b"}};
    const Tree new_set = {{"a", "file:new a"}, {"d", "dir"}, {"d/b", "file:new b"}, {"d/c", "file:new c"}};
    fs::path counts() const { return root.string() + ".count"; }
    std::string only_root() const { return root.string() + "/"; }
    void TearDown() override {
        ReplaceFiles::TearDown();
        fs::remove(counts());
        fs::remove_all(root.string() + ".copy");
    }

    void reset() {
        fs::remove_all(root);
        fs::create_directories(root);
        put("a", "old a");
        put("d/b", "old b");
    }
    Ran child(std::vector<std::string> args, const kq_test::Fault& fault = {}) {
        args.insert(args.begin(), KQ_TESTBIN_DIR "/kq_replace_files_child");
        SpawnOptions options;
        options.env = kq_test::fault_env(fault);
        auto r = run_capture(args, options);
        EXPECT_TRUE(r.ok());
        if (!r.ok()) return {};
        return {r->status.shell_code(), r->err};
    }
    Ran replace(const kq_test::Fault& fault = {}) {
        return child({"replace", journal(), root / "a", "new a", root / "d/b", "new b", root / "d/c", "new c"}, fault);
    }
    Ran finish(const kq_test::Fault& fault = {}) { return child({"finish", journal()}, fault); }

    // Keeps the tree as it is, to come back to it.
    void keep() {
        fs::remove_all(root.string() + ".copy");
        fs::copy(root, root.string() + ".copy", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    void back() {
        fs::remove_all(root);
        fs::copy(root.string() + ".copy", root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    std::string shown(const Tree& tree) {
        std::string out;
        for (const auto& [path, what] : tree) out += "\n  " + path + " " + what;
        return out;
    }
};

using kq_test::slurp;

}  // namespace

// Killed after any one file-system call, the change leaves a state from which
// the next run makes exactly the old set or exactly the new one - also when
// that run is killed in turn and the one after it finishes. Undone after the
// change was committed (a failure met while renaming), it gives the old set.
TEST_F(ReplaceFilesCutShort, TheNextRunFindsOneWholeSetAfterAnyKill) {
    long old_sets = 0, new_sets = 0, finish_kills = 0;
    bool nested = false;
    const long runs = kq_test::each_single_kill(
        only_root(), counts(), [&] { reset(); }, [&](const kq_test::Fault& f) { return replace(f); },
        [&](const kq_test::Fault& fault, const Ran& killed) {
            const std::string why = kq_test::describe(fault);
            EXPECT_EQ(killed.status, 128 + SIGKILL) << why << killed.err;
            const bool journaled = fs::exists(journal());
            const bool committed = journaled && slurp(journal()).find(std::string("commit\0", 7)) != std::string::npos;
            // A failure can stop the change (and have it undone) until the
            // backups go: while every replaced file still has its old one.
            bool undoable = committed;
            for (const char* name : {"a", "d/b"})
                if (slurp(root / name).rfind("old", 0) != 0 && !fs::exists(root / (std::string(name) + ".old")))
                    undoable = false;
            keep();
            auto r = finish();
            EXPECT_EQ(r.status, 0) << why << ": " << r.err;
            const Tree whole = tree();
            if (whole == old_set)
                ++old_sets;
            else if (whole == new_set)
                ++new_sets;
            else
                ADD_FAILURE() << why << ": neither the old nor the new set:" << shown(whole);

            // Once, half-way through the renames (a new, d/b and d/c still to
            // come): the finishing run killed in its turn, and then undoing
            // from there, each killed in turn; the run after ends the same way.
            const bool half_way = committed && slurp(root.string() + ".copy/a") == "new a" &&
                                  fs::exists(root.string() + ".copy/d/b.tmp");
            bool copy_undone = false;  // the kept copy's journal says "abort" already
            if (half_way && !nested) {
                nested = copy_undone = true;
                auto killed_then = [&](const Tree& expected, const std::string& how) {
                    finish_kills += kq_test::each_single_kill(
                        only_root(), counts(), [&] { back(); }, [&](const kq_test::Fault& f) { return finish(f); },
                        [&](const kq_test::Fault& inner, const Ran&) {
                            const std::string where = why + how + kq_test::describe(inner);
                            auto again = finish();
                            EXPECT_EQ(again.status, 0) << where << ": " << again.err;
                            EXPECT_EQ(tree(), expected) << where << shown(tree());
                        });
                };
                killed_then(new_set, ", then ");
                back();
                std::ofstream(journal(), std::ios::binary | std::ios::app) << std::string("\0abort\0", 7);
                keep();
                killed_then(old_set, ", undone, then ");
            }
            // Undoing from here (as after a failed rename) puts the old set back.
            if (undoable) {
                back();
                if (!copy_undone)
                    std::ofstream(journal(), std::ios::binary | std::ios::app) << std::string("\0abort\0", 7);
                auto undone = finish();
                EXPECT_EQ(undone.status, 0) << why << ": " << undone.err;
                EXPECT_EQ(tree(), old_set) << why << ", undone:" << shown(tree());
            }
        });
    EXPECT_GT(runs, 20);
    EXPECT_GT(old_sets, 0);
    EXPECT_GT(new_sets, 0);
    EXPECT_GT(finish_kills, 0);
}

// A call that fails leaves the old set, nothing else; a change that succeeds
// leaves the new set (a backup that could not be removed stays with the
// journal until the next run finishes it).
TEST_F(ReplaceFilesCutShort, AFailingCallLeavesTheOldSet) {
    long failed = 0;
    kq_test::each_single_fault(
        {"open", "write", "fsync", "close", "rename", "link", "unlink"}, only_root(), counts(), [&] { reset(); },
        [&](const kq_test::Fault& f) { return replace(f); },
        [&](const kq_test::Fault& fault, const Ran& r) {
            const std::string why = kq_test::describe(fault) + ": " + r.err;
            if (r.status != 0) {
                ++failed;
                EXPECT_EQ(r.status, 1) << why;
                EXPECT_NE(r.err.find(root.string()), std::string::npos) << why;
                EXPECT_EQ(tree(), old_set) << why << shown(tree());
                return;
            }
            EXPECT_EQ(finish().status, 0) << why;
            EXPECT_EQ(tree(), new_set) << why << shown(tree());
        });
    EXPECT_GT(failed, 20);
}

// A journal is acted on only when every file it names lies below its
// directory, with no link on the way, and follows the naming of a change.
TEST_F(ReplaceFilesCutShort, AJournalThatBreaksTheRulesIsLeftAlone) {
    auto journal_text = [](std::vector<std::string> fields) {
        std::string text = "kq-replace-journal 1\n";
        for (auto& f : fields) text += f + '\0';
        return text;
    };
    const std::string outside = root.string() + ".copy";
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"a file outside", journal_text({"file", "../x", "../x.tmp", "", "ready", "commit"})},
        {"an absolute path", journal_text({"file", outside + "/x", outside + "/x.tmp", "", "ready", "commit"})},
        {"a temporary that is no .tmp file", journal_text({"file", "d/b", "a", "", "ready", "commit"})},
        {"a temporary in another directory", journal_text({"file", "a", "d/a.tmp", "", "ready"})},
        {"a backup of another name", journal_text({"file", "a", "a.tmp", "d/b", "ready", "commit"})},
        {"a link on the way", journal_text({"file", "l/x", "l/x.tmp", "", "ready", "commit", "abort"})},
        {"not a journal", "index = 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        fs::remove_all(outside);
        fs::create_directories(outside);
        std::ofstream(outside + "/x", std::ios::binary) << "theirs";
        std::ofstream(outside + "/x.tmp", std::ios::binary) << "planted";
        fs::create_directory_symlink(outside, root / "l");
        std::ofstream(root / "a.tmp", std::ios::binary) << "planted";
        std::ofstream(journal(), std::ios::binary) << c.text;
        const Tree before = tree(), before_outside = kq_test::snapshot_tree(outside);
        auto r = finish();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("cannot finish the change recorded in " + journal().string() + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("; it and the files it names were left as they are"), std::string::npos) << r.err;
        EXPECT_EQ(tree(), before);
        EXPECT_EQ(kq_test::snapshot_tree(outside), before_outside);
    }

    // A link in the journal's place is not followed.
    reset();
    std::ofstream(root.string() + ".copy/j", std::ios::binary) << journal_text({"ready"});
    fs::create_symlink(root.string() + ".copy/j", journal());
    auto r = finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("it is a link"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(root.string() + ".copy/j"));

    // While a journal is there, no new change starts over it.
    reset();
    std::ofstream(journal(), std::ios::binary) << journal_text({"file", "a", "a.tmp", "", "ready"});
    const Tree before = tree();
    auto failed = replace_files_together({file("a", "new a")}, journal());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, ReplaceStep::Journal);
    EXPECT_EQ(failed->error.message(), journal().string() +
                                           " already exists: another change of these files is under way, or one "
                                           "was interrupted and is not finished");
    EXPECT_EQ(tree(), before);
}
