/*
 * Tests the registry that collects flags against plugins and derives a status from them.
 * submit_flag returns the new count and the status: a plugin is hidden when its count reaches the
 * threshold, unless it was cleared or delisted by hand, and the later of those two calls decides.
 * Delisting is kept apart from the flags, so a plugin can be delisted without having any. The
 * remaining tests cover the text form of reasons and the JSON form of snapshots.
 */
#include "kernel/flagging/flagging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace kq::flagging;
using support::json::dump;

namespace {

// A set, because the tests do not rely on the order in which the registry lists plugins.
std::set<std::string> names_of(const std::vector<FlagSummary>& list) {
    std::set<std::string> out;
    for (const auto& s : list) out.insert(s.plugin_name);
    return out;
}

}  // namespace

TEST(FlagRegistry, DefaultThresholdHidesOnThirdFlag) {
    FlagRegistry reg;
    EXPECT_EQ(reg.threshold(), 3u);
    // The pair is the count after this flag and the resulting status: 1 and 2 are below the
    // threshold of 3, and the third flag hides the plugin.
    EXPECT_EQ(reg.submit_flag("p", FlagReason::crash(), std::nullopt), std::make_pair(size_t{1}, FlagStatus::Active));
    EXPECT_EQ(reg.submit_flag("p", FlagReason::crash(), std::nullopt), std::make_pair(size_t{2}, FlagStatus::Active));
    EXPECT_EQ(reg.submit_flag("p", FlagReason::crash(), std::nullopt),
              std::make_pair(size_t{3}, FlagStatus::AutoHidden));
    // Hidden stays hidden; repeated reasons all count.
    EXPECT_EQ(reg.submit_flag("p", FlagReason::crash(), std::nullopt),
              std::make_pair(size_t{4}, FlagStatus::AutoHidden));
    // An unknown name has the status Active, not an error.
    EXPECT_EQ(reg.get_status("P"), FlagStatus::Active);  // names are exact
}

TEST(FlagRegistry, SmallThresholds) {
    // One flag is at or above both thresholds, so 0 and 1 act alike on the first flag.
    for (size_t threshold : {size_t{0}, size_t{1}}) {
        auto reg = FlagRegistry::with_threshold(threshold);
        EXPECT_EQ(reg.submit_flag("p", FlagReason::incompatibility(), std::nullopt),
                  std::make_pair(size_t{1}, FlagStatus::AutoHidden))
            << threshold;
    }
}

TEST(FlagRegistry, DelistWithoutFlags) {
    FlagRegistry reg;
    reg.emergency_delist("ghost");
    EXPECT_EQ(reg.get_status("ghost"), FlagStatus::Delisted);
    EXPECT_EQ(reg.list_delisted(), std::vector<std::string>{"ghost"});
    EXPECT_EQ(reg.flag_count("ghost"), 0u);
    // The status is known but there is no summary and no snapshot, since both describe flags.
    EXPECT_FALSE(reg.get_summary("ghost").has_value());
    EXPECT_TRUE(reg.snapshot_all().empty());
    EXPECT_TRUE(reg.list_flagged().empty());
}

TEST(FlagRegistry, ClearKeepsFlagsAndBlocksHiding) {
    FlagRegistry reg;
    // Three flags reach the default threshold, so clearing starts from a hidden plugin.
    for (int i = 0; i < 3; ++i) reg.submit_flag("p", FlagReason::crash(), std::nullopt);
    reg.clear_flags("p");
    EXPECT_EQ(reg.get_status("p"), FlagStatus::Cleared);
    EXPECT_EQ(reg.flag_count("p"), 3u);
    // The fourth flag is counted, and 4 is above the threshold, yet the status stays Cleared.
    EXPECT_EQ(reg.submit_flag("p", FlagReason::crash(), std::nullopt), std::make_pair(size_t{4}, FlagStatus::Cleared));
    auto summary = reg.get_summary("p");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->flag_count, 4u);
    EXPECT_EQ(summary->status, FlagStatus::Cleared);

    // Delisting overrides clearing and the other way round; flags never hide
    // a delisted plugin.
    reg.emergency_delist("p");
    EXPECT_EQ(reg.submit_flag("p", FlagReason::crash(), std::nullopt), std::make_pair(size_t{5}, FlagStatus::Delisted));
    reg.clear_flags("p");
    EXPECT_EQ(reg.get_status("p"), FlagStatus::Cleared);
    // Clearing also takes the plugin off the delisted list, not only out of its status.
    EXPECT_TRUE(reg.list_delisted().empty());
}

TEST(FlagRegistry, Listings) {
    FlagRegistry reg;
    EXPECT_TRUE(reg.list_flagged().empty());
    EXPECT_TRUE(reg.list_auto_hidden().empty());
    EXPECT_TRUE(reg.list_delisted().empty());
    EXPECT_TRUE(reg.snapshot_all().empty());

    for (int i = 0; i < 3; ++i) reg.submit_flag("hidden", FlagReason::malicious_behavior(), std::nullopt);
    reg.submit_flag("active", FlagReason::crash(), std::nullopt);
    // One flag and then a delisting: "gone" is both flagged and delisted, so it must turn up in
    // both lists.
    reg.submit_flag("gone", FlagReason::crash(), std::nullopt);
    reg.emergency_delist("gone");
    reg.emergency_delist("never-flagged");

    EXPECT_EQ(names_of(reg.list_flagged()), (std::set<std::string>{"hidden", "active", "gone"}));
    EXPECT_EQ(names_of(reg.list_auto_hidden()), (std::set<std::string>{"hidden"}));
    auto delisted = reg.list_delisted();
    EXPECT_EQ(std::set<std::string>(delisted.begin(), delisted.end()),
              (std::set<std::string>{"gone", "never-flagged"}));
    auto snaps = reg.snapshot_all();
    // "never-flagged" has no snapshot, so three plugins are left.
    ASSERT_EQ(snaps.size(), 3u);
    auto hidden = std::find_if(snaps.begin(), snaps.end(), [](auto& s) { return s.plugin_name == "hidden"; });
    // Stops the test when the plugin is missing, because the lines below read through the
    // iterator.
    ASSERT_NE(hidden, snaps.end());
    EXPECT_EQ(hidden->status, "AutoHidden");
    EXPECT_EQ(hidden->flag_count, 3u);
}

TEST(FlagReason, TextForms) {
    struct Case {
        FlagReason reason;
        std::string text;
    } cases[] = {
        {FlagReason::malicious_behavior(), "MaliciousBehavior"},
        {FlagReason::crash(), "Crash"},
        {FlagReason::incompatibility(), "Incompatibility"},
        {FlagReason::misleading_description(), "MisleadingDescription"},
        {FlagReason::other("ok"), "Other(\"ok\")"},
        {FlagReason::other(""), "Other(\"\")"},
        {FlagReason::other("say \"hi\""), R"x(Other("say \"hi\""))x"},
        {FlagReason::other("a\\b"), R"x(Other("a\\b"))x"},
        {FlagReason::other(std::string("n\nr\rt\tz\0", 8)), R"x(Other("n\nr\rt\tz\0"))x"},
        {FlagReason::other("it's ok"), "Other(\"it's ok\")"},
        {FlagReason::other("\x01\x1f\x7f"), R"x(Other("\u{1}\u{1f}\u{7f}"))x"},
        // Combining acute, no-break space, zero-width space, line separator.
        {FlagReason::other("e\xcc\x81"), R"x(Other("e\u{301}"))x"},
        {FlagReason::other("a\xc2\xa0" "b"), R"x(Other("a\u{a0}b"))x"},
        {FlagReason::other("\xe2\x80\x8b\xe2\x80\xa8"), R"x(Other("\u{200b}\u{2028}"))x"},
        // Printable non-ASCII stays raw.
        {FlagReason::other("caf\xc3\xa9 \xf0\x9f\x98\x80"), "Other(\"caf\xc3\xa9 \xf0\x9f\x98\x80\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.reason.text(), c.text);
}

TEST(FlagSnapshot, JsonFormsInFieldOrder) {
    using namespace std::chrono;
    FlagSummary summary;
    summary.plugin_name = "p";
    summary.status = FlagStatus::AutoHidden;
    // 1700000000999 milliseconds become 1700000000 seconds: the fraction is dropped, not rounded
    // up. The missing details must be written as null.
    summary.flags.push_back({"p", FlagReason::other("ok"), std::nullopt,
                             system_clock::time_point(milliseconds(1700000000999))});
    // Five seconds before the epoch is written as 0, not as a negative or wrapped number.
    summary.flags.push_back({"p", FlagReason::crash(), std::string("boom \"x\""),
                             system_clock::time_point(seconds(-5))});
    // The summary is built by hand here without a registry, so the count has to be set as well.
    summary.flag_count = summary.flags.size();
    auto snap = summary.to_snapshot();
    // Comparing the text rather than the parsed value also fixes the order of the fields.
    EXPECT_EQ(dump(snap.to_json()),
              R"js({"plugin_name":"p","flag_count":2,"status":"AutoHidden","flags":[)js"
              R"js({"reason":"Other(\"ok\")","details":null,"flagged_at_unix":1700000000},)js"
              R"js({"reason":"Crash","details":"boom \"x\"","flagged_at_unix":0}]})js");
}

TEST(FlagRegistry, FlagTimeComesFromTheClock) {
    FlagRegistry reg;
    // The flag's time must lie between two readings of the clock. All three are cut to whole
    // seconds and may be equal, so the comparisons below include the bounds.
    auto before = unix_seconds(std::chrono::system_clock::now());
    reg.submit_flag("p", FlagReason::crash(), std::string("details"));
    auto after = unix_seconds(std::chrono::system_clock::now());
    auto snaps = reg.snapshot_all();
    ASSERT_EQ(snaps.size(), 1u);
    ASSERT_EQ(snaps[0].flags.size(), 1u);
    EXPECT_GE(snaps[0].flags[0].flagged_at_unix, before);
    EXPECT_LE(snaps[0].flags[0].flagged_at_unix, after);
    EXPECT_EQ(snaps[0].flags[0].details, "details");
    EXPECT_EQ(snaps[0].status, "Active");
}
