/*
 * Calls pack_game directly and compares its result, its warnings, the game directory and the
 * archive, then checks the two report formatters on structs filled by hand. The Pack fixture
 * supplies a game with a kernel and a manifest held in memory; each test adds sources, changes
 * manifest_ and calls pack, sometimes several times on the same output directory. Archives are
 * read back with other programs, so the writer is not judged by its own code. The refusal tests
 * share one pattern: compare the whole message, then show that the output was left alone.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "helpers.hpp"
#include "packer.hpp"
#include "reporter.hpp"
#include "support/fs.hpp"

using namespace kq::pack;
using namespace kq_pack_test;

namespace {

// Warnings go to a string stream instead of standard error, so tests can compare them. The stream
// is not emptied between packs: a test that packs more than once sees the warnings of all its runs
// together.
class Pack : public ::testing::Test {
protected:
    // out_ is named but not created. Tests rely on that: if out_ is still absent after a refusal,
    // nothing was written.
    void SetUp() override {
        root_ = temp_dir("pack");
        game_ = root_ / "game";
        out_ = root_ / "out";
        fs::create_directories(game_);
        put(game_ / "bin/kernel-x86", "#!/bin/sh\necho kernel\n");
        fs::permissions(game_ / "bin/kernel-x86", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        manifest_.game = {"Star", "1.2.0", ""};
        manifest_.kernel.binary = "bin/kernel-x86";
    }
    void TearDown() override { fs::remove_all(root_); }

    support::Result<PackResult> pack() { return pack_game(manifest_, game_, out_, warnings_); }

    fs::path root_, game_, out_;
    PackManifest manifest_;
    std::ostringstream warnings_;
};

}  // namespace

TEST_F(Pack, PacksKernelPluginsAndAssetsIntoDirectoryAndArchive) {
    // A real executable replaces the script, so the size and the archive entry are checked on a
    // binary of realistic size.
    fs::copy_file(KQ_TESTBIN_DIR "/kq-kernel", game_ / "bin/kernel-x86", fs::copy_options::overwrite_existing);
    put(game_ / "build/alpha.wasm", std::string(2048, 'a'));
    put(game_ / "build/beta.wasm", "beta module");
    put(game_ / "assets/readme.txt", "hello");
    // The length 8 is given explicitly for the signature bytes, and 3000 equal bytes follow, so
    // the file is binary but still compresses.
    put(game_ / "assets/sprites/hero.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07'));
    put(game_ / "assets/sprites/deep/er/tile.png", "tile");
    fs::create_directories(game_ / "assets/empty/inner");
    fs::create_symlink("readme.txt", game_ / "assets/link.txt");
    // The missing plugin stands between two present ones, so the pack has to carry on after it.
    // The last one's name differs from its source file, which shows that the copy is called after
    // the name: beta.wasm becomes b-renamed.wasm.
    manifest_.plugins = {{"build/alpha.wasm", "alpha"}, {"build/gone.wasm", "gone"}, {"build/beta.wasm", "b-renamed"}};
    manifest_.assets = AssetsEntry{"assets"};

    time_t before = std::time(nullptr);
    auto r = pack();
    ASSERT_TRUE(r.ok()) << r.error().report();
    EXPECT_EQ(warnings_.str(),
              "warning: plugin not found, skipping: gone (" + (game_ / "build/gone.wasm").string() + ")\n");

    const fs::path dir = out_ / "Star";
    EXPECT_EQ(r->game_name, "Star");
    EXPECT_EQ(r->version, "1.2.0");
    ASSERT_TRUE(r->kernel.has_value());
    EXPECT_EQ(r->kernel->first, "kq-kernel");
    EXPECT_EQ(r->kernel->second, fs::file_size(KQ_TESTBIN_DIR "/kq-kernel"));
    EXPECT_EQ(mode_of(dir / "kq-kernel") & 0111, 0111u) << "the copy keeps its execute bits";
    ASSERT_EQ(r->plugins.size(), 2u);
    EXPECT_EQ(r->plugins[0], std::make_pair(std::string("alpha"), uint64_t{2048}));
    EXPECT_EQ(r->plugins[1], std::make_pair(std::string("b-renamed"), uint64_t{11}));
    EXPECT_EQ(r->missing_plugins, std::vector<std::string>{"gone"});
    EXPECT_TRUE(r->assets_copied);
    // The four are readme.txt, hero.png, tile.png and link.txt, the link counting as a file. The
    // empty directories are created in the copy but not counted.
    EXPECT_EQ(r->asset_files, 4u);
    EXPECT_EQ(r->zip_path, out_ / "Star.zip");
    EXPECT_EQ(r->zip_size, fs::file_size(out_ / "Star.zip"));

    EXPECT_EQ(slurp(dir / "b-renamed.wasm"), "beta module");
    EXPECT_TRUE(fs::is_directory(dir / "assets/empty/inner"));
    EXPECT_FALSE(fs::is_symlink(dir / "assets/link.txt")) << "links are copied as the files they name";
    EXPECT_EQ(slurp(dir / "assets/link.txt"), "hello");

    // The archive: one entry per file, in listing order, under "Star/".
    std::vector<std::string> expected;
    // The directory is listed again after packing. With no change in between, the order is the one
    // the packer saw, so the names can be compared without sorting.
    walk_files(dir, "Star", expected);
    auto a = read_archive(r->zip_path);
    EXPECT_TRUE(a.intact);
    EXPECT_EQ(a.names(), expected);
    // Seven is the kernel, two plugins and four asset files; directories add none.
    EXPECT_EQ(a.entries.size(), 7u);
    for (const auto& e : a.entries) {
        EXPECT_FALSE(e.is_dir);
        // In the zip format, method 8 is deflate and system 3 is Unix. The system matters because
        // it tells unzip programs to read the stored mode as Unix permissions.
        EXPECT_EQ(e.method, 8) << e.name;
        EXPECT_EQ(e.system, 3) << e.name;
        EXPECT_EQ(e.mode, e.name == "Star/kq-kernel" ? 0100755u : 0100644u) << e.name;
        EXPECT_EQ(e.date_time, a.entries[0].date_time) << "one timestamp for all entries";
    }
    ASSERT_NE(a.find("Star/assets/sprites/deep/er/tile.png"), nullptr);
    EXPECT_EQ(a.find("Star/assets/sprites/deep/er/tile.png")->data_hex, hex("tile"));
    EXPECT_EQ(a.find("Star/kq-kernel")->size, fs::file_size(KQ_TESTBIN_DIR "/kq-kernel"));
    // tm_year counts from 1900, so it is brought to the full year that the archive reader returns.
    std::tm tm{};
    gmtime_r(&before, &tm);
    EXPECT_EQ(a.entries[0].date_time[0], tm.tm_year + 1900) << "UTC time of packing";

    EXPECT_TRUE(unzip_tests_clean(r->zip_path));
    // zipinfo prints a line per entry, with "unx" for a Unix origin and "defN" for normal deflate.
    // This confirms the fields above with a second reader.
    auto info = zipinfo_lines(r->zip_path);
    ASSERT_EQ(info.size(), 7u);
    for (const auto& line : info) {
        EXPECT_NE(line.find(" unx "), std::string::npos) << line;
        EXPECT_NE(line.find(" defN "), std::string::npos) << line;
        EXPECT_EQ(line.substr(0, 10), line.find("Star/kq-kernel") != std::string::npos ? "-rwxr-xr-x" : "-rw-r--r--");
    }
}

// A missing kernel is a warning, not an error, and the game directory is not emptied first. The
// copy left by an earlier pack therefore ends up in the archive, although the result reports no
// kernel.
TEST_F(Pack, MissingKernelKeepsAnEarlierCopyAndStillArchives) {
    put(out_ / "Star/kq-kernel", "stale kernel");
    manifest_.kernel.binary = "bin/nope";
    manifest_.plugins = {{"a.wasm", "a"}, {"b.wasm", "b"}};
    auto r = pack();
    ASSERT_TRUE(r.ok()) << r.error().report();
    EXPECT_EQ(warnings_.str(), "warning: kernel binary not found: " + (game_ / "bin/nope").string() +
                                   "\nwarning: plugin not found, skipping: a (" + (game_ / "a.wasm").string() +
                                   ")\nwarning: plugin not found, skipping: b (" + (game_ / "b.wasm").string() + ")\n");
    EXPECT_FALSE(r->kernel.has_value());
    EXPECT_TRUE(r->plugins.empty());
    EXPECT_EQ(r->missing_plugins, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(r->assets_copied);
    auto a = read_archive(r->zip_path);
    ASSERT_EQ(a.names(), std::vector<std::string>{"Star/kq-kernel"});
    EXPECT_EQ(a.entries[0].data_hex, hex("stale kernel"));
    // The stale file was written without an execute bit. The mode follows the file on disk, so
    // even an entry called kq-kernel gets 0100644.
    EXPECT_EQ(a.entries[0].mode, 0100644u);
}

// An assets path that names a file is treated like an absent assets directory: no copy, no error
// and no warning.
TEST_F(Pack, AssetsThatAreAFileOrHoldOnlyEmptyDirectories) {
    put(game_ / "notes.txt", "x");
    manifest_.assets = AssetsEntry{"notes.txt"};
    auto r = pack();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->assets_copied);
    EXPECT_EQ(r->asset_files, 0u);
    EXPECT_FALSE(fs::exists(out_ / "Star/assets"));
    EXPECT_EQ(warnings_.str(), "");

    // Three directories below art and no file: the tree is recreated in the game directory, but as
    // directories get no archive entry, the kernel stays alone in the archive.
    fs::create_directories(game_ / "art/a/b");
    fs::create_directories(game_ / "art/c");
    manifest_.assets = AssetsEntry{"art"};
    r = pack();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->assets_copied);
    EXPECT_EQ(r->asset_files, 0u);
    EXPECT_TRUE(fs::is_directory(out_ / "Star/assets/a/b"));
    EXPECT_EQ(read_archive(r->zip_path).names(), std::vector<std::string>{"Star/kq-kernel"});
}

// The game directory accumulates files while the archive is written anew from whatever the
// directory holds at that time.
TEST_F(Pack, RepackingKeepsOldFilesAndRewritesTheArchive) {
    put(game_ / "a.wasm", "first");
    put(game_ / "b.wasm", "second");
    manifest_.plugins = {{"a.wasm", "a"}, {"b.wasm", "b"}};
    ASSERT_TRUE(pack().ok());
    auto first_size = fs::file_size(out_ / "Star.zip");

    manifest_.plugins = {{"b.wasm", "other"}};
    auto r = pack();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->plugins.size(), 1u);
    EXPECT_EQ(r->plugins[0].second, 6u);
    auto a = read_archive(r->zip_path);
    EXPECT_TRUE(a.intact);
    // The four entries are the kernel, a.wasm and b.wasm from the first run and other.wasm from
    // the second, which is also why the archive has grown.
    EXPECT_EQ(a.entries.size(), 4u) << "a.wasm and b.wasm from the first run stay";
    EXPECT_NE(a.find("Star/a.wasm"), nullptr);
    EXPECT_GT(fs::file_size(out_ / "Star.zip"), first_size);
}

TEST_F(Pack, NamesThatAreNotOnePathComponentAreRefused) {
    put(game_ / "a.wasm", "a");
    // "." and "g/" would put the archive inside the game directory it is
    // made from; the others would leave the output directory or nest in it.
    const std::pair<std::string, std::string> cases[] = {
        {"../escape", "it contains \"/\""}, {"/tmp/abs", "it contains \"/\""},   {"", "it is empty"},
        {"a/../../b", "it contains \"/\""}, {".", "it is \".\" or \"..\""},         {"..", "it is \".\" or \"..\""},
        {"g/", "it contains \"/\""},        {"series/part-1", "it contains \"/\""}, {"tab\tname", "it contains a control character"},
    };
    // Each refusal must come before the output directory is made, so one absent out_ serves the
    // whole loop. A case that wrote anything would make the following ones fail as well.
    for (const auto& [name, why] : cases) {
        manifest_.game.name = name;
        auto r = pack();
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().message(),
                  "invalid game name \"" + name + "\": " + why + ", so it cannot name the game directory and archive");
        EXPECT_FALSE(fs::exists(out_)) << name << ": nothing is written";
    }
    manifest_.game.name = "Star";
    // The game name is valid again here, so the error can come only from the plugin's name. Its
    // source exists, which rules out the missing-plugin path.
    manifest_.plugins = {{"a.wasm", "../../a"}};
    auto r = pack();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid plugin name \"../../a\": it contains \"/\", so it cannot name the plugin's file");
    EXPECT_FALSE(fs::exists(out_)) << "nothing is written";

    // Dots and blanks inside one component are an ordinary name.
    manifest_.game.name = "Star Quest 1.2";
    manifest_.plugins = {{"a.wasm", "a"}};
    r = pack();
    ASSERT_TRUE(r.ok()) << r.error().report();
    // ".zip" has to be appended to the name. Replacing an extension instead would take ".2" for
    // one and give "Star Quest 1.zip".
    EXPECT_EQ(r->zip_path, out_ / "Star Quest 1.2.zip");
    EXPECT_NE(read_archive(r->zip_path).find("Star Quest 1.2/a.wasm"), nullptr);
}

// Two sources can meet on one path in two ways: as the same file name on disk, or as archive names
// that become equal once bytes that are not UTF-8 turn into U+FFFD. In the second way the files
// coexist on disk, and the clash would show only in the archive.
TEST_F(Pack, EntriesThatWouldLandOnOnePathAreRefusedBeforeAnythingIsWritten) {
    put(game_ / "a.wasm", "first");
    put(game_ / "b.wasm", "second");
    const std::string star = (out_ / "Star").string(), zip = (out_ / "Star.zip").string();
    struct Case {
        const char* what;
        std::vector<PluginEntry> plugins;
        std::vector<std::string> assets;  // files below game/assets
        std::string error;
    };
    // In the messages such a byte is written as an escape like \xE8, since the two names would
    // otherwise look alike. The pair comes in byte order, not in the order of creation: the E9
    // file is listed first here, but the message begins with E8.
    const Case cases[] = {
        {"one plugin name twice",
         {{"a.wasm", "same"}, {"b.wasm", "same"}},
         {},
         "plugins \"same\" (" + (game_ / "a.wasm").string() + ") and \"same\" (" + (game_ / "b.wasm").string() +
             ") would both be copied to " + star + "/same.wasm; give each plugin its own name"},
        {"asset names that differ only in bytes that are not UTF-8",
         {},
         {"caf\xE9.txt", "caf\xE8.txt", "ok.txt"},
         "\"assets/caf\\xE8.txt\" and \"assets/caf\\xE9.txt\" in the game directory would both be stored as "
         "\"Star/assets/caf\xEF\xBF\xBD.txt\" in " + zip},
        {"a name that already holds U+FFFD",
         {},
         {"x\xEF\xBF\xBD", "x\xFF"},
         "\"assets/x\xEF\xBF\xBD\" and \"assets/x\\xFF\" in the game directory would both be stored as "
         "\"Star/assets/x\xEF\xBF\xBD\" in " + zip},
        {"directories whose names merge, holding files of one name",
         {},
         {"d\xF0/x.png", "d\xF1/x.png"},
         "\"assets/d\\xF0/x.png\" and \"assets/d\\xF1/x.png\" in the game directory would both be stored as "
         "\"Star/assets/d\xEF\xBF\xBD/x.png\" in " + zip},
        {"a file whose archive name is another file's directory",
         {},
         {"e\xF0", "e\xF1/inner.txt"},
         "the file \"assets/e\\xF0\" and the directory \"assets/e\\xF1\" in the game directory would both be stored "
         "as \"Star/assets/e\xEF\xBF\xBD\" in " + zip},
    };
    for (const auto& c : cases) {
        // Fresh assets for each case, because names left over from the case before could clash
        // with the new ones and change the message.
        fs::remove_all(game_ / "assets");
        fs::create_directories(game_ / "assets");
        // The name serves as the content too, so files whose archive names merge still hold
        // different data.
        for (const auto& name : c.assets) put(game_ / "assets" / name, name);
        manifest_.plugins = c.plugins;
        manifest_.assets = AssetsEntry{"assets"};
        auto r = pack();
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message(), c.error) << c.what;
        EXPECT_FALSE(fs::exists(out_)) << c.what << ": nothing is written";
    }

    // A plugin whose source is missing lands nowhere, so it takes no name.
    fs::remove_all(game_ / "assets");
    manifest_.assets.reset();
    // Both plugins are called "same", but only b.wasm exists, so there is a single copy. The
    // content "second" below proves which source was used.
    manifest_.plugins = {{"gone.wasm", "same"}, {"b.wasm", "same"}};
    auto r = pack();
    ASSERT_TRUE(r.ok()) << r.error().report();
    EXPECT_EQ(r->missing_plugins, std::vector<std::string>{"same"});
    EXPECT_EQ(slurp(out_ / "Star/same.wasm"), "second");

    // A file an earlier pack left in the game directory counts too; the
    // directory is left as it was.
    put(out_ / "Star/assets/n\xE9.txt", "old");
    put(game_ / "assets/n\xE8.txt", "new");
    manifest_.assets = AssetsEntry{"assets"};
    // The kernel would be the first file to be copied again. An unchanged modification time shows
    // that the refusal came before it was touched.
    const auto before = fs::last_write_time(out_ / "Star/kq-kernel");
    r = pack();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "\"assets/n\\xE8.txt\" and \"assets/n\\xE9.txt\" in the game directory would both be "
                                   "stored as \"Star/assets/n\xEF\xBF\xBD.txt\" in " + zip);
    EXPECT_FALSE(fs::exists(out_ / "Star/assets/n\xE8.txt"));
    EXPECT_EQ(fs::last_write_time(out_ / "Star/kq-kernel"), before);
}

// Here a file and a directory claim the same path on disk, one from the pack and the other left in
// the game directory. Either side can be the file, and the message says where each comes from so
// that the user knows which to remove.
TEST_F(Pack, AFileWhereADirectoryIsIsRefusedBeforeAnythingIsWritten) {
    put(game_ / "hero.wasm", "plugin");
    const std::string star = (out_ / "Star").string();
    struct Case {
        const char* what;
        std::vector<std::string> existing_files, existing_dirs;  // below out/Star
        std::vector<std::string> assets;                         // files below game/assets
        std::string error;
    };
    // The cases cover a plugin against a full and an empty directory, an asset in both roles, and
    // a file standing where the assets directory itself must go. An empty directory counts too,
    // although it would give no archive entry, because a file cannot be copied onto it.
    const Case cases[] = {
        {"a directory of the plugin's name", {"hero.wasm/old.txt"}, {}, {},
         "the file \"hero.wasm\" (copied by this pack) and the directory \"hero.wasm\" (in the game directory) would "
         "both be at " + star + "/hero.wasm; remove or rename one of them"},
        {"an empty directory of the plugin's name", {}, {"hero.wasm"}, {},
         "the file \"hero.wasm\" (copied by this pack) and the directory \"hero.wasm\" (in the game directory) would "
         "both be at " + star + "/hero.wasm; remove or rename one of them"},
        {"a directory of an asset's name", {}, {"assets/x"}, {"x"},
         "the file \"assets/x\" (copied by this pack) and the directory \"assets/x\" (in the game directory) would "
         "both be at " + star + "/assets/x; remove or rename one of them"},
        {"a file of an asset directory's name", {"assets/x"}, {}, {"x/y.png"},
         "the file \"assets/x\" (in the game directory) and the directory \"assets/x\" (copied by this pack) would "
         "both be at " + star + "/assets/x; remove or rename one of them"},
        {"a file where the assets go", {"assets"}, {}, {"x"},
         "the file \"assets\" (in the game directory) and the directory \"assets\" (copied by this pack) would "
         "both be at " + star + "/assets; remove or rename one of them"},
    };
    manifest_.plugins = {{"hero.wasm", "hero"}};
    manifest_.assets = AssetsEntry{"assets"};
    for (const auto& c : cases) {
        // The output is cleared as well as the assets, since every case sets up its own leftovers
        // below out_/Star.
        fs::remove_all(out_);
        fs::remove_all(game_ / "assets");
        fs::create_directories(game_ / "assets");
        for (const auto& name : c.assets) put(game_ / "assets" / name, name);
        for (const auto& name : c.existing_files) put(out_ / "Star" / name, "old");
        for (const auto& name : c.existing_dirs) fs::create_directories(out_ / "Star" / name);
        auto r = pack();
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message(), c.error) << c.what;
        // The leftovers already made out_/Star, so its existence proves nothing. The kernel copy
        // and the archive are looked for instead.
        EXPECT_FALSE(fs::exists(out_ / "Star/kq-kernel")) << c.what << ": nothing is written";
        EXPECT_FALSE(fs::exists(out_ / "Star.zip")) << c.what;
    }
}

// The programs that load modules refuse one over support's module limit, so
// a pack must not carry one.
TEST_F(Pack, AModuleOverTheModuleLimitIsRefusedBeforeAnythingIsWritten) {
    // The acceptable module comes first in the manifest. If sizes were checked only as each plugin
    // is copied, small.wasm would already be in the output when big.wasm is refused.
    put(game_ / "build/small.wasm", "small");
    put(game_ / "build/big.wasm");
    // The file size follows the constant, but the message below spells the numbers out, so a
    // changed limit makes this test fail.
    fs::resize_file(game_ / "build/big.wasm", support::kModuleReadLimit + 1);  // sparse: no data written
    manifest_.plugins = {{"build/small.wasm", "small"}, {"build/big.wasm", "big"}};
    auto r = pack();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "plugin \"big\": the module " + (game_ / "build/big.wasm").string() +
                                       " is too large (268435457 bytes; the limit is 268435456 bytes)");
    EXPECT_FALSE(fs::exists(out_)) << "nothing is written";
}

// With the output below the assets, the copy would write into the very tree it is reading and
// could meet its own files again. The message is searched for its key phrase only.
TEST_F(Pack, OutputInsideTheAssetsIsRefused) {
    put(game_ / "assets/a.txt", "a");
    manifest_.assets = AssetsEntry{"assets"};
    auto r = pack_game(manifest_, game_, game_ / "assets/dist", warnings_);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("lies inside the assets directory"), std::string::npos);
    EXPECT_FALSE(fs::exists(game_ / "assets/dist"));
}

// Each part fails at a later or different step, and the outermost message names that step while
// the cause stays below it in the chain.
TEST_F(Pack, FailuresCarryTheirContext) {
    fs::create_directories(game_ / "kdir");
    // A directory exists, so it passes as a kernel source until the copy is tried. By then
    // out_/Star has been made, and it is not removed again.
    manifest_.kernel.binary = "kdir";
    auto r = pack();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "copying kernel binary");
    EXPECT_EQ(r.error().chain().size(), 2u);
    EXPECT_TRUE(fs::is_directory(out_ / "Star")) << "what was made before the failure stays";

    manifest_.kernel.binary = "bin/kernel-x86";
    fs::create_directories(game_ / "pdir");
    // The same for a plugin: a source that exists but is a directory is an error, whereas a
    // missing one is only skipped.
    manifest_.plugins = {{"pdir", "p"}};
    r = pack();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "copying plugin");

    manifest_.plugins.clear();
    // A regular file in the place of the output directory means that Star cannot be created below
    // it.
    put(root_ / "blocker", "file");
    r = pack_game(manifest_, game_, root_ / "blocker", warnings_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "creating game output directory");

    // A name that is not UTF-8 is stored with U+FFFD in its place.
    manifest_.assets = AssetsEntry{"assets"};
    // A single name of this kind clashes with nothing, so it is packed; only two names that merge
    // are refused.
    put(game_ / "assets" / "caf\xe9.txt", "x");
    r = pack();
    ASSERT_TRUE(r.ok()) << r.error().report();
    EXPECT_NE(read_archive(r->zip_path).find("Star/assets/caf\xef\xbf\xbd.txt"), nullptr);
}

TEST(PackReports, SizeTextAndReportLines) {
    struct {
        uint64_t bytes;
        const char* text;
    } sizes[] = {{0, "0 B"},          {500, "500 B"},         {1023, "1023 B"},      {1024, "1 KB"},
                 {1536, "1 KB"},      {2048, "2 KB"},         {1048575, "1023 KB"},  {1048576, "1.0 MB"},
                 {1572864, "1.5 MB"}, {1310720, "1.2 MB"},    {3145728, "3.0 MB"},   {1363149, "1.3 MB"}};
    for (const auto& s : sizes) EXPECT_EQ(size_text(s.bytes), s.text) << s.bytes;

    const std::string rule = [] {
        std::string r;
        for (int i = 0; i < 44; ++i) r += "\u2501";
        return r;
    }();
    // kernel and assets_copied keep their defaults at first, which selects the "(not found)" and
    // "(no assets directory)" lines. They are set afterwards on the same result to reach the other
    // branches.
    PackResult result;
    result.game_name = "Star";
    result.version = "0.1.0";
    result.plugins = {{"alpha", 2048}};
    result.missing_plugins = {"gone"};
    result.zip_path = "dist/Star.zip";
    result.zip_size = 3145728;
    EXPECT_EQ(format_summary(result),
              "Oberquill is packing: Star v0.1.0\n" + rule +
                  "\n  kernel:  (not found)\n  plugin:  alpha (2 KB)\n  plugin:  gone (skipped \u2014 not found)\n"
                  "  assets:  (no assets directory)\n  output:  dist/Star.zip (3.0 MB)\n" +
                  rule + "\nPacked. \"Travel light: everything the journey needs is in the pack.\"");
    result.kernel = std::make_pair(std::string("kq-kernel"), uint64_t{500});
    result.assets_copied = true;
    result.asset_files = 1;
    auto text = format_summary(result);
    EXPECT_NE(text.find("\n  kernel:  kq-kernel (500 B)\n"), std::string::npos);
    EXPECT_NE(text.find("\n  assets:  1 files\n"), std::string::npos);

    // Without plugins and assets the plan prints no plugin line at all, but it does print "(none)"
    // for the assets.
    DryRunResult plan;
    plan.game_name = "Star";
    plan.version = "2";
    plan.kernel_path = "/g/k";
    plan.output_dir = "out";
    EXPECT_EQ(format_dry_run(plan), "Oberquill would pack: Star v2 (dry run)\n" + rule +
                                        "\n  kernel:  /g/k\n  assets:  (none)\n  output:  out\n" + rule +
                                        "\nDry run complete. No files were copied.");
}
