/*
 * Checks the scanner that reads a WebAssembly binary, lists its imports and exports and judges
 * them against a plugin contract. Input comes from prebuilt binaries on disk or from bytes put
 * together with a small chained writer, which can also produce broken files. Tests that expect a
 * successful scan mostly go through one helper that unwraps the report, while tests of refusals
 * call the scanner directly and look at the error chain. The cases move from whole modules to
 * grouped imports, components, nesting, malformed bytes, resource limits and finally scanning by
 * path. The tests share constants but no mutable state, so they can run in any order.
 */
#include "kernel/wasm_scanner/wasm_scanner.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fs.hpp"

namespace {

using kq::ScanReport;
using kq::ScanVerdict;
using kq::WasmImport;
using Bytes = std::vector<uint8_t>;
using Kind = ScanVerdict::Kind;

// KQ_SOURCE_DIR has to be defined by the build as a string. The closing slash matters because file
// names are appended directly.
const std::string kFixtures = std::string(KQ_SOURCE_DIR) + "/tests/kernel/fixtures/wasm/";

// A failed read is recorded as a non-fatal failure and gives empty bytes, so the calling test goes
// on. ASSERT macros can't be used here, since they need a function returning void.
Bytes fixture(const std::string& name) {
    auto text = support::read_file(kFixtures + name);
    EXPECT_TRUE(text.ok()) << name;
    if (!text) return {};
    return Bytes(text->begin(), text->end());
}

// Both values are expected back in the reports. When scanning from memory, wasm_path is just a
// label, and the bytes may come from a differently named fixture.
kq::PluginManifest manifest() {
    kq::PluginManifest m;
    m.name = "orbit-tracker";
    m.wasm_path = "orbit_tracker.wasm";
    return m;
}

// A tiny writer for hand-made binaries (components and grouped imports have
// no text form in the toolchain we test with).
struct Bin {
    Bytes b;
    // The writers return *this, so a whole binary can be built in one expression.
    Bin& byte(uint8_t v) { b.push_back(v); return *this; }
    Bin& raw(std::initializer_list<uint8_t> vs) { b.insert(b.end(), vs); return *this; }
    Bin& raw(const Bytes& vs) { b.insert(b.end(), vs.begin(), vs.end()); return *this; }
    // Writes unsigned LEB128, seven bits per byte with the lowest first. For 1100 the low bits are
    // 0x4C and 8 is left over, giving 0xCC 0x08. The do-while makes zero still produce one byte.
    Bin& leb(uint64_t v) {
        do {
            uint8_t x = v & 0x7F;
            v >>= 7;
            // v has already been shifted, so the continuation bit is set exactly when more bits
            // remain to be written.
            b.push_back(v ? (x | 0x80) : x);
        } while (v);
        return *this;
    }
    // The length prefix counts bytes, not characters, and nothing here checks for UTF-8. An empty
    // string becomes a single 0x00.
    Bin& name(std::string_view s) {
        leb(s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // The size goes before the body, so the body must be complete when it is passed in. The size
    // written here always matches; tests that need a wrong one spell out the bytes with raw().
    Bin& section(uint8_t id, const Bytes& body) { return byte(id).leb(body.size()).raw(body); }
    // Implicit on purpose of use: a chain can be returned or passed wherever Bytes is expected. It
    // copies the buffer, so the result outlives a temporary Bin.
    operator Bytes() const { return b; }
};

// Both headers start with the same four magic bytes, and the next four tell a core module from a
// component. The bad-version cases below overwrite index 4, the first byte after the magic.
const Bytes kModuleHeader = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
const Bytes kComponentHeader = {0x00, 0x61, 0x73, 0x6D, 0x0D, 0x00, 0x01, 0x00};
constexpr uint8_t kImportSection = 2, kExportSection = 7;

// One single-form function import.
Bytes func_import(std::string_view module, std::string_view name) {
    // The 0x00 is the function kind and the zero after it a type index.
    return Bin().name(module).name(name).byte(0x00).leb(0);
}

Bytes import_section(const std::vector<Bytes>& entries) {
    Bin body;
    // The count is of section entries, not of imports: a group holding three names still counts as
    // one.
    body.leb(entries.size());
    for (const auto& e : entries) body.raw(e);
    return body;
}

Bytes export_section(const std::vector<std::string>& names) {
    Bin body;
    body.leb(names.size());
    // Each name is exported as function 0, even one such as "Memory", so these modules test names
    // and not kinds.
    for (const auto& n : names) body.name(n).byte(0x00).leb(0);
    return body;
}

// An empty list leaves its section out, so module({}, {}) is just the eight header bytes. No type
// or function section is written, which means the indices in the entries refer to nothing; the
// passing scans below depend on the scanner not resolving them.
Bytes module(const std::vector<Bytes>& imports, const std::vector<std::string>& exports) {
    Bin m;
    m.raw(kModuleHeader);
    if (!imports.empty()) m.section(kImportSection, import_section(imports));
    if (!exports.empty()) m.section(kExportSection, export_section(exports));
    return m;
}

// Unwraps a scan that should succeed. On an error it records a non-fatal failure and returns a
// default report, so callers can read the fields without touching a missing value.
ScanReport scan_ok(const Bytes& bytes) {
    auto result = kq::scan_wasm(bytes, manifest());
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().joined());
    return result.ok() ? std::move(result).value() : ScanReport{};
}

// --- the contract, on modules built by wat2wasm ------------------------------

TEST(WasmScanner, JudgesRealModulesAgainstTheContract) {
    // One row per binary. Messages are compared as a whole list, so their order counts as well: in
    // the "mixed.wasm" row the unknown import comes before the missing export.
    struct Case {
        const char* file;
        Kind kind;
        std::vector<std::string> messages;
        size_t imports, exports;
    };
    const std::vector<Case> cases = {
        {"passing.wasm", Kind::Passed, {}, 2, 3},
        {"warnings.wasm", Kind::Warnings, {"unrecognized export: debug_dump"}, 2, 4},
        {"draw_rect.wasm", Kind::Failed, {"unknown host import: env::kernel_draw_rect"}, 1, 2},
        {"env_memory.wasm", Kind::Failed, {"unknown host import: env::memory"}, 1, 2},
        {"empty.wasm",
         Kind::Failed,
         {"missing required export: plugin_init", "missing required export: plugin_update"},
         0,
         0},
        // The stray export "helper" gives no message once the scan has failed.
        {"mixed.wasm",
         Kind::Failed,
         {"unknown host import: wasi_snapshot_preview1::fd_write", "missing required export: plugin_update"},
         1,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ScanReport r = scan_ok(fixture(c.file));
        EXPECT_EQ(r.verdict.kind, c.kind);
        EXPECT_EQ(r.verdict.messages, c.messages);
        EXPECT_EQ(r.imports.size(), c.imports);
        EXPECT_EQ(r.exports.size(), c.exports);
        EXPECT_EQ(r.plugin_name, "orbit-tracker");
        // The path comes from the manifest, not from the fixture that supplied the bytes.
        EXPECT_EQ(r.wasm_path, "orbit_tracker.wasm");
    }

    // The table compares just the number of imports and exports; these checks also fix their names
    // and their order in the file.
    ScanReport passing = scan_ok(fixture("passing.wasm"));
    EXPECT_EQ(passing.imports, (std::vector<WasmImport>{{"env", "kernel_log"}, {"env", "event_emit"}}));
    // "memory" is exported here and the verdict is still Passed, so that name is accepted without
    // a warning.
    EXPECT_EQ(passing.exports, (std::vector<std::string>{"memory", "plugin_init", "plugin_update"}));
    EXPECT_TRUE(passing.unknown_host_imports.empty());
    EXPECT_TRUE(passing.missing_required_exports.empty());

    ScanReport empty = scan_ok(fixture("empty.wasm"));
    EXPECT_EQ(empty.missing_required_exports, (std::vector<std::string>{"plugin_init", "plugin_update"}));

    ScanReport mixed = scan_ok(fixture("mixed.wasm"));
    EXPECT_EQ(mixed.unknown_host_imports, (std::vector<WasmImport>{{"wasi_snapshot_preview1", "fd_write"}}));
    EXPECT_EQ(mixed.missing_required_exports, (std::vector<std::string>{"plugin_update"}));
}

TEST(WasmScanner, DecodesEveryImportKindAndExportKind) {
    ScanReport r = scan_ok(fixture("all_kinds.wasm"));
    // Import types differ in length, so misreading one would shift what follows it. Comparing the
    // full ordered list catches that, with a plain function import at the end as a last check.
    const std::vector<WasmImport> expected = {
        {"env", "kernel_random"}, {"env", "table"},   {"host", "refs"},          {"env", "memory"},
        {"host", "shared_memory"}, {"host", "memory64"}, {"env", "counter"},      {"env", "scale"},
        {"host", "vector"},       {"host", "callback"}, {"host", "fault"},        {"env", "kernel_timestamp_ms"},
    };
    EXPECT_EQ(r.imports, expected);
    EXPECT_EQ(r.exports, (std::vector<std::string>{"memory", "exported_table", "exported_global", "exported_tag",
                                                   "plugin_init", "plugin_update", "plugin_on_event",
                                                   "plugin_shutdown"}));
    // Only the two allowed host functions pass, whatever the kind of the rest.
    ASSERT_EQ(r.unknown_host_imports.size(), 10u);
    EXPECT_EQ(r.unknown_host_imports.front(), (WasmImport{"env", "table"}));
    EXPECT_EQ(r.unknown_host_imports.back(), (WasmImport{"host", "fault"}));
    EXPECT_EQ(r.verdict.kind, Kind::Failed);
    // Ten messages for ten unknown imports: exports such as "exported_table" add none because the
    // verdict is already Failed.
    EXPECT_EQ(r.verdict.messages.size(), 10u);
    // Index 3 follows from skipping the allowed kernel_random: table, refs, memory, then
    // shared_memory.
    EXPECT_EQ(r.verdict.messages[3], "unknown host import: host::shared_memory");
}

TEST(WasmScanner, ComparesNamesExactly) {
    ScanReport r = scan_ok(module({func_import("ENV", "kernel_log"), func_import("env", "Kernel_Log")},
                                  {"Plugin_Init", "plugin_init", "plugin_update", "Memory"}));
    // "Plugin_Init" and "Memory" are unrecognized too, but a failed verdict leaves out export
    // warnings.
    EXPECT_EQ(r.verdict.messages, (std::vector<std::string>{"unknown host import: ENV::kernel_log",
                                                             "unknown host import: env::Kernel_Log"}));

    // The same exports without the bad imports, so the warnings hidden above now appear, in export
    // order.
    ScanReport w = scan_ok(module({}, {"Plugin_Init", "plugin_init", "plugin_update", "Memory"}));
    EXPECT_EQ(w.verdict, ScanVerdict::warnings({"unrecognized export: Plugin_Init", "unrecognized export: Memory"}));
}

// --- grouped imports ---------------------------------------------------------

TEST(WasmScanner, ReadsBothGroupedImportForms) {
    // "env" 0x00 0x7F: names each with its own type.
    Bytes group_each = Bin()
                           .name("env")
                           .raw({0x00, 0x7F})
                           .leb(3)
                           .name("kernel_log").raw({0x00, 0x00})
                           .name("kernel_print").raw({0x00, 0x01})
                           .name("kernel_random").raw({0x00, 0x02});
    // The section count is 1 here, yet three imports must come out, each paired with the module
    // name that was written once.
    ScanReport r = scan_ok(module({group_each}, {"plugin_init", "plugin_update"}));
    EXPECT_EQ(r.imports, (std::vector<WasmImport>{{"env", "kernel_log"}, {"env", "kernel_print"}, {"env", "kernel_random"}}));
    EXPECT_TRUE(r.unknown_host_imports.empty());
    EXPECT_EQ(r.verdict, ScanVerdict::passed());

    // "host" 0x00 0x7E: one shared type (a mutable i64 global here), then names;
    // single entries and both group forms keep their order in one section.
    Bytes group_shared = Bin().name("host").raw({0x00, 0x7E}).raw({0x03, 0x7E, 0x01}).leb(2).name("a").name("b");
    Bytes group_tables = Bin()
                             .name("env")
                             .raw({0x00, 0x7F})
                             .leb(2)
                             .name("event_emit").raw({0x00, 0x05})
                             .name("grid").raw({0x01, 0x64, 0x6E, 0x05, 0x01, 0x02});  // (ref any), i64 limits 1..2
    ScanReport mixed = scan_ok(module({func_import("env", "kernel_log"), group_shared, group_tables,
                                       func_import("env", "kernel_timestamp_ms")},
                                      {"plugin_init", "plugin_update"}));
    // Four section entries expand to six imports, 1 + 2 + 2 + 1.
    EXPECT_EQ(mixed.imports, (std::vector<WasmImport>{{"env", "kernel_log"},
                                                      {"host", "a"},
                                                      {"host", "b"},
                                                      {"env", "event_emit"},
                                                      {"env", "grid"},
                                                      {"env", "kernel_timestamp_ms"}}));
    EXPECT_EQ(mixed.verdict.messages,
              (std::vector<std::string>{"unknown host import: host::a", "unknown host import: host::b",
                                        "unknown host import: env::grid"}));

    // An empty group is legal and yields nothing.
    ScanReport none = scan_ok(module({Bin().name("env").raw({0x00, 0x7F}).leb(0)}, {"plugin_init", "plugin_update"}));
    EXPECT_TRUE(none.imports.empty());

    // A single import whose name is empty is not a group.
    ScanReport empty_name = scan_ok(module({Bin().name("env").name("").raw({0x00, 0x00})}, {}));
    // An empty name is the byte 0x00, which is also how a group begins. The following byte
    // decides: 0x7F or 0x7E means a group, while 0x00 here is the ordinary function kind.
    EXPECT_EQ(empty_name.imports, (std::vector<WasmImport>{{"env", ""}}));
}

// --- components --------------------------------------------------------------

Bytes component(const std::vector<std::pair<uint8_t, Bytes>>& sections) {
    // Takes raw section ids and bodies and writes them in list order. With an empty list the
    // result is a bare header, which the scanner accepts.
    Bin c;
    c.raw(kComponentHeader);
    for (const auto& [id, body] : sections) c.section(id, body);
    return c;
}

TEST(WasmScanner, WalksComponentsAndNestedModules) {
    // This module lacks plugin_init and the outer one lacks plugin_update, so the contract is met
    // only if exports from all nested modules are merged.
    Bytes inner_core = module({func_import("other", "x")}, {"plugin_update"});
    Bytes inner_component = component({{1, inner_core}});
    Bytes outer = component({
        {0, Bin().name("producers").raw({1, 2, 3})},        // custom
        {1, module({func_import("env", "kernel_log")}, {"plugin_init"})},  // core module
        // Component-level imports and exports are stepped over, whatever they hold.
        {10, Bin().leb(1).raw({0x00, 0x09, 'w', 'a', 's', 'i', ':', 'c', 'l', 'i', 0x05, 0x00})},
        {4, inner_component},                                // nested component
        {11, Bin().leb(1).raw({0xEE, 0xEE})},
        {7, Bin().leb(0)},                                   // type section
        {9, Bin().leb(0).leb(2).leb(1).leb(2).leb(0)},       // start
        {42, Bin().raw({0xFF, 0xFF})},                       // unknown section id
    });
    ScanReport r = scan_ok(outer);
    // Results follow file order, going down into the nested component when it is reached.
    EXPECT_EQ(r.imports, (std::vector<WasmImport>{{"env", "kernel_log"}, {"other", "x"}}));
    EXPECT_EQ(r.exports, (std::vector<std::string>{"plugin_init", "plugin_update"}));
    // The single message shows that neither required export is reported missing after the merge.
    EXPECT_EQ(r.verdict, ScanVerdict::failed({"unknown host import: other::x"}));

    // A bare component with no core module has nothing to offer.
    ScanReport bare = scan_ok(component({}));
    EXPECT_EQ(bare.missing_required_exports, (std::vector<std::string>{"plugin_init", "plugin_update"}));
}

// The core module counts as a level, so the loop starts at 2: one component plus the module are
// already there. For levels = 3 it wraps once, giving two components around the module. Values
// below 2 still give two levels.
Bytes nested_components(int levels, const Bytes& core) {
    Bytes unit = component({{1, core}});  // the innermost component holds the core module
    for (int i = 2; i < levels; ++i) unit = component({{4, unit}});
    return unit;
}

TEST(WasmScanner, CapsNestingDepth) {
    Bytes core = module({}, {"plugin_init", "plugin_update"});
    // 63 components around one core module: 64 levels in all.
    ScanReport deep = scan_ok(nested_components(kq::kMaxWasmNesting, core));
    EXPECT_EQ(deep.verdict, ScanVerdict::passed());

    auto too_deep = kq::scan_wasm(nested_components(kq::kMaxWasmNesting + 1, core), manifest());
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().message(), "failed to parse WASM payload");
    // The limit is written out in this text, so changing kMaxWasmNesting means changing it here
    // too.
    EXPECT_NE(too_deep.error().chain().back().find("nested deeper than 64"), std::string::npos);
}

// --- malformed input ---------------------------------------------------------

Bytes with_module(std::initializer_list<std::pair<uint8_t, Bytes>> sections) {
    // Unlike module(), this takes section bodies as they are. The size around a body stays correct
    // even when its contents are broken, so the failure has to arise while the section itself is
    // read.
    Bin m;
    m.raw(kModuleHeader);
    for (const auto& [id, body] : sections) m.section(id, body);
    return m;
}

TEST(WasmScanner, AnswersMalformedInputWithTheStageError) {
    // Each string names the stage expected to fail. Headers, section framing and a missing import
    // count belong to the payload; import entries, including a group's count and shared type,
    // belong to the group stage. The compact stages begin once the items inside a 0x7F or 0x7E
    // group are being read.
    const std::string payload = "failed to parse WASM payload";
    const std::string group = "failed to parse import group";
    const std::string compact = "failed to parse compact import";
    const std::string compact2 = "failed to parse compact2 import";
    const std::string exports = "failed to parse export entry";
    auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    Bytes bad_version = kModuleHeader;
    bad_version[4] = 2;
    Bytes bad_component_version = kComponentHeader;
    bad_component_version[4] = 0x0C;
    // The section claims 0x10, that is 16 bytes, but two follow.
    Bytes truncated_section = Bin().raw(kModuleHeader).raw({0x01, 0x10, 0x01, 0x60});
    // Five LEB bytes carry 35 bits, and the final 0x7F sets bits above the 32 that a section size
    // may use.
    Bytes long_leb = Bin().raw(kModuleHeader).raw({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
    // Here and in the next line the section id promises one kind of binary and the nested header
    // announces the other.
    Bytes component_in_module_section = component({{1, component({})}});
    Bytes module_in_component_section = component({{4, module({}, {})}});

    struct Case {
        const char* what;
        Bytes bytes;
        std::string message;
    };
    // Some rows turn on a single byte. In the import name 0xC3 opens a two-byte UTF-8 sequence,
    // but 0x28 cannot continue it. In the negative heap type, 0x40 read as signed LEB128 is -64,
    // because bit 6 is the sign.
    const std::vector<Case> cases = {
        {"empty input", {}, payload},
        {"a text file", text("[plugin]\nname = \"x\"\n"), payload},
        {"magic only", {0x00, 0x61, 0x73, 0x6D}, payload},
        {"unsupported version", bad_version, payload},
        {"unsupported component version", bad_component_version, payload},
        {"section past the end", truncated_section, payload},
        {"section size LEB too long", long_leb, payload},
        {"custom section name past its section", with_module({{0, Bin().leb(9).raw({'a'})}}), payload},
        {"type section without a count", with_module({{1, {}}}), payload},
        {"code section without a count", with_module({{10, {}}}), payload},
        {"data count section with extra bytes", with_module({{12, Bin().leb(1).raw({0x00})}}), payload},
        {"start section with extra bytes", with_module({{8, Bin().leb(0).raw({0x00})}}), payload},
        {"import section without a count", with_module({{2, {}}}), payload},
        {"component in a core module section", component_in_module_section, payload},
        {"core module in a component section", module_in_component_section, payload},
        {"nested section past the enclosing one", component({{1, Bin().raw(kModuleHeader).raw({0x01, 0x09})}}),
         payload},

        {"import cut after its module name", with_module({{2, Bin().leb(1).name("env")}}), group},
        {"unknown import kind", with_module({{2, Bin().leb(1).name("env").name("f").raw({0x05, 0x00})}}), group},
        {"import name not UTF-8", with_module({{2, Bin().leb(1).name("env").raw({0x02, 0xC3, 0x28, 0x00, 0x00})}}),
         group},
        {"data after the last import", with_module({{2, Bin().raw(import_section({func_import("env", "kernel_log")})).raw({0x00})}}),
         group},
        {"bad table limits flags",
         with_module({{2, Bin().leb(1).name("env").name("t").raw({0x01, 0x70, 0x08, 0x01})}}), group},
        {"bad value type of a global",
         with_module({{2, Bin().leb(1).name("env").name("g").raw({0x03, 0x40, 0x00})}}), group},
        {"bad tag attribute", with_module({{2, Bin().leb(1).name("env").name("t").raw({0x04, 0x01, 0x00})}}), group},
        {"grouped import without a count", with_module({{2, Bin().leb(1).name("env").raw({0x00, 0x7F})}}), group},
        {"grouped import with a bad shared type",
         with_module({{2, Bin().leb(1).name("env").raw({0x00, 0x7E, 0x09}).leb(1).name("a")}}), group},
        {"bad import inside a nested module",
         component({{1, with_module({{2, Bin().leb(1).name("env").name("f").raw({0x07})}})}}), group},

        {"grouped import with a bad kind",
         with_module({{2, Bin().leb(1).name("env").raw({0x00, 0x7F}).leb(1).name("f").raw({0x09, 0x00})}}),
         compact},
        {"grouped import cut short",
         with_module({{2, Bin().leb(1).name("env").raw({0x00, 0x7F}).leb(2).name("kernel_log").raw({0x00, 0x00})}}),
         compact},
        {"grouped table import with a negative heap type",
         with_module({{2, Bin().leb(1).name("env").raw({0x00, 0x7F}).leb(1).name("t").raw({0x01, 0x63, 0x40, 0x00, 0x01})}}),
         compact},

        {"shared-type group cut short",
         with_module({{2, Bin().leb(1).name("env").raw({0x00, 0x7E, 0x00, 0x00}).leb(2).name("kernel_log")}}),
         compact2},
        {"shared-type group name not UTF-8",
         with_module({{2, Bin().leb(1).name("env").raw({0x00, 0x7E, 0x00, 0x00}).leb(1).raw({0x01, 0xFF})}}),
         compact2},

        {"unknown export kind", with_module({{7, Bin().leb(1).name("plugin_init").raw({0x05, 0x00})}}), exports},
        {"export cut short", with_module({{7, Bin().leb(2).name("plugin_init").raw({0x00, 0x00}).name("x")}}), exports},
        {"data after the last export", with_module({{7, Bin().raw(export_section({"plugin_init"})).raw({0x00})}}),
         exports},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = kq::scan_wasm(c.bytes, manifest());
        ASSERT_FALSE(result.ok());
        const auto& chain = result.error().chain();
        // The outermost message comes first, followed by one detail. Two entries are expected even
        // for an error inside a nested module, so stages must not wrap each other. ASSERT is
        // needed because chain[1] is read below.
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], c.message);
        // Checks that a position is reported, but not which one.
        EXPECT_NE(chain[1].find("(at offset 0x"), std::string::npos) << chain[1];
    }
}

// Results are dropped because some damaged inputs are still valid: the first eight bytes alone
// form a bare component. What fails the test is a crash, an escaping exception or a hang. Each
// round copies the input, so the cost grows with the square of its size; keep it small.
TEST(WasmScanner, SurvivesEveryTruncationAndByteFlip) {
    // Components and grouped imports together, so every reader path is cut.
    Bytes core = module({Bin().name("env").raw({0x00, 0x7F}).leb(2).name("kernel_log").raw({0x00, 0x00})
                             .name("mem").raw({0x02, 0x0D, 0x01, 0x02, 0x10}),
                         Bin().name("env").raw({0x00, 0x7E, 0x01, 0x63, 0x05, 0x05, 0x01, 0x02}).leb(1).name("t")},
                        {"plugin_init", "plugin_update"});
    Bytes input = component({{1, core}, {4, component({{1, fixture("all_kinds.wasm")}})}});
    // The undamaged input must scan, or the loops below would stop at the same early error and
    // never reach the deeper readers.
    ASSERT_TRUE(kq::scan_wasm(input, manifest()).ok());
    for (size_t n = 0; n < input.size(); ++n) {
        // A separate vector holds just the first n bytes, so an overrun can't quietly land on the
        // real bytes that follow in input.
        Bytes cut(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
        (void)kq::scan_wasm(cut, manifest());
    }
    for (size_t i = 0; i < input.size(); ++i)
        for (uint8_t v : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
            // Starting from a fresh copy keeps the damage to one byte at a time. As LEB128, 0x00
            // and 0x7F end a number with its bits clear or set, while 0x80 and 0xFF make the
            // reader go on into the next byte.
            Bytes flipped = input;
            flipped[i] = v;
            (void)kq::scan_wasm(flipped, manifest());
        }
}

TEST(WasmScanner, RefusesGroupsThatWouldMultiplyMemory) {
    // One long module name shared by many empty names: a small file asking for
    // far more text than it holds.
    std::string long_module(64 * 1024, 'm');
    Bin group;
    group.name(long_module).raw({0x00, 0x7E, 0x00, 0x00}).leb(1100);
    // All the promised names are really present, one zero byte each, so the refusal can't come
    // from running out of data.
    for (int i = 0; i < 1100; ++i) group.name("");
    auto big = kq::scan_wasm(module({group}, {}), manifest());
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().message(), "failed to parse compact2 import");

    Bin many;
    // The module name is short this time, so the number of imports is what gets refused, not the
    // amount of text.
    many.name("env").raw({0x00, 0x7E, 0x00, 0x00}).leb(100'001);
    for (int i = 0; i < 100'001; ++i) many.name("");
    auto counted = kq::scan_wasm(module({many}, {}), manifest());
    ASSERT_FALSE(counted.ok());
    // The outer message would be the same for other faults in such a group, so the innermost one
    // is checked.
    EXPECT_NE(counted.error().chain().back().find("too many imports"), std::string::npos);

    // A count far beyond the data is simply an early end, with nothing reserved.
    auto huge_count = kq::scan_wasm(with_module({{7, Bin().leb(0xFFFFFFFF)}}), manifest());
    ASSERT_FALSE(huge_count.ok());
    // The count is the largest 32-bit value and is itself well formed, so the error belongs to the
    // first export entry and not to the payload.
    EXPECT_EQ(huge_count.error().message(), "failed to parse export entry");
}

// --- files -------------------------------------------------------------------

TEST(WasmScanner, ScansFilesByPath) {
    const std::string path = kFixtures + "warnings.wasm";
    auto r = kq::scan_wasm_file(path, manifest());
    ASSERT_TRUE(r.ok());
    // When scanning by path, the report carries the path that was opened instead of the manifest's
    // wasm_path.
    EXPECT_EQ(r->wasm_path, path);
    EXPECT_EQ(r->plugin_name, "orbit-tracker");
    EXPECT_EQ(r->verdict.kind, Kind::Warnings);

    const std::string missing = kFixtures + "no-such-plugin.wasm";
    auto err = kq::scan_wasm_file(missing, manifest());
    ASSERT_FALSE(err.ok());
    // The second entry is the system's own text for error 2, so this check depends on the
    // platform's wording.
    EXPECT_EQ(err.error().chain(), (std::vector<std::string>{"failed to read WASM file: " + missing,
                                                             "No such file or directory (os error 2)"}));

    // The file exists and can be read, so the failure must come from the parser and not from the
    // read stage.
    auto text = kq::scan_wasm_file(kFixtures + "passing.wat", manifest());
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message(), "failed to parse WASM payload");
}

// Fixes the exact spelling, capitals included, of the three verdict kinds used in these tests.
TEST(WasmScanner, VerdictNames) {
    EXPECT_EQ(kq::to_string(Kind::Passed), "Passed");
    EXPECT_EQ(kq::to_string(Kind::Warnings), "Warnings");
    EXPECT_EQ(kq::to_string(Kind::Failed), "Failed");
}

}  // namespace
