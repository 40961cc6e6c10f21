/*
 * Checks the host function catalogue held by VogonAuditBureau: its 64 rows, the queries over them
 * and the totals drawn from them. A default-constructed bureau arrives already filled, and several
 * expectations name rows by index, so they depend on the order of the table. Queries hand back
 * pointers into the bureau's own entries, so the bureau has to outlive their results. The later
 * tests use hand-made entries and plain enum values to pin what happens away from the catalogue.
 */
#include "kernel/host_fn_audit/host_fn_audit.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kernel/wasm_scanner/wasm_scanner.hpp"

namespace {

using kq::HostFnCategory;
using kq::HostFnEntry;
using kq::RiskLevel;
using kq::VogonAuditBureau;

// Keeps the order of the query result, so comparing against a list of names also checks the order
// of the rows.
std::vector<std::string> names(const std::vector<const HostFnEntry*>& entries) {
    std::vector<std::string> out;
    for (const auto* e : entries) out.emplace_back(e->name);
    return out;
}

TEST(HostFnAudit, CatalogueHasEveryRowInOrder) {
    VogonAuditBureau bureau;
    // A fatal check, because the lines below index up to row 63 and would read past the end of a
    // shorter table.
    ASSERT_EQ(bureau.entries.size(), 64u);

    // The set merges equal names, so reaching 64 below proves that no name occurs twice.
    std::set<std::string_view> unique;
    for (const auto& e : bureau.entries) {
        unique.insert(e.name);
        EXPECT_EQ(e.min_tier, 5) << e.name;
        EXPECT_FALSE(e.purpose.empty()) << e.name;
        EXPECT_FALSE(e.notes.empty()) << e.name;
        // Names outside the catalogue also report Network (see EntriesOutsideTheCatalogue), so a
        // new row whose name has no category of its own would show up here.
        EXPECT_NE(e.category(), HostFnCategory::Network) << e.name;
    }
    EXPECT_EQ(unique.size(), 64u);

    // The scanner's allowed imports are the first ten rows.
    for (size_t i = 0; i < kq::kAllowedHostImports.size(); ++i)
        EXPECT_EQ(bureau.entries[i].name, kq::kAllowedHostImports[i]);

    // A few rows in full, spread over the table (texts byte for byte).
    const HostFnEntry& first = bureau.entries[0];
    EXPECT_EQ(first, (HostFnEntry{"kernel_log", "Log a message with [plugin] prefix",
                                  "Rate limited to prevent log flooding", 5, RiskLevel::Low, true}));
    EXPECT_EQ(first.category(), HostFnCategory::State);
    EXPECT_EQ(bureau.entries[6].notes,
              "Vogon Customs enforces DeclaredOnly for Tier 3+; intercepts kernel subsystem events");
    EXPECT_EQ(bureau.entries[29].purpose, "Sirius Sticks \u2014 synchronous gamepad axis query");
    EXPECT_EQ(bureau.entries[34].purpose, "Convenience emit \u2014 emit event by name string with payload");
    EXPECT_EQ(bureau.entries[49].notes, "Reads cached .settings.json data into caller memory");
    EXPECT_FALSE(bureau.entries[49].wit_exposed());
    EXPECT_EQ(bureau.entries[49].category(), HostFnCategory::Files);
    const HostFnEntry& last = bureau.entries[63];
    EXPECT_EQ(last, (HostFnEntry{"kernel_get_pos_y", "Get entity Y position (Krikkit Direct API)",
                                 "Read-only position query, returns 0.0 if not set", 5, RiskLevel::Low, false}));
    EXPECT_EQ(last.category(), HostFnCategory::Scene);
}

TEST(HostFnAudit, Lookups) {
    VogonAuditBureau bureau;
    ASSERT_NE(bureau.get("kernel_draw_rect"), nullptr);
    // Compares addresses, not contents: the lookup must return the row itself and not a copy.
    EXPECT_EQ(bureau.get("kernel_draw_rect"), &bureau.entries[39]);
    // Names match exactly, including case. A name without a row, the empty one included, gives
    // null.
    EXPECT_EQ(bureau.get("Kernel_Log"), nullptr);
    EXPECT_EQ(bureau.get(""), nullptr);

    // The threshold is inclusive, so asking for Medium keeps the Medium rows, in table order.
    EXPECT_EQ(names(bureau.by_min_risk(RiskLevel::Medium)),
              (std::vector<std::string>{"kernel_read_line", "event_subscribe", "event_emit", "kernel_emit_named",
                                        "kernel_despawn"}));
    EXPECT_TRUE(bureau.by_min_risk(RiskLevel::High).empty());
    EXPECT_EQ(bureau.by_min_risk(RiskLevel::None).size(), 64u);
    // Low drops just the 9 rows rated None: 64 - 9 = 55.
    EXPECT_EQ(bureau.by_min_risk(RiskLevel::Low).size(), 55u);
    EXPECT_EQ(names(bureau.rate_limited()), (std::vector<std::string>{"kernel_log", "kernel_print"}));
    auto everyone = bureau.universally_available();
    // Fatal because front() on an empty vector is undefined.
    ASSERT_EQ(everyone.size(), 64u);
    EXPECT_EQ(everyone.front(), &bureau.entries.front());
}

TEST(HostFnAudit, RiskSummary) {
    VogonAuditBureau bureau;
    // The numbers count None, Low, Medium and High, then the rate limited rows. The first four add
    // up to the table, 9 + 50 + 5 + 0 = 64; the 2 overlaps them, being kernel_log and
    // kernel_print.
    EXPECT_EQ(VogonAuditBureau::risk_summary(bureau.entries), (kq::RiskSummary{9, 50, 5, 0, 2}));
    EXPECT_EQ(VogonAuditBureau::risk_summary(std::vector<HostFnEntry>{}), (kq::RiskSummary{0, 0, 0, 0, 0}));
    // The summary also takes a list of pointers. Neither rate limited function reaches Medium, so
    // the last number falls to 0.
    EXPECT_EQ(VogonAuditBureau::risk_summary(bureau.by_min_risk(RiskLevel::Medium)),
              (kq::RiskSummary{0, 0, 5, 0, 0}));
    // "a" is High and rate limited, "b" is None and not limited, so each of the three counters
    // concerned ends at 1.
    std::vector<HostFnEntry> made = {{"a", "", "", 1, RiskLevel::High, true}, {"b", "", "", 5, RiskLevel::None, false}};
    EXPECT_EQ(VogonAuditBureau::risk_summary(made), (kq::RiskSummary{1, 0, 0, 1, 1}));
}

TEST(HostFnAudit, SurfaceSummary) {
    VogonAuditBureau bureau;
    auto s = bureau.surface_audit_summary();
    // Each row reads category, total, exposed, gaps, with total = exposed + gaps, as in Audio 6 =
    // 2 + 4. Network is listed even though it has no functions. The gaps add up to 0 + 4 + 2 + 1 +
    // 0 + 2 = 9, the full total below, so the other categories have none.
    const std::vector<kq::CategorySurface> expected = {
        {HostFnCategory::Graphics, 10, 10, 0}, {HostFnCategory::Audio, 6, 2, 4}, {HostFnCategory::Input, 12, 10, 2},
        {HostFnCategory::Files, 4, 3, 1},      {HostFnCategory::Network, 0, 0, 0}, {HostFnCategory::UI, 3, 1, 2},
    };
    EXPECT_EQ(s.focus_categories, expected);
    EXPECT_EQ(s.total_host_functions, 64u);
    EXPECT_EQ(s.total_wit_exposed, 55u);
    EXPECT_EQ(s.total_wit_gaps, 9u);

    // The categories outside the focus six.
    std::map<HostFnCategory, int> others;
    // These five come to 5 + 11 + 4 + 6 + 3 = 29, and the focus six hold 35, which together make
    // the 64 rows.
    for (const auto& e : bureau.entries) ++others[e.category()];
    EXPECT_EQ(others[HostFnCategory::State], 5);
    EXPECT_EQ(others[HostFnCategory::Timing], 11);
    EXPECT_EQ(others[HostFnCategory::Events], 4);
    EXPECT_EQ(others[HostFnCategory::Scene], 6);
    EXPECT_EQ(others[HostFnCategory::Diagnostics], 3);
}

TEST(HostFnAudit, EntriesOutsideTheCatalogue) {
    HostFnEntry stranger{"kernel_open_socket", "", "", 1, RiskLevel::High, false};
    EXPECT_EQ(stranger.category(), HostFnCategory::Network);
    // An unknown name counts as exposed, so a true answer does not prove that the function exists
    // in the catalogue.
    EXPECT_TRUE(stranger.wit_exposed());
    EXPECT_EQ(HostFnEntry{}.category(), HostFnCategory::Network);
    EXPECT_TRUE(HostFnEntry{}.wit_exposed());
}

TEST(HostFnAudit, DisplayTexts) {
    EXPECT_EQ(kq::to_string(RiskLevel::None), "None");
    EXPECT_EQ(kq::to_string(RiskLevel::Medium), "Medium");
    EXPECT_EQ(kq::to_string(RiskLevel::High), "High");
    EXPECT_EQ(kq::to_string(HostFnCategory::Graphics), "Graphics");
    EXPECT_EQ(kq::to_string(HostFnCategory::UI), "UI");
    EXPECT_EQ(kq::to_string(HostFnCategory::Diagnostics), "Diagnostics");
    EXPECT_EQ(kq::to_string(HostFnCategory::State), "State");
    // Pins the underlying numbers, so reordering the enumerators fails here even when the texts
    // still match.
    EXPECT_EQ(static_cast<int>(HostFnCategory::State), 10);
    EXPECT_EQ(static_cast<int>(RiskLevel::High), 3);
}

}  // namespace
