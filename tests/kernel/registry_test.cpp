/*
 * Fills plugin registries from small hand-built manifests and checks the lookups by name, event,
 * context and licence. Each registration adds an entry, even under a name already taken, and
 * merges the manifest's declared events into one table shared by all plugins. Results point at the
 * registry's own entries, so those have to stay in place as more plugins arrive.
 */
#include <gtest/gtest.h>

#include "kernel/registry/registry.hpp"

using namespace kq;

namespace {

// The defaults describe a proprietary Game plugin without events, so a test spells out only what
// it is about.
PluginManifest plugin(std::string name, std::unordered_map<std::string, EventDecl> produces = {},
                      std::unordered_map<std::string, EventDecl> consumes = {},
                      PluginLicense license = PluginLicense::Proprietary,
                      std::vector<PluginContext> contexts = {PluginContext::Game}) {
    PluginManifest m;
    m.name = std::move(name);
    m.produces = std::move(produces);
    m.consumes = std::move(consumes);
    m.license = license;
    m.contexts = std::move(contexts);
    return m;
}

// Adds the registration value to the name, because two entries can share a name and would look
// alike otherwise.
std::vector<std::string> names(const std::vector<const PluginEntry*>& entries) {
    std::vector<std::string> out;
    for (const auto* e : entries) out.push_back(e->manifest.name + "#" + std::to_string(e->registration_value));
    return out;
}

TEST(PluginRegistry, Empty) {
    PluginRegistry r;
    // Lookups of a single item give null when nothing matches, while those that return lists give
    // empty ones.
    EXPECT_EQ(r.get_plugin("a"), nullptr);
    EXPECT_EQ(r.get_event("a:b"), nullptr);
    EXPECT_EQ(r.get_dependencies("a"), nullptr);
    EXPECT_TRUE(r.list_events().empty());
    EXPECT_TRUE(r.get_producers("a:b").empty());
    EXPECT_TRUE(r.get_consumers("a:b").empty());
    EXPECT_TRUE(r.list_by_context(PluginContext::Game).empty());
    EXPECT_TRUE(r.list_plugins_by_license("proprietary").empty());
    EXPECT_EQ(r.license_stats(), LicenseStats{});
}

TEST(PluginRegistry, EventsKeepTheirFirstVersionAndEveryRegistration) {
    PluginRegistry r;
    r.register_plugin(plugin("A", {{"score:changed", {1}}}, {{"tick", {4}}}), 10);
    const PluginEntry* a = r.get_plugin("A");  // views survive later registrations
    r.register_plugin(plugin("B", {{"score:changed", {2}}}, {{"score:changed", {7}}}), 20);
    r.register_plugin(plugin("A", {}, {{"tick", {9}}}), 30);

    const EventInfo* score = r.get_event("score:changed");
    ASSERT_NE(score, nullptr);
    // The version stays 1 although B declares 2 as a producer and 7 as a consumer. B is listed on
    // both sides.
    EXPECT_EQ(*score, (EventInfo{"score:changed", 1, {"A", "B"}, {"B"}}));
    // Here 4 is kept over the later 9, and A appears once for each of its two registrations.
    EXPECT_EQ(*r.get_event("tick"), (EventInfo{"tick", 4, {}, {"A", "A"}}));
    EXPECT_EQ(names(r.get_producers("score:changed")), (std::vector<std::string>{"A#10", "B#20"}));
    // A registered twice: both consumer slots give the first entry.
    EXPECT_EQ(names(r.get_consumers("tick")), (std::vector<std::string>{"A#10", "A#10"}));
    // The address must be the same after two more registrations, so entries can't be kept where
    // growth would move them.
    EXPECT_EQ(r.get_plugin("A"), a);
    EXPECT_EQ(r.get_plugin("a"), nullptr);
    // Five declarations name just two different events.
    EXPECT_EQ(r.list_events().size(), 2u);
    // The total counts registrations, not distinct names: A, B and A again.
    EXPECT_EQ(r.license_stats().total, 3u);

    // Produced events are taken before consumed ones.
    r.register_plugin(plugin("C", {{"new:event", {5}}}, {{"new:event", {6}}}), 0);
    // The first version seen is kept, so with produced events going first it is 5, not 6.
    EXPECT_EQ(r.get_event("new:event")->version, 5u);
}

TEST(PluginRegistry, ContextsLicencesAndDependencies) {
    PluginRegistry r;
    // Editor is listed twice, yet the plugin must come up once in the Editor list.
    PluginManifest tool = plugin("tool", {}, {}, PluginLicense::OpenSource, {PluginContext::Editor, PluginContext::Editor});
    tool.dependencies = {{"core", "^1"}};
    r.register_plugin(tool, 1);
    r.register_plugin(plugin("both", {}, {}, PluginLicense::SourceAvailable, {PluginContext::Game, PluginContext::Editor}), 2);
    r.register_plugin(plugin("game", {}, {}, PluginLicense::OpenSource), 3);
    r.register_plugin(plugin("closed"), 4);

    // Entries come back in the order they were registered.
    EXPECT_EQ(names(r.list_by_context(PluginContext::Editor)), (std::vector<std::string>{"tool#1", "both#2"}));
    EXPECT_EQ(names(r.list_by_context(PluginContext::Game)), (std::vector<std::string>{"both#2", "game#3", "closed#4"}));
    EXPECT_EQ(names(r.list_plugins_by_license("open-source")), (std::vector<std::string>{"tool#1", "game#3"}));
    EXPECT_EQ(names(r.list_plugins_by_license("source-available")), (std::vector<std::string>{"both#2"}));
    EXPECT_TRUE(r.list_plugins_by_license("Open-Source").empty());
    // Two open-source, one source-available and one proprietary entry make the total of 4.
    EXPECT_EQ(r.license_stats(), (LicenseStats{2, 1, 1, 4}));
    ASSERT_NE(r.get_dependencies("tool"), nullptr);
    // The version requirement is kept as the text that was given.
    EXPECT_EQ(r.get_dependencies("tool")->at("core"), "^1");
}

}  // namespace
