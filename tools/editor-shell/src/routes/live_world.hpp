// The views over a running game's world: entities and their components, the
// scene hierarchy, spatial entries, roles, recorded test events, merged data
// tables, and the status of the network transport, the lobby and state
// synchronisation. Pure builders over records that a host hands in; nothing
// here is kept between requests.
#pragma once

#include <optional>
#include <span>

#include "json_answer.hpp"
#include "kernel/data_merge/types.hpp"
#include "kernel/ecs/tracker.hpp"
#include "kernel/lobby/state.hpp"
#include "kernel/net/protocol.hpp"
#include "kernel/role_registry/role_registry.hpp"
#include "kernel/scene/graph.hpp"
#include "kernel/spatial/index.hpp"
#include "kernel/state_sync/sync.hpp"
#include "route.hpp"

namespace kq::editor {

struct LiveState;

// {"count": n, "entities": [{"components": [{"label"?, "type_hash"}, ...], "entity_id"}, ...]}
// in input order; a component without a label has no "label" key.
Json build_ecs_entities_response(std::span<const kq::ecs::EntitySnapshot> entities);
// The entity's object as in the list, or {"error":"entity not found"}.
Json build_ecs_entity_response(const kq::ecs::EntitySnapshot* entity);

// {"count": n, "nodes": [{"children", "depth", "entity_id", "parent": id or null}, ...]}
Json build_scene_nodes_response(std::span<const kq::scene::SceneNodeSnapshot> nodes);
// The node's object as in the list, or {"error":"node not found"}.
Json build_scene_node_response(const kq::scene::SceneNodeSnapshot* node);

// {"count": n, "entities": [{"entity_id", "tag", "x", "y", "z"}, ...]}; the
// coordinates widened to double, null when not finite.
Json build_spatial_entities_response(std::span<const kq::spatial::SpatialEntrySnapshot> entries);

// {"roles": {name: [{"type_name", "weight"}, ...]}}: names as sorted keys,
// each role's entries in their order; {"roles":{}} without a table.
Json build_roles_response(const kq::role_registry::RoleSnapshot* roles);

// {"count": n, "tables": [names in input order]}
Json build_data_tables_response(std::span<const kq::data_merge::DataTableSnapshot> tables);
// The first table whose name equals `name` byte for byte, or nothing.
const kq::data_merge::DataTableSnapshot* find_data_table(std::span<const kq::data_merge::DataTableSnapshot> tables,
                                                         std::string_view name);
// {"entries": [{"key", "value"}, ...], "name"}
Json build_data_table_response(const kq::data_merge::DataTableSnapshot& table);

// The three status views: the snapshot's fields copied one to one (counts as
// they stand, never recounted), or their fixed defaults without a snapshot.
Json build_net_status_response(const kq::net::NetSnapshot* net);
Json build_lobby_status_response(const kq::lobby::LobbySnapshot* lobby);
Json build_sync_status_response(const kq::state_sync::SyncStatusSnapshot* sync);

// The answer of a world-state route over the host's live state, or nothing
// for a route that is not one of them.
std::optional<Response> live_world_view(const Route& route, const LiveState& live);

}  // namespace kq::editor
