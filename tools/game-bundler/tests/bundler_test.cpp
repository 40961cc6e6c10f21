/*
 * Checks the bundle stage and the reports, mostly against a real file system. The fixture tests
 * lay out inputs below a temporary root, call bundle and then look at the result or error, the
 * files in the bundle directory and the archive as read back by the helpers. Several of them
 * change the same settings and call bundle again, so a later step rests on what the earlier ones
 * left. The last test needs no files and compares report text and output paths.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "builder.hpp"
#include "helpers.hpp"
#include "packager.hpp"
#include "reporter.hpp"
#include "support/fs.hpp"

using namespace kq::bundler;
using namespace kq_bundler_test;

namespace {

// Each test starts with a name and an output only, so the bundle lands in dist/proj and the
// archive in dist/proj.zip below root_; a test adds the kernel, plugins and assets it needs.
class Bundle : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_dir("bundle");
        settings_.name = "proj";
        settings_.output = root_ / "dist";
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string result_text(const BundleResult& r) {
        std::ostringstream out;
        print_result(r, out);
        return out.str();
    }
    fs::path root_;
    OberquillBundler settings_;
};

}  // namespace

// With no kernel, plugins or assets the run still succeeds and creates both the directory and the
// archive, whose sole entry is the root that bundle adds before its walk.
TEST_F(Bundle, NothingToBundleGivesAnEmptyDirectoryAndOneDirectoryEntry) {
    auto r = bundle(settings_, false);
    ASSERT_TRUE(r.ok()) << r.error().report();
    EXPECT_EQ(r->files_copied, 0u);
    EXPECT_EQ(r->output_dir, root_ / "dist/proj");
    EXPECT_TRUE(fs::is_empty(root_ / "dist/proj"));
    ASSERT_TRUE(r->zip_path.has_value());
    auto a = read_archive(*r->zip_path);
    ASSERT_EQ(a.names(), std::vector<std::string>{"proj/"});
    EXPECT_TRUE(a.entries[0].is_dir);
    // An archive of one directory entry is under 1024 bytes, so the size is expected in the B
    // form.
    EXPECT_EQ(result_text(*r), "Bundle complete:\n" + rule() + "\n  files copied: 0\n  output dir:   " +
                                   (root_ / "dist/proj").string() + "\n  zip archive:  " +
                                   (root_ / "dist/proj.zip").string() + " (" +
                                   std::to_string(fs::file_size(*r->zip_path)) + " B)\n" + rule() + "\n");
}

TEST_F(Bundle, CopiesKernelPluginsAndAssetsAndArchivesEveryEntry) {
    // The mode check below needs this file to have an execute bit, since bundle reads the bit from
    // the copied file.
    settings_.kernel = fs::path(KQ_TESTBIN_DIR "/kq-kernel");
    // The source file is my_plugin.wasm but the copy takes the plugin's name, so my-plugin.wasm is
    // expected.
    settings_.plugins = {{"my-plugin", put(root_ / "t/my_plugin.wasm", "mod one")},
                         {"b", put(root_ / "t/b.wasm", std::string(5000, 'b'))}};
    settings_.assets = root_ / "assets";
    put(root_ / "assets/sub/one.txt", "1");
    put(root_ / "assets/sub/two.png", std::string("\x89PNG", 4) + std::string(100, '\0'));
    put(root_ / "assets/sub/three.ogg", "3");
    // The link's target is relative to its own directory; the copy must be a separate file holding
    // the "1" of one.txt.
    fs::create_symlink("one.txt", root_ / "assets/sub/alias.txt");

    auto r = bundle(settings_, false);
    ASSERT_TRUE(r.ok()) << r.error().report();
    // One kernel, two plugins and four assets, with the link counted as a file.
    EXPECT_EQ(r->files_copied, 7u);
    const fs::path dir = root_ / "dist/proj";
    EXPECT_EQ(slurp(dir / "my-plugin.wasm"), "mod one");
    EXPECT_EQ(slurp(dir / "assets/sub/alias.txt"), "1");
    EXPECT_FALSE(fs::is_symlink(dir / "assets/sub/alias.txt"));

    auto a = read_archive(*r->zip_path);
    EXPECT_TRUE(a.intact);
    // The order is compared too: entries must follow a walk of the finished directory.
    EXPECT_EQ(a.names(), walk_entries(dir, "proj"));
    EXPECT_EQ(a.entries.size(), 10u);  // proj/, kernel, 2 plugins, assets/, assets/sub/, 4 files
    for (const auto& e : a.entries) {
        EXPECT_EQ(e.system, 3) << e.name;
        EXPECT_EQ(e.date_time, a.entries[0].date_time) << e.name;
        if (e.is_dir) {
            EXPECT_EQ(e.name.back(), '/');
            EXPECT_EQ(e.data_hex, "");
            EXPECT_EQ(e.mode & 0170000, 0040000u) << e.name;
        } else {
            // Method 8 is deflate, which zipinfo shows as defN further down.
            EXPECT_EQ(e.method, 8) << e.name;
            EXPECT_EQ(e.mode, e.name == "proj/kq-kernel" ? 0100755u : 0100644u) << e.name;
        }
    }
    ASSERT_NE(a.find("proj/assets/sub/two.png"), nullptr);
    EXPECT_EQ(a.find("proj/assets/sub/two.png")->data_hex, hex(slurp(root_ / "assets/sub/two.png")));
    EXPECT_NE(a.find("proj/assets/"), nullptr);
    EXPECT_NE(a.find("proj/assets/sub/"), nullptr);
    EXPECT_TRUE(unzip_tests_clean(*r->zip_path));
    auto info = zipinfo_lines(*r->zip_path);
    ASSERT_EQ(info.size(), 10u);
    for (const auto& line : info) {
        bool is_dir = line.back() == '/';
        EXPECT_NE(line.find(is_dir ? " stor " : " defN "), std::string::npos) << line;
    }
}

// Two runs over one output directory: the first, without an archive, must leave the old zip alone;
// the second must replace both the module and the zip.
TEST_F(Bundle, NoZipAndRepeatedRuns) {
    put(root_ / "dist/proj.zip", "old archive");
    put(root_ / "dist/proj/extra.txt", "left from before");
    settings_.plugins = {{"p", put(root_ / "p.wasm", "v1")}};
    auto r = bundle(settings_, true);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->zip_path.has_value());
    EXPECT_EQ(r->files_copied, 1u);
    EXPECT_EQ(slurp(root_ / "dist/proj.zip"), "old archive") << "the archive is not touched";
    EXPECT_EQ(result_text(*r).find("zip archive"), std::string::npos);

    put(root_ / "p.wasm", "v2");
    r = bundle(settings_, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(slurp(root_ / "dist/proj/p.wasm"), "v2");
    auto a = read_archive(root_ / "dist/proj.zip");
    EXPECT_TRUE(a.intact);
    EXPECT_NE(a.find("proj/extra.txt"), nullptr) << "files from an earlier run are archived too";
    EXPECT_EQ(a.find("proj/p.wasm")->data_hex, hex("v2"));
}

// bundle stops at its first error, so each part clears or replaces the previous cause before it
// sets up the next one.
TEST_F(Bundle, FailuresCarryTheirContext) {
    settings_.kernel = root_ / "missing-kernel";
    auto r = bundle(settings_, false);
    ASSERT_FALSE(r.ok());
    // chain lists the outermost context first and the system's error last; message, used below,
    // gives the outermost text alone.
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"copying kernel binary", "No such file or directory (os error 2)"}));

    settings_.kernel.reset();
    // A missing module gets past the size check and fails only at the copy, hence the context
    // expected here.
    settings_.plugins = {{"gone", root_ / "gone.wasm"}};
    r = bundle(settings_, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "copying plugin 'gone'");

    settings_.plugins.clear();
    put(root_ / "file", "x");
    // The output is a regular file, so file/proj cannot be created below it.
    settings_.output = root_ / "file";
    r = bundle(settings_, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "creating bundle output directory");

    // An output directory inside the assets would make the copy chase itself.
    put(root_ / "assets/a.txt", "a");
    settings_.assets = root_ / "assets";
    settings_.output = root_ / "assets/out";
    r = bundle(settings_, false);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("lies inside the assets directory"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "assets/out"));
    settings_.output = root_;
    settings_.name = "assets";  // the bundle directory would be the assets directory itself
    EXPECT_FALSE(check_output_outside_assets(settings_).ok());
}

// The file system tells names apart byte by byte, but the archive replaces invalid bytes:
// caf\xE8.txt and caf\xE9.txt are two files with one entry name. The test covers clashes among
// assets, with leftovers of an earlier run and between plugins, and checks after refusals that
// nothing new was written.
TEST_F(Bundle, EntriesThatWouldLandOnOnePathAreRefusedBeforeAnythingIsWritten) {
    const std::string dir = (root_ / "dist/proj").string(), zip = (root_ / "dist/proj.zip").string();
    struct Case {
        const char* what;
        std::vector<std::string> files, dirs;  // below the assets
        std::string error;                     // empty: bundled
        bool no_zip = false;
    };
    // The expected messages give the pair in byte order, E8 before E9, although the files are
    // listed the other way round, and show the odd bytes escaped. The archive name carries EF BF
    // BD, the UTF-8 form of U+FFFD.
    const Case cases[] = {
        {"asset names that differ only in bytes that are not UTF-8",
         {"caf\xE9.txt", "caf\xE8.txt", "ok.txt"},
         {},
         "\"assets/caf\\xE8.txt\" and \"assets/caf\\xE9.txt\" in the bundle directory would both be stored as "
         "\"proj/assets/caf\xEF\xBF\xBD.txt\" in " + zip},
        {"the same without an archive: two files of their own", {"caf\xE9.txt", "caf\xE8.txt"}, {}, "", true},
        {"directories whose names merge, each an entry of its own",
         {},
         {"d\xF0", "d\xF1"},
         "the directories \"assets/d\\xF0\" and \"assets/d\\xF1\" in the bundle directory would both be stored "
         "as \"proj/assets/d\xEF\xBF\xBD/\" in " + zip},
        {"a file whose archive name is a directory's",
         {"e\xF0"},
         {"e\xF1"},
         "the file \"assets/e\\xF0\" and the directory \"assets/e\\xF1\" in the bundle directory would both be "
         "stored as \"proj/assets/e\xEF\xBF\xBD\" in " + zip},
    };
    settings_.kernel = fs::path(KQ_TESTBIN_DIR "/kq-kernel");
    settings_.plugins = {{"p", put(root_ / "p.wasm", "module")}};
    settings_.assets = root_ / "assets";
    for (const auto& c : cases) {
        // Leftovers in dist count as entries, so each case starts without the previous one's
        // output and assets.
        fs::remove_all(root_ / "dist");
        fs::remove_all(root_ / "assets");
        fs::create_directories(root_ / "assets");
        for (const auto& name : c.files) put(root_ / "assets" / name, name);
        for (const auto& name : c.dirs) fs::create_directories(root_ / "assets" / name);
        auto r = bundle(settings_, c.no_zip);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().report();
            // The 2 stands for the kernel and the plugin that the cases share; the case without an
            // archive has two assets and gives 4.
            EXPECT_EQ(r->files_copied, 2 + c.files.size()) << c.what;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message(), c.error) << c.what;
        EXPECT_FALSE(fs::exists(root_ / "dist")) << c.what << ": nothing is written";
    }

    // What an earlier run left in the bundle directory counts too, and stays as it was.
    fs::remove_all(root_ / "dist");
    fs::remove_all(root_ / "assets");
    put(root_ / "assets/n\xE8.txt", "new");
    put(root_ / "dist/proj/assets/n\xE9.txt", "old");
    // A directory named p.wasm blocks the plugin's copy, while the two n files clash only in the
    // archive. The path clash is reported first, so the second refusal shows once this directory
    // is gone.
    fs::create_directories(root_ / "dist/proj/p.wasm");
    auto r = bundle(settings_, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "the file \"p.wasm\" (copied by this run) and the directory \"p.wasm\" (in the "
                                   "bundle directory) would both be at " + dir + "/p.wasm; remove or rename one of them");
    fs::remove(root_ / "dist/proj/p.wasm");
    r = bundle(settings_, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "\"assets/n\\xE8.txt\" and \"assets/n\\xE9.txt\" in the bundle directory would "
                                   "both be stored as \"proj/assets/n\xEF\xBF\xBD.txt\" in " + zip);
    // Both refusals came before the copies, so the kernel, the archive and the new asset must be
    // missing.
    EXPECT_FALSE(fs::exists(root_ / "dist/proj/kq-kernel"));
    EXPECT_FALSE(fs::exists(root_ / "dist/proj.zip"));
    EXPECT_FALSE(fs::exists(root_ / "dist/proj/assets/n\xE8.txt"));

    // Two plugins of one name would be copied to one file.
    fs::remove_all(root_ / "dist");
    settings_.assets.reset();
    // The two modules are different files with one target name, so the second copy would replace
    // the first.
    settings_.plugins = {{"p", root_ / "p.wasm"}, {"p", put(root_ / "q.wasm", "other")}};
    r = bundle(settings_, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "plugin \"p\" (" + (root_ / "p.wasm").string() + ") and plugin \"p\" (" +
                                       (root_ / "q.wasm").string() + ") would both be copied to " + dir + "/p.wasm");
    EXPECT_FALSE(fs::exists(root_ / "dist"));
}

// The programs that load modules refuse one over support's module limit, so
// a bundle must not carry one.
TEST_F(Bundle, AModuleOverTheModuleLimitIsRefusedBeforeAnythingIsWritten) {
    settings_.plugins = {{"small", put(root_ / "t/small.wasm", "small")}, {"big-one", put(root_ / "t/big_one.wasm")}};
    // The limit of 268435456 is 256 * 1024 * 1024; one byte more is enough to be refused.
    fs::resize_file(root_ / "t/big_one.wasm", support::kModuleReadLimit + 1);  // sparse: no data written
    auto r = bundle(settings_, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "plugin \"big-one\": the module " + (root_ / "t/big_one.wasm").string() +
                                       " is too large (268435457 bytes; the limit is 268435456 bytes)");
    EXPECT_FALSE(fs::exists(root_ / "dist")) << "nothing is written";
}

// The paths here need not exist, since print_plan and expected_wasm_path only format what they are
// given.
TEST(BundlerReports, SizeTextPlanAndPaths) {
    // The values sit on both sides of the unit changes at 1024 and 1048576; 1536 shows KB rounding
    // down, and 1572864, which is 1.5 * 1048576, shows the decimal.
    struct {
        std::optional<uint64_t> bytes;
        const char* text;
    } sizes[] = {{1023, "1023 B"}, {1024, "1 KB"}, {1536, "1 KB"}, {1048575, "1023 KB"},
                 {1048576, "1.0 MB"}, {1572864, "1.5 MB"}, {std::nullopt, "unknown"}};
    for (const auto& s : sizes) EXPECT_EQ(size_text(s.bytes), s.text);

    // Only the output is set, so the kernel, plugin and assets lines must show their placeholders.
    OberquillBundler settings;
    settings.output = "out";
    std::ostringstream empty;
    print_plan(settings, empty);
    EXPECT_EQ(empty.str(), "Bundle plan (dry run):\n" + rule() +
                               "\n  kernel:  (not found)\n  plugins: (none)\n  assets:  (none)\n  output:  out/\n" +
                               rule() + "\nDry run complete. No files were built or copied.\n");
    settings.kernel = fs::path("/k/kq-kernel");
    settings.assets = fs::path("/p/assets");
    settings.plugins = {{"a", "/p/a.wasm"}, {"b-c", "/p/b_c.wasm"}};
    std::ostringstream full;
    print_plan(settings, full);
    EXPECT_EQ(full.str(), "Bundle plan (dry run):\n" + rule() +
                              "\n  kernel:  /k/kq-kernel\n  plugin:  a (/p/a.wasm)\n  plugin:  b-c (/p/b_c.wasm)\n"
                              "  assets:  /p/assets\n  output:  out/\n" +
                              rule() + "\nDry run complete. No files were built or copied.\n");

    EXPECT_EQ(expected_wasm_path("/p", "my-plugin", false), fs::path("/p/target/wasm32-unknown-unknown/debug/my_plugin.wasm"));
    // Each hyphen is replaced, not just the first: a-b-c becomes a_b_c.
    EXPECT_EQ(expected_wasm_path("/p", "a-b-c", true), fs::path("/p/target/wasm32-unknown-unknown/release/a_b_c.wasm"));
}
