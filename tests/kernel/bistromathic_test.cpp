/*
 * Tests a polling file watcher against real files in a temporary directory. Watching a path
 * records its modification time, and each check reports the paths whose time has moved past the
 * stored one and then stores the new time. The fixture sets times explicitly, so no test has to
 * sleep or depends on clock resolution. Other tests cover how kinds are derived from paths, how
 * asset ids are handed out, and how different spellings of a path share one entry.
 */
#include "kernel/bistromathic/bistromathic.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "support/fs.hpp"

using namespace kq::bistromathic;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template must be a writable string. The unique
        // name keeps parallel runs apart.
        std::string tmpl = (fs::temp_directory_path() / "kq-watch-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        // An hour back, so the offsets of a few seconds used below stay in the past.
        base_ = fs::file_time_type::clock::now() - 1h;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form reports a failed removal without throwing out of the teardown.
        fs::remove_all(dir_, ec);
    }
    // Creates (or rewrites) a file and gives it the base time plus `offset`.
    fs::path touch(const std::string& name, std::chrono::seconds offset = 0s) {
        auto path = dir_ / name;
        EXPECT_TRUE(support::write_file(path, "x").ok());
        // Has to follow the write, which would otherwise reset the time to now.
        fs::last_write_time(path, base_ + offset);
        return path;
    }
    void set_time(const fs::path& path, std::chrono::seconds offset) { fs::last_write_time(path, base_ + offset); }

    // Compares by file name in a set, so neither the temporary directory nor the order of the
    // reports matters.
    static std::set<std::string> names(const std::vector<fs::path>& paths) {
        std::set<std::string> out;
        for (const auto& p : paths) out.insert(p.filename().string());
        return out;
    }

    fs::path dir_;
    fs::file_time_type base_;
};

}  // namespace

TEST(WatchKind, FromPath) {
    // Only the last extension counts, in any letter case, so scene.tar.gz is judged by gz. A
    // leading dot starts a name, not an extension, which makes .png Other. A trailing slash is
    // ignored, and an extension that is not valid UTF-8 falls back to Other.
    struct Case {
        const char* path;
        WatchKind kind;
    } cases[] = {
        {"plugins/game.wasm", WatchKind::Wasm},   {"a/Model.GLTF", WatchKind::Model},
        {"model.gltf", WatchKind::Model},         {"x.3ds", WatchKind::Model},
        {"tex.JPEG", WatchKind::Image},           {"t.webp", WatchKind::Image},
        {"s.frag", WatchKind::Shader},            {"s.shader", WatchKind::Shader},
        {"m.flac", WatchKind::Audio},             {"m.M4A", WatchKind::Audio},
        {"scene.tar.gz", WatchKind::Other},       {"README", WatchKind::Other},
        {".png", WatchKind::Other},               {"dir/.png", WatchKind::Other},
        {"name.", WatchKind::Other},              {"a.png/", WatchKind::Image},
        {"a.png/..", WatchKind::Other},           {"dots.in.dir/file", WatchKind::Other},
        {"bad.\xff", WatchKind::Other},           {"", WatchKind::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(watch_kind_from_path(c.path), c.kind) << c.path;
}

TEST_F(WatcherTest, ReportsOnlyForwardChanges) {
    auto a = touch("a.png");
    auto b = touch("b.wasm");
    BistromathicDrive drive;
    drive.watch(a);
    drive.watch(b);
    // watch took the current times as the baseline, so files that already existed are not
    // reported.
    EXPECT_TRUE(drive.check().empty());

    set_time(a, 10s);
    EXPECT_EQ(names(drive.check()), (std::set<std::string>{"a.png"}));
    EXPECT_TRUE(drive.check().empty());  // nothing changed since

    set_time(a, 5s);  // restored with an older stamp: not reported
    EXPECT_TRUE(drive.check().empty());
    // Had the previous check stored the 5 s stamp, 8 s would now count as a change.
    set_time(a, 8s);  // still not later than the stored 10 s
    EXPECT_TRUE(drive.check().empty());

    set_time(a, 11s);
    set_time(b, 1s);
    EXPECT_EQ(names(drive.check()), (std::set<std::string>{"a.png", "b.wasm"}));
}

TEST_F(WatcherTest, MissingAndDeletedFiles) {
    BistromathicDrive drive;
    auto later = dir_ / "later.ogg";
    drive.watch(later);  // no file yet: stored time is the epoch
    EXPECT_EQ(drive.kind(later), WatchKind::Audio);
    EXPECT_TRUE(drive.check().empty());
    // The stamp is an hour old but still later than the epoch, so the new file counts as changed.
    touch("later.ogg");
    EXPECT_EQ(names(drive.check()), (std::set<std::string>{"later.ogg"}));

    fs::remove(later);
    // A deletion is not reported as a change.
    EXPECT_TRUE(drive.check().empty());
    EXPECT_EQ(drive.watched_paths().size(), 1u);  // stays watched

    drive.unwatch(later);
    drive.unwatch(later);  // not watched: nothing happens
    EXPECT_TRUE(drive.watched_paths().empty());
    EXPECT_FALSE(drive.kind(later).has_value());
}

TEST_F(WatcherTest, RegisterAssetIds) {
    BistromathicDrive drive;
    auto a = touch("a.png"), b = touch("b.png"), c = touch("c.png"), d = touch("d.png");
    EXPECT_EQ(drive.register_asset(a), 1u);
    EXPECT_EQ(drive.register_asset(b), 2u);
    EXPECT_EQ(drive.register_asset(c), 3u);
    // 0 means that the path is already watched, so real ids start at 1.
    EXPECT_EQ(drive.register_asset(a), 0u);
    // The same file under another spelling is recognised as a duplicate.
    EXPECT_EQ(drive.register_asset(dir_ / "." / "b.png"), 0u);
    // The two refused calls used up no id, so numbering goes on at 4.
    EXPECT_EQ(drive.register_asset(d), 4u);
    EXPECT_EQ(drive.watched_paths().size(), 4u);
}

TEST_F(WatcherTest, EquivalentSpellingsShareAnEntry) {
    auto plain = touch("m.glb");
    BistromathicDrive drive;
    drive.watch(plain);
    // Joined as text, because the path operator would not produce a doubled separator.
    auto doubled = fs::path(dir_.string() + "//m.glb");
    auto dotted = dir_ / "." / "m.glb";
    EXPECT_EQ(drive.kind(doubled), WatchKind::Model);
    EXPECT_EQ(drive.kind(dotted), WatchKind::Model);
    EXPECT_FALSE(drive.kind(dir_ / "M.glb").has_value());  // case matters
    // Watching a known path again overwrites its kind, and the kind given wins over the one the
    // extension suggests.
    drive.watch_with_kind(dotted, WatchKind::Shader);
    EXPECT_EQ(drive.watched_paths().size(), 1u);
    EXPECT_EQ(drive.kind(plain), WatchKind::Shader);
    // Removal goes through the same normalised key, so any equivalent spelling works.
    drive.unwatch(doubled);
    EXPECT_TRUE(drive.watched_paths().empty());
}

TEST_F(WatcherTest, PluginAndAssetSplit) {
    auto wasm = touch("game.wasm"), ogg = touch("music.ogg"), txt = touch("notes.txt"), png = touch("still.png");
    BistromathicDrive drive;
    for (const auto& p : {wasm, ogg, txt, png}) drive.watch(p);
    set_time(wasm, 1s);
    set_time(ogg, 1s);
    set_time(txt, 1s);
    // notes.txt changed too, but its kind is Other, so it lands in neither list.
    auto changes = drive.check_plugin_and_assets();
    EXPECT_EQ(changes.plugins, std::vector<fs::path>{wasm});
    ASSERT_EQ(changes.assets.size(), 1u);
    EXPECT_EQ(changes.assets[0], std::make_pair(ogg, WatchKind::Audio));

    set_time(txt, 2s);
    set_time(png, 2s);
    // Unlike the split above, this form does report Other. The wasm and ogg files are absent
    // because the earlier check already stored their new times.
    auto detailed = drive.check_detailed();
    std::set<std::pair<std::string, WatchKind>> got;
    for (const auto& [p, k] : detailed) got.emplace(p.filename().string(), k);
    EXPECT_EQ(got, (std::set<std::pair<std::string, WatchKind>>{{"notes.txt", WatchKind::Other},
                                                               {"still.png", WatchKind::Image}}));
}
