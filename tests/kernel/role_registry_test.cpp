/*
 * Exercises a registry of weighted types grouped by role, both through JSON events and through
 * direct calls. Events pass through a small helper that flattens the reply into one string, so a
 * table can hold request and answer side by side. Registering and unregistering give no reply, so
 * their effect is read from later queries. Picks are deterministic for a given seed, which lets
 * the tests state exact results.
 */
#include "kernel/role_registry/role_registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kq::role_registry;

namespace {

// Copies the text byte for byte, so payloads can carry bytes such as \xff that are not valid
// UTF-8.
support::Bytes bytes(std::string_view text) { return support::Bytes(text.begin(), text.end()); }

// The single reply as "name payload-text", or "-" when there is none.
std::string send(RoleRegistry& reg, std::string_view name, std::string_view payload) {
    auto replies = reg.process_event(name, bytes(payload));
    if (!replies) return "-";
    // EXPECT_EQ records a failure but carries on, so the next line must catch an empty list before
    // front() is called on it.
    EXPECT_EQ(replies->size(), 1u);
    if (replies->empty()) return "<empty list>";
    const auto& [event, data] = replies->front();
    return event + " " + std::string(data.begin(), data.end());
}

// The weight goes in as raw text, so the caller chooses the exact JSON number. Role and type are
// not escaped and must hold no quotes or backslashes.
std::string reg_json(std::string_view role, std::string_view type, std::string_view weight) {
    return "{\"role\":\"" + std::string(role) + "\",\"type_name\":\"" + std::string(type) +
           "\",\"weight\":" + std::string(weight) + "}";
}

}  // namespace

TEST(RoleRegistryEvents, RequestReplyTable) {
    RoleRegistry reg;
    // The steps share one registry and run in order, so moving one changes later replies. Roles
    // are listed by name, while types keep registration order. The weight 16777217 comes back as
    // 16777216 because a float cannot hold 2^24 + 1. Removing Sword, the last type of item,
    // removes the role from the list. In the spawn with seed 9999 the types differ, so the picks
    // do not all reuse one seed.
    struct Step {
        std::string event, payload, reply;
    } steps[] = {
        {"role:list", "", R"(role:listed {"roles":[]})"},
        {"role:register", reg_json("enemy", "Goblin", "3"), "-"},
        {"role:register", reg_json("enemy", "Orc", "1"), "-"},
        {"role:register", reg_json("enemy", "Goblin", "2.5"), "-"},  // weight updated in place
        {"role:list_types", R"({"role":"enemy"})",
         R"(role:types {"role":"enemy","entries":[{"type_name":"Goblin","weight":2.5},{"type_name":"Orc","weight":1}]})"},
        {"role:register", reg_json("item", "Sword", "0.1"), "-"},
        {"role:register", reg_json("boss", "Dragon", "16777217"), "-"},
        {"role:list", "not json at all \xff", R"(role:listed {"roles":["boss","enemy","item"]})"},
        {"role:list_types", R"( {"role":"item","extra":{"x":1}} )",
         R"(role:types {"role":"item","entries":[{"type_name":"Sword","weight":0.1}]})"},
        {"role:list_types", R"({"role":"boss"})",
         R"(role:types {"role":"boss","entries":[{"type_name":"Dragon","weight":16777216}]})"},
        {"role:list_types", R"({"role":"nobody"})", R"(role:types {"role":"nobody","entries":[]})"},
        {"role:unregister", R"({"role":"item","type_name":"Axe"})", "-"},
        {"role:unregister", R"({"role":"item","type_name":"Sword"})", "-"},
        {"role:list", "", R"(role:listed {"roles":["boss","enemy"]})"},
        {"role:spawn", R"({"role":"enemy","seed":9999,"count":3})",
         R"(role:spawned {"role":"enemy","types":["Orc","Goblin","Goblin"]})"},
        {"role:spawn", R"({"role":"enemy","seed":5,"count":0})", "-"},
        {"role:spawn", R"({"role":"nobody","seed":5,"count":3})", "-"},
        // Reply names and unknown names are not requests.
        {"role:listed", "", "-"},
        {"role:spawned", "", "-"},
        {"roles:list", "", "-"},
    };
    for (const auto& s : steps) EXPECT_EQ(send(reg, s.event, s.payload), s.reply) << s.event << " " << s.payload;
}

TEST(RoleRegistryEvents, MalformedRequestsChangeNothing) {
    RoleRegistry reg;
    reg.register_type("enemy", "Goblin", 1.0f);
    const char* bad_register[] = {
        R"({"role":"enemy","type_name":"Orc","weight":1} x)",
        R"({"role":"enemy","type_name":"Orc"})",
        R"({"role":"enemy","type_name":"Orc","weight":"1"})",
        R"({"role":"enemy","type_name":"Orc","weight":null})",
        R"({"role":"enemy","role":"item","type_name":"Orc","weight":1})",
        R"({"role":"enemy","type_name":5,"weight":1})",
        R"(["enemy","Orc",1])",
        "{\"role\":\"enemy\",\"type_name\":\"Or\xff\",\"weight\":1}",
        "",
    };
    // A successful register also answers "-", so the reply alone proves little; the size check
    // below shows that enemy gained no type.
    for (const char* p : bad_register) EXPECT_EQ(send(reg, "role:register", p), "-") << p;
    EXPECT_EQ(reg.types_for_role("enemy").size(), 1u);

    // A valid spawn for enemy does reply, so "-" here means refusal. Seed must be a plain integer
    // that fits 64 bits and count one that fits 32 bits; 4294967296 is one too many.
    const char* bad_spawn[] = {
        R"({"role":"enemy","seed":-1,"count":1})",
        R"({"role":"enemy","seed":1.5,"count":1})",
        R"({"role":"enemy","seed":1e3,"count":1})",
        R"({"role":"enemy","seed":18446744073709551616,"count":1})",
        R"({"role":"enemy","seed":1,"count":4294967296})",
        R"({"role":"enemy","seed":1})",
        R"({"role":"enemy","seed":1,"count":1}{})",
    };
    for (const char* p : bad_spawn) EXPECT_EQ(send(reg, "role:spawn", p), "-") << p;
    // The largest 64-bit seed is still accepted, one below the value refused above.
    EXPECT_EQ(send(reg, "role:spawn", R"({"role":"enemy","seed":18446744073709551615,"count":1})"),
              R"(role:spawned {"role":"enemy","types":["Goblin"]})");
    EXPECT_EQ(send(reg, "role:unregister", R"({"role":"enemy"})"), "-");
    EXPECT_EQ(send(reg, "role:list_types", R"({"role":7})"), "-");
    EXPECT_EQ(reg.types_for_role("enemy").size(), 1u);
}

TEST(RoleRegistry, WeightedPickBoundaries) {
    RoleRegistry reg;
    reg.register_type("r", "A", 3.0f);
    reg.register_type("r", "B", 1.0f);
    struct Case {
        uint64_t seed;
        std::string_view picked;
    } cases[] = {{0, "A"}, {7499, "A"}, {7500, "B"}, {9999, "B"}, {10000, "A"}, {17500, "B"},
                 {std::numeric_limits<uint64_t>::max(), "A"}};  // remainder 1615
    for (const auto& c : cases) EXPECT_EQ(reg.pick_type("r", c.seed), c.picked) << c.seed;
    EXPECT_FALSE(reg.pick_type("missing", 0).has_value());
}

TEST(RoleRegistry, DegenerateWeightsPickTheLastEntry) {
    RoleRegistry reg;
    reg.register_type("zero", "A", 0.0f);
    reg.register_type("zero", "B", 0.0f);
    reg.register_type("nan", "A", std::nanf(""));
    reg.register_type("nan", "B", 1.0f);
    // With ordinary weights seed 0 picks the first entry, as the boundary test shows. Zero or NaN
    // weights give B for low, middle and high seeds alike.
    for (uint64_t seed : {0ull, 1234ull, 9999ull}) {
        EXPECT_EQ(reg.pick_type("zero", seed), "B");
        EXPECT_EQ(reg.pick_type("nan", seed), "B");
    }
}

TEST(RoleRegistry, RegistrationOrderAndRemoval) {
    RoleRegistry reg;
    reg.register_type("r", "A", 1.0f);
    reg.register_type("r", "B", 2.0f);
    reg.register_type("r", "C", 3.0f);
    // Registering A again changes its weight from 1 to 9 but keeps its place at the front.
    reg.register_type("r", "A", 9.0f);
    auto entries = reg.types_for_role("r");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (RoleEntry{"A", 9.0f}));
    EXPECT_EQ(entries[2], (RoleEntry{"C", 3.0f}));

    auto snap = reg.snapshot();
    reg.unregister_type("r", "B");
    entries = reg.types_for_role("r");
    ASSERT_EQ(entries.size(), 2u);
    // C moves up into the slot that B left, so the order of the remaining types holds.
    EXPECT_EQ(entries[1].type_name, "C");
    EXPECT_EQ(snap.roles.at("r").size(), 3u);  // the snapshot is a copy

    reg.unregister_type("r", "A");
    reg.unregister_type("r", "C");
    // A role disappears along with its last type, and asking for its types then gives an empty
    // list.
    EXPECT_TRUE(reg.roles().empty());
    EXPECT_TRUE(reg.types_for_role("r").empty());
}

TEST(RoleRegistry, SpawnIsCapped) {
    RoleRegistry reg;
    reg.register_type("r", "A", 1.0f);
    // 4294967295 is the largest count the request accepts. It is cut down to the cap instead of
    // being refused.
    auto replies = reg.process_event("role:spawn", bytes(R"({"role":"r","seed":0,"count":4294967295})"));
    // Must be an ASSERT, since the next line reads the first reply.
    ASSERT_TRUE(replies && replies->size() == 1);
    auto doc = support::json::parse(std::string((*replies)[0].second.begin(), (*replies)[0].second.end()));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ((*doc)["types"].size(), RoleRegistry::kMaxSpawnCount);
}

TEST(RoleEntry, WeightJsonForms) {
    // Weights print with the shortest digits that identify the float, so 0.1f gives 0.1. Whole
    // numbers have no decimal point, except that -0.0 keeps one along with its sign. 1e15 is
    // written out in full and 1e16 uses an exponent. Infinity and NaN become null, which
    // role:register refuses as a weight.
    struct Case {
        float weight;
        std::string json;
    } cases[] = {
        {3.0f, R"({"type_name":"t","weight":3})"},
        {0.0f, R"({"type_name":"t","weight":0})"},
        {-0.0f, R"({"type_name":"t","weight":-0.0})"},
        {-7.0f, R"({"type_name":"t","weight":-7})"},
        {16777216.0f, R"({"type_name":"t","weight":16777216})"},
        {1e15f, R"({"type_name":"t","weight":1000000000000000})"},
        {1e16f, R"({"type_name":"t","weight":1e16})"},
        {1.5e-7f, R"({"type_name":"t","weight":1.5e-7})"},
        {0.1f, R"({"type_name":"t","weight":0.1})"},
        {-0.5f, R"({"type_name":"t","weight":-0.5})"},
        {1e20f, R"({"type_name":"t","weight":1e20})"},
        {std::numeric_limits<float>::infinity(), R"({"type_name":"t","weight":null})"},
        {std::nanf(""), R"({"type_name":"t","weight":null})"},
    };
    // Compares the dumped text, because 0.0 and -0.0 are equal as numbers.
    for (const auto& c : cases) EXPECT_EQ(support::json::dump(RoleEntry{"t", c.weight}.to_json()), c.json);
}
