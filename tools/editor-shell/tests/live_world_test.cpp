// The world-state views with a host's snapshots: entities, scene nodes,
// spatial entries, roles, test events, data tables and the network, lobby and
// synchronisation status, through the router and the dispatcher.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernel/role_registry/role_registry.hpp"
#include "kernel/scene/graph.hpp"
#include "kernel/test_harness/test_harness.hpp"
#include "test_support.hpp"

namespace kq::editor {
namespace {

using testing::Shell;

using testing::expect_answers;

TEST(EditorShellLiveWorld, EntitiesAndSceneNodes) {
    // Each component is a type hash and an optional label; a missing label drops its key. The
    // largest 32-bit value is used as a type hash only, so looking it up as an entity id must
    // answer 404.
    const std::vector<ecs::EntitySnapshot> entities = {
        {5, {{7, std::string("Transform")}, {4294967295u, std::nullopt}}},
        {9, {}},
        {5, {{1, std::string("second")}}},
    };
    // The fields are id, parent, children and depth. The records do not form a sound tree on
    // purpose: child 3 has no record of its own, and the second node 1 claims parent 4 at depth 9.
    // The views must copy them without checking or recomputing anything.
    const std::vector<scene::SceneNodeSnapshot> nodes = {
        {1, std::nullopt, {2, 3}, 0},
        {2, 1u, {}, 1},
        {1, 4u, {}, 9},
    };
    Shell shell;
    shell.live.entities = entities;
    shell.live.scene_nodes = nodes;
    const std::string first_entity = R"({"components":[{"label":"Transform","type_hash":7},{"type_hash":4294967295}],"entity_id":5})";
    // A root's parent is written as null, unlike a component's missing label, whose key
    // disappears.
    const std::string root = R"({"children":[2,3],"depth":0,"entity_id":1,"parent":null})";
    const std::string leaf = R"({"children":[],"depth":1,"entity_id":2,"parent":1})";
    expect_answers(shell, {
        // Lists keep input order and count the input, repeated ids included.
        {"/api/ecs/entities", 200,
         R"({"count":3,"entities":[)" + first_entity +
             R"(,{"components":[],"entity_id":9},{"components":[{"label":"second","type_hash":1}],"entity_id":5}]})"},
        {"/api/scene/nodes", 200,
         R"({"count":3,"nodes":[)" + root + "," + leaf + R"(,{"children":[],"depth":9,"entity_id":1,"parent":4}]})"},
        // A lookup answers the first record with the id.
        {"/api/ecs/entities/5", 200, first_entity},
        {"/api/ecs/entities/9", 200, R"({"components":[],"entity_id":9})"},
        {"/api/ecs/entities/4294967295", 404, R"({"error":"entity not found"})"},
        {"/api/scene/nodes/1", 200, root},
        {"/api/scene/nodes/2", 200, leaf},
        {"/api/scene/nodes/3", 404, R"({"error":"node not found"})"},
    });
}

TEST(EditorShellLiveWorld, SpatialEntriesWidenTheirCoordinates) {
    const float inf = std::numeric_limits<float>::infinity();
    // The fields are id, x, y, z and tag. The third entry turns both infinities and NaN into null,
    // so the sign is lost. The last one covers the number formats: 1e-7f and 3e16f print with
    // exponents, while 123456.7f prints in plain digits as 123456.703125, the nearest float, since
    // floats of that size are 1/128 apart.
    const std::vector<spatial::SpatialEntrySnapshot> entries = {
        {3, 0.1f, 0.0f, 0.0f, "tree"},
        {4, 1.0f, 0.5f, -2.0f, "rock \"big\""},
        {4294967295u, inf, -inf, std::nanf(""), ""},
        {6, 1e-7f, 3e16f, 123456.7f, "far"},
    };
    Shell shell;
    shell.live.spatial_entries = entries;
    expect_answers(shell, {{"/api/spatial/entities", 200,
                            R"({"count":4,"entities":[)"
                            R"({"entity_id":3,"tag":"tree","x":0.10000000149011612,"y":0.0,"z":0.0},)"
                            R"({"entity_id":4,"tag":"rock \"big\"","x":1.0,"y":0.5,"z":-2.0},)"
                            R"({"entity_id":4294967295,"tag":"","x":null,"y":null,"z":null},)"
                            R"({"entity_id":6,"tag":"far","x":1.0000000116860974e-7,"y":3.000000081769267e16,"z":123456.703125}]})"}});
}

TEST(EditorShellLiveWorld, RolesAndTestEvents) {
    role_registry::RoleSnapshot roles;
    // "zeta" is added first but must be printed last. Within the role, Wolf stays ahead of Bear,
    // so the entries are not sorted by name.
    roles.roles["zeta"] = {{"Wolf", 0.1f}, {"Bear", 2.0f}};
    roles.roles["alpha"] = {{"Guard", std::nanf("")}};
    // A role without entries is kept as an empty array. Its capital letter puts it ahead of
    // "alpha", because keys are compared by byte value and not by alphabet.
    roles.roles["Beta"] = {};
    Shell shell;
    shell.live.roles = &roles;
    // The text is cut off in the middle of a word, so any attempt to parse it and print it again
    // would fail or change it.
    const std::string not_json = "{\"recording\":tru";
    shell.live.test_events_json = not_json;
    expect_answers(shell, {
        // Role names in key order, each role's entries in list order.
        {"/api/roles", 200,
         R"({"roles":{"Beta":[],"alpha":[{"type_name":"Guard","weight":null}],)"
         R"("zeta":[{"type_name":"Wolf","weight":0.10000000149011612},{"type_name":"Bear","weight":2.0}]}})"},
        // The host's text is sent as it stands, JSON or not.
        {"/api/test/events", 200, not_json},
    });

    // An empty table is still a table; the recorder's own text keeps its key order.
    role_registry::RoleSnapshot none;
    // The pointer now leads to a table without roles. The body is the same as the one given when
    // there is no table at all.
    shell.live.roles = &none;
    // The text is kept in a named string, because the recorder that made it is a temporary and is
    // gone after this line. Its keys run recording, event_count, events, while the view's own
    // default starts with event_count, so the expected order shows which text was sent.
    const std::string recorder = test_harness::MarvinEye().to_json();
    shell.live.test_events_json = recorder;
    expect_answers(shell, {
        {"/api/roles", 200, R"({"roles":{}})"},
        {"/api/test/events", 200, R"({"recording":false,"event_count":0,"events":[]})"},
    });
}

TEST(EditorShellLiveWorld, DataTables) {
    // Values are text whatever they look like: "12" stays a quoted string and the shield's JSON is
    // escaped, not nested. The second "Items" table counts in the list, but a lookup by that name
    // must never reach it.
    const std::vector<data_merge::DataTableSnapshot> tables = {
        {"Items", {{"sword", "12"}, {"shield", "{\"armor\":3}"}}},
        {"empty", {}},
        {"Items", {{"later", "never shown"}}},
        {"", {{"k", "v"}}},
    };
    Shell shell;
    shell.live.data_tables = tables;
    // The list gives table names only; entries appear when a single table is asked for.
    expect_answers(shell, {
        {"/api/data/tables", 200, R"({"count":4,"tables":["Items","empty","Items",""]})"},
        {"/api/data/tables/Items", 200,
         R"({"entries":[{"key":"sword","value":"12"},{"key":"shield","value":"{\"armor\":3}"}],"name":"Items"})"},
        {"/api/data/tables/empty", 200, R"({"entries":[],"name":"empty"})"},
        // Names match exactly: case, length and escapes all count.
        {"/api/data/tables/items", 404, R"({"error":"table not found"})"},
        {"/api/data/tables/Item", 404, R"({"error":"table not found"})"},
        {"/api/data/tables/Items%20", 404, R"({"error":"table not found"})"},
    });
}

TEST(EditorShellLiveWorld, StatusViewsCopyTheirSnapshots) {
    // The bound address is left unset in this round, which the view writes as null.
    net::NetSnapshot net;
    net.peer_count = 5;  // the transport's own count, not the list's length
    net.peers = {{"127.0.0.1:7000", 1}, {"[::1]:7001", 4294967295u}};
    net.is_server = true;
    // The largest 64-bit value must be printed digit for digit, which a double could not hold.
    net.queued_inbound = 18446744073709551615ull;
    net.queued_outbound = 3;

    lobby::LobbySnapshot lobby;
    lobby.state = "starting";
    // Three players are listed but player_count below says 2, so the view must copy the count and
    // not measure the list.
    lobby.players = {{1, "Ann", "ready", true}, {2, "Bo \u00e9", "waiting", false}, {3, "Cy", "left", false}};
    lobby.player_count = 2;
    lobby.ready_count = 1;
    lobby.max_players = 4;
    lobby.min_to_start = 3;
    // This is set although one ready player is fewer than the three needed to start. The view must
    // pass on the lobby's verdict without working it out again.
    lobby.can_start = true;

    // Designated initialisers must follow the order in which the struct declares its members, so a
    // reordering there stops this from compiling.
    state_sync::SyncStatusSnapshot sync{.current_tick = 120, .key_count = 7, .pending_deltas = 2,
                                        .received_count = 99, .tick_rate_ms = 16};
    Shell shell;
    // The shell holds the addresses of these three locals. Resetting them further down therefore
    // changes the next answers without touching the shell.
    shell.live.net = &net;
    shell.live.lobby = &lobby;
    shell.live.sync = &sync;
    expect_answers(shell, {
        {"/api/net/status", 200,
         R"({"bound_addr":null,"is_server":true,"peer_count":5,"peers":[{"addr":"127.0.0.1:7000","player_id":1},)"
         R"({"addr":"[::1]:7001","player_id":4294967295}],"queued_inbound":18446744073709551615,"queued_outbound":3})"},
        {"/api/lobby/status", 200,
         R"({"can_start":true,"max_players":4,"min_to_start":3,"player_count":2,"players":[)"
         R"({"display_name":"Ann","is_host":true,"player_id":1,"status":"ready"},)"
         R"({"display_name":"Bo é","is_host":false,"player_id":2,"status":"waiting"},)"
         R"({"display_name":"Cy","is_host":false,"player_id":3,"status":"left"}],"ready_count":1,"state":"starting"})"},
        {"/api/sync/status", 200,
         R"({"current_tick":120,"key_count":7,"pending_deltas":2,"received_count":99,"tick_rate_ms":16})"},
    });

    // A bound transport, and snapshots whose values are all zero: copied, not
    // replaced by the defaults of an absent snapshot.
    net = {};
    net.bound_addr = "0.0.0.0:7000";
    // A present but empty lobby answers state "" and max_players 0, where an absent one answers
    // "open" and 8. The view must choose by the pointer, not by whether the values look empty.
    lobby = {};
    sync = {};
    expect_answers(shell, {
        {"/api/net/status", 200,
         R"({"bound_addr":"0.0.0.0:7000","is_server":false,"peer_count":0,"peers":[],"queued_inbound":0,"queued_outbound":0})"},
        {"/api/lobby/status", 200,
         R"({"can_start":false,"max_players":0,"min_to_start":0,"player_count":0,"players":[],"ready_count":0,"state":""})"},
        {"/api/sync/status", 200,
         R"({"current_tick":0,"key_count":0,"pending_deltas":0,"received_count":0,"tick_rate_ms":0})"},
    });
}

// A host that keeps real stores passes their snapshots as they come.
TEST(EditorShellLiveWorld, SnapshotsOfKernelStores) {
    scene::SceneGraph graph;
    // The first argument is the child. Node 10 is named only as a parent, yet the snapshot
    // includes it as a root at depth 0; 20 and 30 follow at depths 1 and 2.
    graph.set_parent(20, 10);
    graph.set_parent(30, 20);
    const auto nodes = graph.snapshot();

    role_registry::RoleRegistry registry;
    // Orc is registered before Imp and stays first, though Imp comes earlier by name and has the
    // smaller weight. The roles themselves come out by name, so "ally" leads although it was
    // registered last.
    registry.register_type("enemy", "Orc", 3.0f);
    registry.register_type("enemy", "Imp", 0.25f);
    registry.register_type("ally", "Dog", 1.0f);
    const auto roles = registry.snapshot();

    Shell shell;
    shell.live.scene_nodes = nodes;
    shell.live.roles = &roles;
    expect_answers(shell, {
        {"/api/scene/nodes", 200,
         R"({"count":3,"nodes":[{"children":[20],"depth":0,"entity_id":10,"parent":null},)"
         R"({"children":[30],"depth":1,"entity_id":20,"parent":10},)"
         R"({"children":[],"depth":2,"entity_id":30,"parent":20}]})"},
        {"/api/scene/nodes/30", 200, R"({"children":[],"depth":2,"entity_id":30,"parent":20})"},
        {"/api/roles", 200,
         R"({"roles":{"ally":[{"type_name":"Dog","weight":1.0}],)"
         R"("enemy":[{"type_name":"Orc","weight":3.0},{"type_name":"Imp","weight":0.25}]}})"},
    });
}

}  // namespace
}  // namespace kq::editor
