// The host-function catalogue: fixed data and the queries over it.
#include "kernel/host_fn_audit/host_fn_audit.hpp"

#include <algorithm>
#include <array>

namespace kq {
namespace {

// A catalogue row with the category its name belongs to.
struct CatalogueRow {
    // The constructor copies this part alone into a bureau's `entries`, so the pairing with
    // `category` survives only in this table.
    HostFnEntry entry;
    // Read back through `HostFnEntry::category()`, which finds the row again by name. Names
    // therefore have to stay unique in the table: with a duplicate, the first row's category would
    // answer for both.
    HostFnCategory category;
};

// Every row may be called from every tier (min_tier 5).
constexpr std::array<CatalogueRow, 64> kCatalogue = {{
    {{"kernel_log",
      "Log a message with [plugin] prefix",
      "Rate limited to prevent log flooding",
      5, RiskLevel::Low, true},
     HostFnCategory::State},
    {{"kernel_print",
      "Print clean output to stdout (no prefix, no newline)",
      "Rate limited to prevent output flooding",
      5, RiskLevel::Low, true},
     HostFnCategory::State},
    {{"kernel_read_line",
      "Blocking stdin read into plugin memory",
      "Sideloaded plugins trigger security warning",
      5, RiskLevel::Medium, false},
     HostFnCategory::Files},
    {{"kernel_random",
      "Generate random integer in inclusive range",
      "Pure computation, no side effects",
      5, RiskLevel::None, false},
     HostFnCategory::Timing},
    {{"event_register",
      "Register an event kind by name, returns kind ID",
      "Idempotent registration",
      5, RiskLevel::Low, false},
     HostFnCategory::Events},
    {{"event_subscribe",
      "Subscribe current plugin to an event kind",
      "Vogon Customs enforces DeclaredOnly for Tier 3+",
      5, RiskLevel::Medium, false},
     HostFnCategory::Events},
    {{"event_emit",
      "Emit an event with payload to the event bus",
      "Vogon Customs enforces DeclaredOnly for Tier 3+; intercepts kernel subsystem events",
      5, RiskLevel::Medium, false},
     HostFnCategory::Events},
    {{"kernel_theme_get",
      "Synchronous Babel Fish theme key lookup",
      "Read-only theme store access",
      5, RiskLevel::Low, false},
     HostFnCategory::State},
    {{"kernel_action_pressed",
      "Synchronous Babel Map action poll (is key held?)",
      "Read-only input state query",
      5, RiskLevel::Low, false},
     HostFnCategory::Input},
    {{"kernel_timestamp_ms",
      "Milliseconds elapsed since engine start",
      "Pure computation, returns elapsed time",
      5, RiskLevel::None, false},
     HostFnCategory::Timing},
    {{"kernel_key_held",
      "Check if a key is currently held down",
      "Read-only input state query",
      5, RiskLevel::Low, false},
     HostFnCategory::Input},
    {{"kernel_key_pressed",
      "Check if a key was just pressed this frame",
      "Read-only input state query (edge detection)",
      5, RiskLevel::Low, false},
     HostFnCategory::Input},
    {{"kernel_key_released",
      "Check if a key was just released this frame",
      "Read-only input state query (edge detection)",
      5, RiskLevel::Low, false},
     HostFnCategory::Input},
    {{"kernel_mouse_x",
      "Get current mouse X position",
      "Read-only mouse state query",
      5, RiskLevel::Low, false},
     HostFnCategory::Input},
    {{"kernel_mouse_y",
      "Get current mouse Y position",
      "Read-only mouse state query",
      5, RiskLevel::Low, false},
     HostFnCategory::Input},
    {{"kernel_mouse_button_held",
      "Check if a mouse button is currently held",
      "Read-only mouse state query",
      5, RiskLevel::Low, false},
     HostFnCategory::Input},
    {{"kernel_mouse_clicked",
      "Check if a mouse button was just clicked this frame",
      "Read-only mouse edge query",
      5, RiskLevel::Low, false},
     HostFnCategory::Input},
    {{"kernel_mouse_scroll",
      "Get current frame mouse scroll delta",
      "Read-only mouse scroll query",
      5, RiskLevel::Low, false},
     HostFnCategory::Input},
    {{"kernel_dt",
      "Current frame delta time in milliseconds",
      "Pure computation, returns frame timing",
      5, RiskLevel::None, false},
     HostFnCategory::Timing},
    {{"kernel_elapsed_secs",
      "Seconds elapsed since engine start",
      "Pure computation, returns elapsed time",
      5, RiskLevel::None, false},
     HostFnCategory::Timing},
    {{"kernel_frame_count",
      "Total frames elapsed since engine start",
      "Pure computation, returns frame counter",
      5, RiskLevel::None, false},
     HostFnCategory::Timing},
    {{"kernel_fps",
      "Approximate frames per second (1000/dt)",
      "Pure computation, derived from delta time",
      5, RiskLevel::None, false},
     HostFnCategory::Timing},
    {{"kernel_random_f32",
      "Random float in [0.0, 1.0)",
      "Pure computation, no side effects",
      5, RiskLevel::None, false},
     HostFnCategory::Timing},
    {{"kernel_save_state",
      "Save plugin state bytes to kernel cache",
      "Writes to per-plugin state cache",
      5, RiskLevel::Low, false},
     HostFnCategory::Files},
    {{"kernel_load_state",
      "Load plugin state bytes from kernel cache",
      "Reads from per-plugin state cache",
      5, RiskLevel::Low, false},
     HostFnCategory::Files},
    {{"kernel_set_timer",
      "Set a one-shot named timer",
      "Creates per-plugin timer entry",
      5, RiskLevel::Low, false},
     HostFnCategory::Timing},
    {{"kernel_set_interval",
      "Set a repeating named interval timer",
      "Creates per-plugin repeating timer entry",
      5, RiskLevel::Low, false},
     HostFnCategory::Timing},
    {{"kernel_timer_done",
      "Check if a named timer has fired",
      "Read-and-clear timer fired flag",
      5, RiskLevel::Low, false},
     HostFnCategory::Timing},
    {{"kernel_cancel_timer",
      "Cancel a named timer or interval",
      "Removes per-plugin timer entry",
      5, RiskLevel::Low, false},
     HostFnCategory::Timing},
    {{"kernel_gamepad_axis",
      "Sirius Sticks — synchronous gamepad axis query",
      "Read-only gamepad state query",
      5, RiskLevel::Low, false},
     HostFnCategory::Input},
    {{"kernel_gamepad_button",
      "Sirius Sticks — synchronous gamepad button query",
      "Read-only gamepad state query",
      5, RiskLevel::Low, false},
     HostFnCategory::Input},
    {{"kernel_gamepad_connected",
      "Sirius Sticks — gamepad connected status query",
      "Read-only gamepad state query",
      5, RiskLevel::Low, false},
     HostFnCategory::Input},
    {{"kernel_screen_width",
      "Screen width in pixels",
      "Read-only screen dimensions query",
      5, RiskLevel::Low, false},
     HostFnCategory::State},
    {{"kernel_screen_height",
      "Screen height in pixels",
      "Read-only screen dimensions query",
      5, RiskLevel::Low, false},
     HostFnCategory::State},
    {{"kernel_emit_named",
      "Convenience emit — emit event by name string with payload",
      "Same as event_emit but by name string",
      5, RiskLevel::Medium, false},
     HostFnCategory::Events},
    {{"kernel_play_sound",
      "Play sound effect by numeric asset ID",
      "Emits audio:play_sound event",
      5, RiskLevel::Low, false},
     HostFnCategory::Audio},
    {{"kernel_play_music",
      "Play music track by numeric asset ID",
      "Emits audio:play_music event",
      5, RiskLevel::Low, false},
     HostFnCategory::Audio},
    {{"kernel_stop_music",
      "Stop music track by numeric asset ID",
      "Emits audio:stop_music event",
      5, RiskLevel::Low, false},
     HostFnCategory::Audio},
    {{"kernel_set_music_volume",
      "Set music channel volume",
      "Emits audio:set_volume for the music channel",
      5, RiskLevel::Low, false},
     HostFnCategory::Audio},
    {{"kernel_draw_rect",
      "Draw a filled rectangle",
      "Emits render:rect event",
      5, RiskLevel::Low, false},
     HostFnCategory::Graphics},
    {{"kernel_draw_circle",
      "Draw a filled circle",
      "Emits render:circle event",
      5, RiskLevel::Low, false},
     HostFnCategory::Graphics},
    {{"kernel_draw_line",
      "Draw a line segment",
      "Emits render:line event",
      5, RiskLevel::Low, false},
     HostFnCategory::Graphics},
    {{"kernel_draw_text",
      "Draw text at a position",
      "Emits render:text event",
      5, RiskLevel::Low, false},
     HostFnCategory::Graphics},
    {{"kernel_draw_sprite",
      "Draw sprite using default source rect and tint",
      "Emits render:sprite event",
      5, RiskLevel::Low, false},
     HostFnCategory::Graphics},
    {{"kernel_draw_sprite_ex",
      "Draw sprite with scale, rotation, flip, and tint",
      "Extended sprite rendering via render:sprite event",
      5, RiskLevel::Low, false},
     HostFnCategory::Graphics},
    {{"kernel_play_sound_name",
      "Play sound effect by filename string",
      "Emits audio:play_sound_name event with name payload",
      5, RiskLevel::Low, false},
     HostFnCategory::Audio},
    {{"kernel_play_music_name",
      "Play music track by filename string",
      "Emits audio:play_music_name event with name payload",
      5, RiskLevel::Low, false},
     HostFnCategory::Audio},
    {{"kernel_camera_follow",
      "Set 2D camera follow target position",
      "Stores camera target and emits camera:follow event",
      5, RiskLevel::Low, false},
     HostFnCategory::Graphics},
    {{"kernel_camera_zoom",
      "Set 2D camera zoom level",
      "Stores zoom level and emits camera:zoom event",
      5, RiskLevel::Low, false},
     HostFnCategory::Graphics},
    {{"kernel_get_setting",
      "Read plugin setting value from the plugin settings store",
      "Reads cached .settings.json data into caller memory",
      5, RiskLevel::Low, false},
     HostFnCategory::Files},
    {{"kernel_set_title",
      "Set window/game title string",
      "Stores title and emits window:set_title event",
      5, RiskLevel::Low, false},
     HostFnCategory::UI},
    {{"kernel_set_widget_value",
      "Update a status widget value and broadcast it to other plugins",
      "Writes per-plugin widget state and queues cross-plugin updates",
      5, RiskLevel::Low, false},
     HostFnCategory::UI},
    {{"kernel_pop_widget_update",
      "Pop the next queued widget update for the current plugin",
      "Reads queued UI widget updates into caller memory",
      5, RiskLevel::Low, false},
     HostFnCategory::UI},
    {{"kernel_draw_rect_outline",
      "Draw hollow rectangle outline",
      "Emits render:rect_outline event",
      5, RiskLevel::Low, false},
     HostFnCategory::Graphics},
    {{"kernel_draw_text_centered",
      "Draw text centered on a point",
      "Emits render:text_centered event",
      5, RiskLevel::Low, false},
     HostFnCategory::Graphics},
    {{"kernel_event_count",
      "Events dispatched this frame (diagnostic)",
      "Read-only diagnostic counter",
      5, RiskLevel::None, false},
     HostFnCategory::Diagnostics},
    {{"kernel_plugin_name",
      "Returns current plugin name (self-identification)",
      "Writes plugin name into caller buffer",
      5, RiskLevel::Low, false},
     HostFnCategory::Diagnostics},
    {{"kernel_get_version",
      "Returns engine version string",
      "Read-only version query",
      5, RiskLevel::None, false},
     HostFnCategory::Diagnostics},
    {{"kernel_spawn_entity",
      "Spawn a new entity in the ECS World (Krikkit Direct API)",
      "Creates entity, emits ecs:entity_spawned",
      5, RiskLevel::Low, false},
     HostFnCategory::Scene},
    {{"kernel_despawn",
      "Despawn an entity by ID (Krikkit Direct API)",
      "Destructive: removes entity from World, emits ecs:entity_despawned",
      5, RiskLevel::Medium, false},
     HostFnCategory::Scene},
    {{"kernel_entity_exists",
      "Check if entity exists in World (Krikkit Direct API)",
      "Read-only existence check",
      5, RiskLevel::Low, false},
     HostFnCategory::Scene},
    {{"kernel_set_pos",
      "Set entity 2D position (Krikkit Direct API)",
      "Stores position in pos2d HashMap",
      5, RiskLevel::Low, false},
     HostFnCategory::Scene},
    {{"kernel_get_pos_x",
      "Get entity X position (Krikkit Direct API)",
      "Read-only position query, returns 0.0 if not set",
      5, RiskLevel::Low, false},
     HostFnCategory::Scene},
    {{"kernel_get_pos_y",
      "Get entity Y position (Krikkit Direct API)",
      "Read-only position query, returns 0.0 if not set",
      5, RiskLevel::Low, false},
     HostFnCategory::Scene},
}};

// Host functions that the plugin WIT interface does not expose yet.
constexpr std::array<std::string_view, 9> kWitGaps = {
    "kernel_play_sound",   "kernel_play_music",       "kernel_stop_music",
    "kernel_set_music_volume", "kernel_mouse_clicked", "kernel_mouse_scroll",
    "kernel_get_setting",  "kernel_set_widget_value", "kernel_pop_widget_update",
};

// The categories that get their own row in the surface summary, in the order the rows are
// reported. Events, Timing, Scene, Diagnostics and State are left out here and show up only in the
// summary's totals. Network is listed although no catalogue row carries it, so the report still
// has a row for it, with zero counts for the built-in entries. Keep the array size in step with
// the list: a size larger than the list would pad it with zero-valued categories.
constexpr std::array<HostFnCategory, 6> kFocusCategories = {
    HostFnCategory::Graphics, HostFnCategory::Audio, HostFnCategory::Input,
    HostFnCategory::Files,    HostFnCategory::Network, HostFnCategory::UI,
};

// Shared filter behind the bureau's list queries. It returns pointers into `entries` instead of
// copies, in the order of the vector, and an empty vector when nothing matches. The pointers last
// only as long as the vector's elements stay where they are: destroying the bureau, or growing
// `entries` past its capacity, leaves them dangling.
template <typename Pred>
std::vector<const HostFnEntry*> select(const std::vector<HostFnEntry>& entries, Pred pred) {
    std::vector<const HostFnEntry*> out;
    // The loop variable has to be a reference. Iterating by value would store the address of a
    // copy that dies at the end of each pass.
    for (const auto& entry : entries)
        if (pred(entry)) out.push_back(&entry);
    return out;
}

// Adds one entry to a running summary; both `risk_summary` overloads go through here, so they
// cannot count differently. An entry lands in exactly one of the four risk counters, which means
// those counters add up to the number of entries counted.
void count_risk(RiskSummary& summary, const HostFnEntry& entry) {
    switch (entry.risk) {
        case RiskLevel::None: ++summary.none_risk; break;
        case RiskLevel::Low: ++summary.low_risk; break;
        case RiskLevel::High: ++summary.high_risk; break;
        // Medium has no case of its own and is counted here, together with any value outside the
        // named levels. A level newly added to the enum would also be counted as medium until it
        // gets a case.
        default: ++summary.medium_risk; break;
    }
    // Independent of the risk level: a rate-limited Low entry such as `kernel_log` raises both
    // `low_risk` and this counter, so this one must not be added to the risk total.
    if (entry.rate_limited) ++summary.rate_limited_count;
}

// Subtraction that stops at zero, since a plain unsigned `a - b` with `b` larger would wrap round
// to a huge count. For example, 6 and 2 give 4, while 2 and 6 give 0.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// The views returned refer to string literals, so callers may keep them for the life of the
// program.
std::string_view to_string(RiskLevel risk) {
    // There is deliberately no `default` here to swallow new levels: compilers that check switches
    // over enums can then warn when an enumerator lacks a name.
    switch (risk) {
        case RiskLevel::None: return "None";
        case RiskLevel::Low: return "Low";
        case RiskLevel::Medium: return "Medium";
        case RiskLevel::High: return "High";
    }
    // Reached only by a value that matches no case above, for instance an integer cast to the
    // enum.
    return "Unknown";
}

// Same scheme as the risk overload: literals with static lifetime, one case per category, and a
// fallback after the switch.
std::string_view to_string(HostFnCategory category) {
    switch (category) {
        case HostFnCategory::Graphics: return "Graphics";
        case HostFnCategory::Audio: return "Audio";
        case HostFnCategory::Input: return "Input";
        case HostFnCategory::Files: return "Files";
        case HostFnCategory::Network: return "Network";
        case HostFnCategory::UI: return "UI";
        case HostFnCategory::Events: return "Events";
        case HostFnCategory::Timing: return "Timing";
        case HostFnCategory::Scene: return "Scene";
        case HostFnCategory::Diagnostics: return "Diagnostics";
        case HostFnCategory::State: return "State";
    }
    return "Unknown";
}

// Looks the category up in the static table by name, because the entry itself does not store it.
// The scan is linear, and it works for an entry from any source, not just one held by a bureau;
// the entry's other fields play no part.
HostFnCategory HostFnEntry::category() const {
    for (const auto& row : kCatalogue)
        if (row.entry.name == name) return row.category;
    // The answer for a name that is not in the catalogue. Since no catalogue row is Network, this
    // return is the only way to get that category, and such an entry is counted in the Network row
    // of the surface summary.
    return HostFnCategory::Network;
}

// Exposure is the default and the gap list holds the exceptions, so a new catalogue row counts as
// exposed until its name is added there. A name unknown to the catalogue also yields true.
bool HostFnEntry::wit_exposed() const {
    return std::find(kWitGaps.begin(), kWitGaps.end(), name) == kWitGaps.end();
}

// Each bureau gets its own copy of the 64 entries, in catalogue order. Reserving first means a
// single allocation for the fill.
VogonAuditBureau::VogonAuditBureau() {
    entries.reserve(kCatalogue.size());
    for (const auto& row : kCatalogue) entries.push_back(row.entry);
}

// Exact, case-sensitive match by linear scan. The result points into `entries` and shares the
// lifetime of its elements; callers must not delete it.
const HostFnEntry* VogonAuditBureau::get(std::string_view name) const {
    for (const auto& entry : entries)
        if (entry.name == name) return &entry;
    // An unknown name is an ordinary outcome, so callers have to test for null before using the
    // result.
    return nullptr;
}

// The bound is inclusive and compares the enum's underlying values, so the declaration order of
// `RiskLevel` is what ranks the levels; reordering it would change the result. The catalogue has
// five Medium rows and no High one.
std::vector<const HostFnEntry*> VogonAuditBureau::by_min_risk(RiskLevel min) const {
    return select(entries, [min](const HostFnEntry& e) { return e.risk >= min; });
}

// With the catalogue as it stands this yields two entries, `kernel_log` and `kernel_print`, in
// that order.
std::vector<const HostFnEntry*> VogonAuditBureau::rate_limited() const {
    return select(entries, [](const HostFnEntry& e) { return e.rate_limited; });
}

// Tier 5 is the threshold for being callable from everywhere, so a row with a lower `min_tier`
// would drop out. At present all 64 rows have 5 and the whole catalogue is returned.
std::vector<const HostFnEntry*> VogonAuditBureau::universally_available() const {
    return select(entries, [](const HostFnEntry& e) { return e.min_tier >= 5; });
}

// Works on whatever entries the caller passes, not on a bureau's own list. For the full catalogue
// the result is 9 none, 50 low, 5 medium, 0 high and 2 rate limited.
RiskSummary VogonAuditBureau::risk_summary(std::span<const HostFnEntry> entries) {
    // Nothing is assigned before the increments begin, so the counters depend on the struct's own
    // zero defaults.
    RiskSummary summary;
    for (const auto& entry : entries) count_risk(summary, entry);
    return summary;
}

// Takes the pointer lists that queries such as `by_min_risk` return, so a filtered selection can
// be summarised without copying entries.
RiskSummary VogonAuditBureau::risk_summary(std::span<const HostFnEntry* const> entries) {
    RiskSummary summary;
    // Null pointers are skipped, so the risk counters may add up to less than the length of the
    // span.
    for (const HostFnEntry* entry : entries)
        if (entry) count_risk(summary, *entry);
    return summary;
}

// Builds one row per focus category, then totals over the whole list. The two parts differ in
// scope: for the built-in catalogue the rows cover 35 functions while the total is 64. All nine
// gaps fall in focus categories, so there the rows' gaps do add up to the total.
SurfaceAuditSummary VogonAuditBureau::surface_audit_summary() const {
    SurfaceAuditSummary summary;
    for (HostFnCategory focus : kFocusCategories) {
        // A fresh row for each category, so counts do not carry over from the previous one.
        CategorySurface row;
        row.category = focus;
        for (const auto& entry : entries) {
            // Every call scans the catalogue again, so the work grows with categories times
            // entries times rows. That is small at 64 rows, but worth remembering if the table
            // grows a lot.
            if (entry.category() != focus) continue;
            ++row.existing_count;
            if (entry.wit_exposed()) ++row.wit_exposed_count;
        }
        // Exposed entries are a subset of the existing ones, so the difference is exact. Audio,
        // for instance, has 6 functions of which 4 are on the gap list, giving 6 existing, 2
        // exposed and a gap of 4.
        row.wit_gap_count = saturating_sub(row.existing_count, row.wit_exposed_count);
        // Pushed even when the counts are zero, so readers can rely on six rows in a fixed order.
        summary.focus_categories.push_back(row);
    }
    summary.total_host_functions = entries.size();
    // Counted from the entries again instead of summing the rows above, which would miss the
    // categories outside the focus list.
    for (const auto& entry : entries)
        if (entry.wit_exposed()) ++summary.total_wit_exposed;
    // Needs both totals to be final, so it must come after the loop. The built-in catalogue gives
    // 64 - 55 = 9, the length of the gap list.
    summary.total_wit_gaps = saturating_sub(summary.total_host_functions, summary.total_wit_exposed);
    return summary;
}

}  // namespace kq
