// The scan views over a real plugins directory whose modules are made with
// wat2wasm, and the security audit of the host-function catalogue.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "dispatcher.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"
#include "test_support.hpp"

namespace kq::editor {
namespace {

using testing::Shell;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// Compiles WebAssembly text to a module file with wabt's wat2wasm.
void wat_to_wasm(const fs::path& out, const std::string& wat) {
    // The folder must exist before the source is written into it; nested modules such as
    // out/nested.wasm rely on this.
    fs::create_directories(out.parent_path());
    fs::path source = out;
    // The source stays beside the module under the same stem, so plugin folders also hold a .wat
    // file, which the scans must not mind.
    source.replace_extension(".wat");
    write_text(source, wat);
    auto run = support::run_capture({"wat2wasm", source.string(), "-o", out.string()});
    // There are two ways to fail: the program could not be started, and run holds the error, or it
    // ended with a non-zero code, and its stderr says why. Throwing fails the test at once instead
    // of leaving a module out.
    if (!run || run->status.code != 0)
        throw std::runtime_error("wat2wasm failed: " + (run ? run->err : run.error().message()));
}

// One import and three exports, the memory being one of them; the report for "a" below expects
// exactly these counts.
const std::string kPassing = R"((module
  (import "env" "kernel_log" (func (param i32 i32)))
  (memory (export "memory") 1)
  (func (export "plugin_init") (result i32) (i32.const 0))
  (func (export "plugin_update") (param f32))))";

// The extra text follows the name line, so it can add keys to [plugin] or open a table of its own,
// as "nested" does with [wasm].
void plugin(const fs::path& dir, const std::string& name, const std::string& extra = "") {
    write_text(dir / "plugin.toml", "[plugin]\nname = \"" + name + "\"\n" + extra);
}

Json body_of(const Response& r) {
    auto parsed = parse_json_text(r.body);
    if (!parsed) throw std::runtime_error("not JSON: " + r.body);
    return *parsed;
}

// SetUp builds one folder for each outcome a scan can have, and the tests share that set. A plugin
// added here changes the names and the count that the list test expects.
class EditorShellScanViews : public ::testing::Test {
protected:
    TempDir dir;
    fs::path plugins = dir.path() / "plugins";
    Shell shell;

    void SetUp() override {
        shell.plugins_dir = plugins;
        // b, a and ab pass; names sort by bytes.
        for (std::string name : {"b", "a", "ab"}) {
            // Folder, manifest and file names differ on purpose: folder "b" declares "mod-b", and
            // its module is looked for as mod_b.wasm, with the dash turned into an underscore.
            plugin(plugins / name, "mod-" + name);
            wat_to_wasm(plugins / name / ("mod_" + name + ".wasm"), kPassing);
        }
        plugin(plugins / "lacking", "lacking");
        wat_to_wasm(plugins / "lacking" / "lacking.wasm", R"((module (func (export "plugin_init") (result i32) (i32.const 0))))");
        plugin(plugins / "foreign", "foreign");
        // Both required exports are present, so the two imports that the host does not know are
        // the only reason for this one to fail.
        wat_to_wasm(plugins / "foreign" / "foreign.wasm", R"((module
  (import "env" "open_socket" (func (param i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func (param i32 i32 i32 i32) (result i32)))
  (func (export "plugin_init") (result i32) (i32.const 0))
  (func (export "plugin_update") (param f32))
  (func (export "debug_dump"))))");
        plugin(plugins / "nomodule", "nomodule");
        // The manifest's own path replaces the default file name and is taken relative to the
        // plugin's folder.
        plugin(plugins / "nested", "nested", "[wasm]\npath = \"out/nested.wasm\"\n");
        wat_to_wasm(plugins / "nested" / "out" / "nested.wasm", kPassing);
        plugin(plugins / "garbage", "garbage");
        write_text(plugins / "garbage" / "garbage.wasm", "this is not a module");
        write_text(plugins / "badmanifest" / "plugin.toml", "[plugin\nname = ");
        // With a module file present, the broken manifest is the only thing that keeps this folder
        // off the list.
        write_text(plugins / "badmanifest" / "badmanifest.wasm", "x");
        fs::create_directories(plugins / "nomanifest");
        write_text(plugins / "plainfile", "[plugin]\nname = \"plainfile\"\n");
        plugin(plugins / "fifo", "fifo");
        // Opening a FIFO for reading blocks until a writer comes, and none does here, so a scan
        // that opened it in the ordinary way would hang.
        mkfifo((plugins / "fifo" / "fifo.wasm").c_str(), 0600);
    }
};

TEST_F(EditorShellScanViews, ScannableListInByteOrder) {
    auto r = shell.get("/api/scan");
    ASSERT_EQ(r.status, 200);
    Json list = body_of(r);
    std::vector<std::string> names;
    for (const auto& p : list["scannable_plugins"]) {
        // The list names a plugin by its folder, "a", while the single report gives the manifest's
        // "mod-a" as plugin_name.
        names.push_back(p["name"]);
        EXPECT_EQ(p.size(), 2u);
    }
    // Existence is all the list asks of a module: the garbage, the FIFO and
    // the failing ones are listed; no manifest, no module or a bad manifest are not.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b", "fifo", "foreign", "garbage", "lacking", "nested"}));
    EXPECT_EQ(list["count"], 8);
    EXPECT_EQ(list["scannable_plugins"][0]["wasm_path"], (plugins / "a" / "mod_a.wasm").string());
    EXPECT_EQ(list["scannable_plugins"][7]["wasm_path"], (plugins / "nested" / "out/nested.wasm").string());
}

TEST_F(EditorShellScanViews, ReportsAndFailures) {
    const std::string base = plugins.string();
    struct Case {
        std::string name;
        int status;
        std::string body;
    };
    // A folder without a manifest, a plain file and a name that is not one path component all give
    // the same 404. A plugin that exists but has no module gets a 404 that names the expected
    // path.
    std::vector<Case> cases = {
        {"a", 200,
         R"({"exports_count":3,"imports_count":1,"missing_required_exports":[],"plugin_name":"mod-a","unknown_host_imports":[],"verdict":"Passed","wasm_path":")" +
             base + R"(/a/mod_a.wasm"})"},
        {"nomodule", 404, R"({"error":"WASM file not found: )" + base + R"(/nomodule/nomodule.wasm"})"},
        {"nomanifest", 404, R"({"error":"plugin not found"})"},
        {"plainfile", 404, R"({"error":"plugin not found"})"},
        {"..", 404, R"({"error":"plugin not found"})"},
        {".", 404, R"({"error":"plugin not found"})"},
        {"a\\b", 404, R"({"error":"plugin not found"})"},
        {"fifo", 500, R"({"error":"failed to read WASM: not a regular file"})"},
    };
    for (const auto& c : cases) {
        auto r = shell.get("/api/scan/" + c.name);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }

    // Failing verdicts are still 200.
    Json lacking = body_of(shell.get("/api/scan/lacking"));
    EXPECT_EQ(lacking["missing_required_exports"], Json::array({"plugin_update"}));
    // The verdict has two shapes: the plain string "Passed", or an object whose one member is
    // "Failed". Readers must check the type first.
    ASSERT_TRUE(lacking["verdict"].is_object());
    EXPECT_EQ(lacking["verdict"].size(), 1u);
    EXPECT_TRUE(lacking["verdict"].contains("Failed")) << lacking.dump();

    auto foreign_r = shell.get("/api/scan/foreign");
    EXPECT_EQ(foreign_r.status, 200);
    Json foreign = body_of(foreign_r);
    // Imports are reported in the module's order, each with its module name, since the same
    // function name can occur under several.
    EXPECT_EQ(foreign["unknown_host_imports"].dump(),
              R"([{"module":"env","name":"open_socket"},{"module":"wasi_snapshot_preview1","name":"fd_write"}])");
    EXPECT_EQ(foreign["imports_count"], 2);
    // plugin_init, plugin_update and debug_dump; this module exports no memory.
    EXPECT_EQ(foreign["exports_count"], 3);
    EXPECT_FALSE(foreign["verdict"] == "Passed") << foreign.dump();

    auto bad = shell.get("/api/scan/badmanifest");
    // The list leaves this plugin out silently, but asking for it by name brings up the manifest
    // error. Only the start of the text is compared, as the parser's details follow.
    EXPECT_EQ(bad.status, 500);
    EXPECT_TRUE(bad.body.starts_with(R"({"error":"manifest error: failed to parse plugin.toml)")) << bad.body;

    auto garbage = shell.get("/api/scan/garbage");
    EXPECT_EQ(garbage.status, 500);
    EXPECT_TRUE(garbage.body.starts_with(R"({"error":"scan failed: failed to parse WASM payload)")) << garbage.body;
}

// A module is read up to the module limit that the rest of the tool set uses
// (256 MiB), not the 64 MiB of an ordinary file.
TEST_F(EditorShellScanViews, LargeModulesScanUpToTheModuleLimit) {
    // The passing module with a 70 MiB custom section after it.
    fs::path big = plugins / "big" / "big.wasm";
    plugin(plugins / "big", "big");
    wat_to_wasm(big, kPassing);
    std::string module = testing::read_text(big);
    const std::string name = "padding";
    // 70 MiB lies between the 64 MiB limit for ordinary files and the 256 MiB for modules, so the
    // scan passes only if the larger one applies.
    const size_t payload = size_t{70} << 20;
    // A section starts with its id, and 0 marks a custom one, which a WebAssembly reader may skip.
    // Then come the size of the rest, the length of the name, the name and the payload.
    std::string section(1, '\0');
    // Seven bits go out at a time, lowest first, with the high bit set while more follow. The size
    // 1 + 7 + 73400320 = 73400328 becomes 88 80 80 23.
    for (uint64_t size = 1 + name.size() + payload;;) {  // LEB128
        uint8_t byte = size & 0x7F;
        size >>= 7;
        section.push_back(static_cast<char>(size ? byte | 0x80 : byte));
        if (!size) break;
    }
    // The length of the name is a LEB128 number too; 7 is below 128 and so fits in one byte.
    section += static_cast<char>(name.size()) + name;
    section.append(payload, 'p');
    write_text(big, module + section);
    // Without this the test could pass while the file was still small enough for the ordinary
    // limit.
    ASSERT_GT(fs::file_size(big), support::kReadLimit);

    auto r = shell.get("/api/scan/big");
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(body_of(r)["verdict"], "Passed");

    // Past the module limit the read is refused, without reading (a sparse file).
    fs::path huge = plugins / "huge" / "huge.wasm";
    plugin(plugins / "huge", "huge");
    write_text(huge, "");
    // One byte past the limit, 268435456 + 1, so the check is tried right at its edge.
    fs::resize_file(huge, support::kModuleReadLimit + 1);
    auto refused = shell.get("/api/scan/huge");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"j({"error":"failed to read WASM: file is too large (268435457 bytes; the limit is 268435456 bytes)"})j");
}

TEST(EditorShellScanViewsDir, UnreadablePluginsDirectoryIsAnErrorObjectWith200) {
    TempDir dir;
    Shell shell;
    shell.plugins_dir = dir.path() / "missing";
    auto r = shell.get("/api/scan");
    // The status does not tell this failure from a list, so a client has to look for the error
    // member.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"x({"error":"failed to read plugins dir: No such file or directory (os error 2)"})x");
}

TEST(EditorShellSecurityAudit, TheCatalogueFigures) {
    Shell shell;
    auto r = shell.get("/api/security/audit");
    ASSERT_EQ(r.status, 200);
    Json audit = body_of(r);
    EXPECT_EQ(audit.size(), 4u);
    EXPECT_EQ(audit["total"], 64);
    // Asserted, not just expected, because the first element is read further down.
    ASSERT_EQ(audit["functions"].size(), 64u);
    // Both sets are closed: a row with a category or risk outside them fails, so a new one has to
    // be added here too.
    const std::set<std::string> categories = {"Graphics", "Audio", "Input", "Files", "Network", "UI",
                                              "Events", "Timing", "Scene", "Diagnostics", "State"};
    const std::set<std::string> risks = {"None", "Low", "Medium", "High"};
    for (const auto& row : audit["functions"]) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : row.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"category", "min_tier", "name", "notes", "purpose", "rate_limited",
                                                  "risk", "wit_exposed"}));
        EXPECT_TRUE(categories.contains(row["category"].get<std::string>())) << row.dump();
        EXPECT_TRUE(risks.contains(row["risk"].get<std::string>())) << row.dump();
    }
    EXPECT_EQ(audit["functions"][0]["name"], "kernel_log");
    // The four risk counts cover each function once: 0 + 50 + 5 + 9 = 64. The rate-limited count
    // is a separate property and not part of that sum.
    EXPECT_EQ(audit["summary"].dump(),
              R"({"high_risk":0,"low_risk":50,"medium_risk":5,"none_risk":9,"rate_limited_count":2})");
    // The gap is existing minus exposed, for Input 12 - 10 = 2. The focus categories hold 35 of
    // the 64 functions but all 9 gaps, while the totals cover the whole catalogue: 55 + 9 = 64.
    EXPECT_EQ(audit["surface_summary"].dump(),
              R"({"focus_categories":[)"
              R"({"category":"Graphics","existing_count":10,"wit_exposed_count":10,"wit_gap_count":0},)"
              R"({"category":"Audio","existing_count":6,"wit_exposed_count":2,"wit_gap_count":4},)"
              R"({"category":"Input","existing_count":12,"wit_exposed_count":10,"wit_gap_count":2},)"
              R"({"category":"Files","existing_count":4,"wit_exposed_count":3,"wit_gap_count":1},)"
              R"({"category":"Network","existing_count":0,"wit_exposed_count":0,"wit_gap_count":0},)"
              R"({"category":"UI","existing_count":3,"wit_exposed_count":1,"wit_gap_count":2}],)"
              R"("total_host_functions":64,"total_wit_exposed":55,"total_wit_gaps":9})");
    // A second request must give the same bytes, so building the answer may not change or add up
    // any state.
    EXPECT_EQ(shell.get("/api/security/audit").body, r.body);
}

}  // namespace
}  // namespace kq::editor
