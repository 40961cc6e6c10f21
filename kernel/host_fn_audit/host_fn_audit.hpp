// The host-function catalogue and its audit: all 64 host functions that
// plugins may import from "env", each with its purpose, audit notes, the
// least-trusted tier allowed to call it, a risk level and a rate-limit flag;
// a category and the WIT exposure follow from the name. `VogonAuditBureau`
// holds the catalogue and answers queries and summaries over it.
//
// The catalogue is fixed data: no I/O, no state changes, no failures.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kq {

// Ordered by value.
enum class RiskLevel : uint8_t { None = 0, Low = 1, Medium = 2, High = 3 };

// "None" / "Low" / "Medium" / "High".
std::string_view to_string(RiskLevel risk);

enum class HostFnCategory : uint8_t {
    Graphics = 0,
    Audio = 1,
    Input = 2,
    Files = 3,
    Network = 4,
    UI = 5,
    Events = 6,
    Timing = 7,
    Scene = 8,
    Diagnostics = 9,
    State = 10,
};

// The display text, equal to the name: "Graphics", "Audio", ..., "State".
std::string_view to_string(HostFnCategory category);

// One row of the catalogue. The texts of the catalogue's rows are constants;
// an entry built by a caller must keep its texts alive as long as the entry.
struct HostFnEntry {
    std::string_view name;     // the import name
    std::string_view purpose;  // one line on what it does
    std::string_view notes;    // one line of audit notes
    uint8_t min_tier = 5;      // highest trust-tier number still allowed to call it (5: every tier)
    RiskLevel risk = RiskLevel::None;
    bool rate_limited = false;

    // The category of the catalogue row with this exact name; Network for any
    // name outside the catalogue (no catalogued function is in Network).
    HostFnCategory category() const;
    // Whether the function is exposed in the plugin WIT interface: false for
    // the nine known gaps, true for every other name.
    bool wit_exposed() const;

    bool operator==(const HostFnEntry&) const = default;
};

struct RiskSummary {
    uint64_t none_risk = 0;
    uint64_t low_risk = 0;
    uint64_t medium_risk = 0;
    uint64_t high_risk = 0;
    uint64_t rate_limited_count = 0;
    bool operator==(const RiskSummary&) const = default;
};

struct CategorySurface {
    HostFnCategory category = HostFnCategory::Graphics;
    uint64_t existing_count = 0;
    uint64_t wit_exposed_count = 0;
    uint64_t wit_gap_count = 0;
    bool operator==(const CategorySurface&) const = default;
};

struct SurfaceAuditSummary {
    // Graphics, Audio, Input, Files, Network, UI, in that order.
    std::vector<CategorySurface> focus_categories;
    // Over every category, not only the focus ones.
    uint64_t total_host_functions = 0;
    uint64_t total_wit_exposed = 0;
    uint64_t total_wit_gaps = 0;
    bool operator==(const SurfaceAuditSummary&) const = default;
};

class VogonAuditBureau {
public:
    // The bureau with the 64 catalogue rows, in catalogue order.
    VogonAuditBureau();

    // The catalogue rows, in catalogue order.
    std::vector<HostFnEntry> entries;

    // The row with exactly this name; nullptr when there is none.
    const HostFnEntry* get(std::string_view name) const;
    // Rows whose risk is at least `min`, in catalogue order.
    std::vector<const HostFnEntry*> by_min_risk(RiskLevel min) const;
    // Rows whose calls are rate-limited, in catalogue order.
    std::vector<const HostFnEntry*> rate_limited() const;
    // Rows callable from every tier (min_tier 5 or more), in catalogue order.
    std::vector<const HostFnEntry*> universally_available() const;

    // Counts of the given rows by risk, and of the rate-limited ones.
    static RiskSummary risk_summary(std::span<const HostFnEntry> entries);
    static RiskSummary risk_summary(std::span<const HostFnEntry* const> entries);

    // Existing, WIT-exposed and gap counts per focus category, and totals.
    SurfaceAuditSummary surface_audit_summary() const;
};

}  // namespace kq
