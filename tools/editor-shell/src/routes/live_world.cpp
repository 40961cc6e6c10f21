/*
 * Turns the host's live records into JSON answers. live_world_view chooses a builder by route
 * kind, hands it a span or pointer taken from LiveState and wraps the result in a Response. For
 * one entity or node it searches by id first and passes the result on even when it is null: the
 * builder then gives an error object, and the status is read back from that object. The status
 * builders replace a null snapshot with a constant default, so their answers keep the same keys
 * either way. Those defaults are the only statics here, and no call changes them.
 */
#include "routes/live_world.hpp"

#include "shared_state.hpp"

namespace kq::editor {

namespace {

// A single-precision value widened to double; the writer turns a value that
// is not finite into null.
Json widened(float value) { return Json(static_cast<double>(value)); }

// Used by both the list and the single view, so an entity reads the same in each. An entity
// without components still gets a "components" key, holding an empty array.
Json entity_object(const kq::ecs::EntitySnapshot& entity) {
    Json components = Json::array();
    for (const auto& component : entity.components) {
        Json c = Json::object();
        if (component.label) c["label"] = *component.label;
        c["type_hash"] = component.type_hash;
        components.push_back(std::move(c));
    }
    Json out = Json::object();
    out["components"] = std::move(components);
    out["entity_id"] = entity.entity_id;
    return out;
}

Json node_object(const kq::scene::SceneNodeSnapshot& node) {
    Json out = Json::object();
    out["children"] = node.children;
    out["depth"] = node.depth;
    out["entity_id"] = node.entity_id;
    // Both arms are spelled as Json because the conditional needs one common type; a node without
    // a parent keeps the key, with null.
    out["parent"] = node.parent ? Json(*node.parent) : Json(nullptr);
    return out;
}

// The first record in input order whose entity id equals `id`.
template <typename Record>
const Record* first_with_entity_id(std::span<const Record> records, uint32_t id) {
    // A linear scan per request. The pointer leads into the caller's span, so it must be used
    // while those records are alive and unmoved. With duplicate ids the later records show up in
    // the list view but cannot be reached by id.
    for (const auto& record : records)
        if (record.entity_id == id) return &record;
    return nullptr;
}

// The callers pass the size of the source span as the count. It equals the length of the list
// because their loops push exactly one element per record; a builder that starts to skip records
// has to count the list instead.
Json count_and_list(const char* list_key, size_t count, Json list) {
    Json out = Json::object();
    out["count"] = count;
    out[list_key] = std::move(list);
    return out;
}

}  // namespace

Json build_ecs_entities_response(std::span<const kq::ecs::EntitySnapshot> entities) {
    Json list = Json::array();
    for (const auto& entity : entities) list.push_back(entity_object(entity));
    return count_and_list("entities", entities.size(), std::move(list));
}

Json build_ecs_entity_response(const kq::ecs::EntitySnapshot* entity) {
    return entity ? entity_object(*entity) : error_object("entity not found");
}

Json build_scene_nodes_response(std::span<const kq::scene::SceneNodeSnapshot> nodes) {
    Json list = Json::array();
    for (const auto& node : nodes) list.push_back(node_object(node));
    return count_and_list("nodes", nodes.size(), std::move(list));
}

Json build_scene_node_response(const kq::scene::SceneNodeSnapshot* node) {
    return node ? node_object(*node) : error_object("node not found");
}

Json build_spatial_entities_response(std::span<const kq::spatial::SpatialEntrySnapshot> entries) {
    Json list = Json::array();
    for (const auto& entry : entries) {
        Json e = Json::object();
        e["entity_id"] = entry.entity_id;
        e["tag"] = entry.tag;
        // Widening keeps the float's exact value and does not round it to the short decimal: 0.1f
        // goes in as about 0.100000001490116, not as 0.1.
        e["x"] = widened(entry.x);
        e["y"] = widened(entry.y);
        e["z"] = widened(entry.z);
        list.push_back(std::move(e));
    }
    return count_and_list("entities", entries.size(), std::move(list));
}

Json build_roles_response(const kq::role_registry::RoleSnapshot* roles) {
    Json map = Json::object();
    // A null table skips the loop and leaves an empty object, so the "roles" key is present either
    // way. A role that has no entries still appears, with an empty array.
    if (roles) {
        for (const auto& [name, entries] : roles->roles) {
            Json list = Json::array();
            for (const auto& entry : entries) {
                Json e = Json::object();
                e["type_name"] = entry.type_name;
                e["weight"] = widened(entry.weight);
                list.push_back(std::move(e));
            }
            map[name] = std::move(list);
        }
    }
    Json out = Json::object();
    out["roles"] = std::move(map);
    return out;
}

Json build_data_tables_response(std::span<const kq::data_merge::DataTableSnapshot> tables) {
    Json names = Json::array();
    for (const auto& table : tables) names.push_back(table.table);
    return count_and_list("tables", tables.size(), std::move(names));
}

const kq::data_merge::DataTableSnapshot* find_data_table(std::span<const kq::data_merge::DataTableSnapshot> tables,
                                                         std::string_view name) {
    // Gives a pointer into the span, like the lookup by entity id, and so has the same lifetime
    // rule.
    for (const auto& table : tables)
        if (table.table == name) return &table;
    return nullptr;
}

// Takes a reference, so the caller must have found the table already; there is no error form here.
Json build_data_table_response(const kq::data_merge::DataTableSnapshot& table) {
    Json entries = Json::array();
    for (const auto& entry : table.entries) {
        Json e = Json::object();
        e["key"] = entry.key;
        e["value"] = entry.value;
        entries.push_back(std::move(e));
    }
    Json out = Json::object();
    out["entries"] = std::move(entries);
    out["name"] = table.table;
    return out;
}

Json build_net_status_response(const kq::net::NetSnapshot* net) {
    // Built once, on the first call. The reference below binds to it or to the host's snapshot
    // without a copy, and the rest of the function needs no null check.
    static const kq::net::NetSnapshot kNone;
    const auto& snapshot = net ? *net : kNone;
    Json peers = Json::array();
    for (const auto& peer : snapshot.peers) {
        Json p = Json::object();
        p["addr"] = peer.addr;
        p["player_id"] = peer.player_id;
        peers.push_back(std::move(p));
    }
    Json out = Json::object();
    out["bound_addr"] = snapshot.bound_addr ? Json(*snapshot.bound_addr) : Json(nullptr);
    out["is_server"] = snapshot.is_server;
    // Taken from the snapshot's own field, so it can differ from the length of "peers" if the host
    // fills the two differently.
    out["peer_count"] = snapshot.peer_count;
    out["peers"] = std::move(peers);
    out["queued_inbound"] = snapshot.queued_inbound;
    out["queued_outbound"] = snapshot.queued_outbound;
    return out;
}

Json build_lobby_status_response(const kq::lobby::LobbySnapshot* lobby) {
    // Without a lobby: an open, empty one of the store's default size.
    static const kq::lobby::LobbySnapshot kNone = [] {
        // The lambda lets the static be const and still be filled field by field. Fields not named
        // here keep the defaults of a value-initialised or default-constructed snapshot, and the
        // player list stays empty.
        kq::lobby::LobbySnapshot none;
        none.state = "open";
        none.max_players = 8;
        none.min_to_start = 2;
        return none;
    }();
    const auto& snapshot = lobby ? *lobby : kNone;
    Json players = Json::array();
    for (const auto& player : snapshot.players) {
        Json p = Json::object();
        p["display_name"] = player.display_name;
        p["is_host"] = player.is_host;
        p["player_id"] = player.player_id;
        p["status"] = player.status;
        players.push_back(std::move(p));
    }
    Json out = Json::object();
    out["can_start"] = snapshot.can_start;
    out["max_players"] = snapshot.max_players;
    out["min_to_start"] = snapshot.min_to_start;
    out["player_count"] = snapshot.player_count;
    out["players"] = std::move(players);
    out["ready_count"] = snapshot.ready_count;
    out["state"] = snapshot.state;
    return out;
}

Json build_sync_status_response(const kq::state_sync::SyncStatusSnapshot* sync) {
    // Without a synchroniser: nothing sent or received, the default 50 ms tick.
    static const kq::state_sync::SyncStatusSnapshot kNone{.tick_rate_ms = 50};
    const auto& snapshot = sync ? *sync : kNone;
    Json out = Json::object();
    out["current_tick"] = snapshot.current_tick;
    out["key_count"] = snapshot.key_count;
    out["pending_deltas"] = snapshot.pending_deltas;
    out["received_count"] = snapshot.received_count;
    out["tick_rate_ms"] = snapshot.tick_rate_ms;
    return out;
}

std::optional<Response> live_world_view(const Route& route, const LiveState& live) {
    auto ok = [](const Json& value) { return json_response(200, value); };
    // The status follows from the body. For an unknown id the lookup gives null, the builder gives
    // {"error": ...} and the answer is 404. This relies on entity and node objects having no
    // "error" key of their own; adding one would turn found records into 404 answers.
    auto found_or_404 = [](const Json& value) { return json_response(has_error_key(value) ? 404 : 200, value); };
    switch (route.kind) {
        case RouteKind::EcsEntities: return ok(build_ecs_entities_response(live.entities));
        case RouteKind::EcsEntity:
            return found_or_404(build_ecs_entity_response(first_with_entity_id(live.entities, route.id)));
        case RouteKind::SceneNodes: return ok(build_scene_nodes_response(live.scene_nodes));
        case RouteKind::SceneNodeById:
            return found_or_404(build_scene_node_response(first_with_entity_id(live.scene_nodes, route.id)));
        case RouteKind::SpatialEntities: return ok(build_spatial_entities_response(live.spatial_entries));
        case RouteKind::Roles: return ok(build_roles_response(live.roles));
        case RouteKind::TestEvents:
            // The host's text goes out byte for byte, JSON or not.
            if (live.test_events_json) return Response{200, kJsonType, std::string(*live.test_events_json)};
            return ok(Json{{"event_count", 0}, {"events", Json::array()}, {"recording", false}});
        case RouteKind::DataTables: return ok(build_data_tables_response(live.data_tables));
        case RouteKind::DataTable:
            // The table is looked up before building because the builder cannot take null, so the
            // 404 is made directly here and not through found_or_404.
            if (const auto* table = find_data_table(live.data_tables, route.text))
                return ok(build_data_table_response(*table));
            return error_response(404, "table not found");
        case RouteKind::NetStatus: return ok(build_net_status_response(live.net));
        case RouteKind::LobbyStatus: return ok(build_lobby_status_response(live.lobby));
        case RouteKind::SyncStatus: return ok(build_sync_status_response(live.sync));
        // An empty optional means the route belongs to some other view, which a caller can tell
        // apart from a 404 for a missing record.
        default: return std::nullopt;
    }
}

}  // namespace kq::editor
