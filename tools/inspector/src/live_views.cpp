// The live views: one GET to a running editor shell, then the answer printed
// as a text view or as pretty JSON. Any failure prints two lines on standard
// error and ends the process with status 1.
#include "tools/inspector/src/live_views.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/http.hpp"
#include "support/json.hpp"
#include "support/stdout.hpp"
#include "support/utf8.hpp"

namespace kq::inspector {

namespace {

using Json = support::json::Value;

// The largest answer body read (10 MiB).
constexpr std::uint64_t kMaxBody = 10'485'760;

// Text written to standard output in large blocks, as it is produced.
class Out {
public:
    ~Out() { flush(); }
    Out& operator<<(std::string_view text) {
        buffer_ += text;
        if (buffer_.size() >= (1u << 16)) flush();
        return *this;
    }
    Out& operator<<(std::uint64_t value) { return *this << std::string_view(std::to_string(value)); }
    void flush() {
        if (!buffer_.empty()) (void)support::write_standard_output(buffer_);
        buffer_.clear();
    }

private:
    std::string buffer_;
};

[[noreturn]] void fail(const std::string& message, const std::string& base) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\nIs kq-editor-shell running at %s?\n", message.c_str(), base.c_str());
    std::exit(1);
}

// GETs base + path and parses the answer; ends the process on failure.
Json fetch(const std::string& base, const std::string& path) {
    const std::string url = base + path;  // no normalisation: "http://h/" + "/api" gives "//api"
    support::http::Options options;
    options.connect_timeout = std::chrono::seconds(30);
    options.total_timeout.reset();
    options.max_redirects = 5;
    options.max_body_bytes = kMaxBody;
    auto outcome = support::http::send(support::http::Request("GET", url), options);
    if (!outcome) {
        using Kind = support::http::FailureKind;
        const Kind kind = outcome.failure().kind;
        if (kind == Kind::BodyTooLarge || kind == Kind::DecodingFailed) fail("failed to read response body", base);
        fail("failed to connect to " + url, base);
    }
    const long status = outcome->status;
    if (status >= 400) fail("failed to connect to " + url, base);
    if (status != 200)
        fail("editor-shell returned status " + std::to_string(status) + " \xE2\x80\x94 is kq-editor-shell running?",
             base);
    // Any JSON document is read (no schema); a repeated key keeps its later value.
    support::json::ParseOptions parse;
    parse.reject_duplicate_keys = false;
    auto value = support::json::parse(support::utf8_lossy(outcome->body), parse);
    if (!value) fail("failed to parse JSON response", base);
    return std::move(value).value();
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_unsigned(const Json& value) {
    if (value.is_number_unsigned()) return true;
    return value.is_number_integer() && value.get<std::int64_t>() >= 0;  // "-0"
}

// A JSON integer from 0 to 2^64 - 1, else 0.
std::uint64_t as_unsigned(const Json* value) {
    return value && is_unsigned(*value) ? value->get<std::uint64_t>() : 0;
}
std::uint64_t unsigned_member(const Json& object, const char* key) { return as_unsigned(member(object, key)); }

std::string_view text_member(const Json& object, const char* key, std::string_view placeholder) {
    const Json* v = member(object, key);
    if (v && v->is_string()) return v->get_ref<const std::string&>();
    return placeholder;
}

const Json::array_t& list_member(const Json& object, const char* key) {
    static const Json::array_t empty;
    const Json* v = member(object, key);
    if (v && v->is_array()) return v->get_ref<const Json::array_t&>();
    return empty;
}

std::string hash_text(std::uint64_t hash) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(hash & 0xffffffffu));
    return buf;
}

void print_json(const Json& doc) {
    std::string text = support::json::dump(doc, support::json::Style::Pretty);
    text += '\n';
    (void)support::write_standard_output(text);
}

void print_entities(const Json& doc) {
    Out out;
    out << "=== Total Perspective Vortex \xE2\x80\x94 Live Entity State ===\n";
    const Json* entities = member(doc, "entities");
    if (!entities || !entities->is_array()) {
        out << "(no entity data)\n";
        return;
    }
    for (const Json& entity : entities->get_ref<const Json::array_t&>()) {
        const auto& components = list_member(entity, "components");
        out << "Entity #" << unsigned_member(entity, "entity_id") << " \xE2\x80\x94 "
            << static_cast<std::uint64_t>(components.size()) << " component(s)\n";
        for (const Json& component : components)
            out << "  [0x" << hash_text(unsigned_member(component, "type_hash")) << "] "
                << text_member(component, "label", "???") << "\n";
    }
    out << "---\n" << unsigned_member(doc, "count") << " entities tracked.\n";
}

// The id a node is found by: its "entity_id" when unsigned, else the largest value.
std::uint64_t node_key(const Json& node) {
    const Json* id = member(node, "entity_id");
    return id && is_unsigned(*id) ? id->get<std::uint64_t>() : std::numeric_limits<std::uint64_t>::max();
}

void node_line(Out& out, const Json& node, bool shown_above = false) {
    out << "[" << unsigned_member(node, "entity_id") << "] (depth " << unsigned_member(node, "depth") << ")";
    out << (shown_above ? " (subtree shown above)\n" : "\n");
}

// What the tree printer keeps across the roots of one answer.
struct SceneIndex {
    const Json::array_t& nodes;
    // Children are found by id: the first node of the whole array with that id.
    std::unordered_map<std::uint64_t, size_t> first_by_id;
    // Whether a node has a child that is found (its subtree prints a line).
    std::vector<char> has_children;
    // Whether a node's children have been printed (or are being printed).
    std::vector<char> expanded;
    // Whether a node is on the path from the root being printed.
    std::vector<char> on_path;

    explicit SceneIndex(const Json::array_t& all) : nodes(all), has_children(all.size(), 0), expanded(all.size(), 0),
                                                    on_path(all.size(), 0) {
        first_by_id.reserve(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) first_by_id.emplace(node_key(nodes[i]), i);
        for (size_t i = 0; i < nodes.size(); ++i)
            for (const Json& child : list_member(nodes[i], "children"))
                if (first_by_id.count(as_unsigned(&child))) {
                    has_children[i] = 1;
                    break;
                }
    }
    // A node whose subtree was printed in full before: its line says so and
    // its children are not printed again.
    bool shown_before(size_t node) const { return expanded[node] && !on_path[node] && has_children[node]; }
};

// Prints the tree below `root`. Depth first with an explicit stack, so a deep
// chain cannot exhaust the program's stack. Each node's children are printed
// once: a node reached again elsewhere (listed under two parents) gets its
// line with a note that its subtree is shown above, so the output stays in
// proportion to the answer. A node already on the path from the root is
// printed where it is reached but not descended into again, so a loop in the
// answer cannot make the printing endless.
void print_children(Out& out, size_t root, SceneIndex& index) {
    struct Frame {
        size_t node;
        size_t next_child;
        size_t prefix_length;
    };
    const auto& nodes = index.nodes;
    std::string prefix;
    std::vector<Frame> stack;
    stack.push_back({root, 0, 0});
    index.on_path[root] = 1;
    index.expanded[root] = 1;
    while (!stack.empty()) {
        Frame& top = stack.back();
        const auto& children = list_member(nodes[top.node], "children");
        if (top.next_child >= children.size()) {
            index.on_path[top.node] = 0;
            stack.pop_back();
            if (!stack.empty()) prefix.resize(stack.back().prefix_length);
            continue;
        }
        const size_t i = top.next_child++;
        auto found = index.first_by_id.find(as_unsigned(&children[i]));
        if (found == index.first_by_id.end()) continue;  // an unknown child still takes its position
        const bool last = i + 1 == children.size();
        out << prefix << (last ? "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 " : "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ");
        const size_t child = found->second;
        const bool shown = index.shown_before(child);
        node_line(out, nodes[child], shown);
        if (index.on_path[child] || index.expanded[child]) continue;
        prefix += last ? "    " : "\xE2\x94\x82   ";
        stack.push_back({child, 0, prefix.size()});
        index.on_path[child] = 1;
        index.expanded[child] = 1;
    }
}

void print_scene(const Json& doc) {
    Out out;
    out << "=== Earth Mark II \xE2\x80\x94 Scene Graph ===\n";
    const Json* nodes_value = member(doc, "nodes");
    if (!nodes_value || !nodes_value->is_array()) {
        out << "(no scene data)\n";
        return;
    }
    const auto& nodes = nodes_value->get_ref<const Json::array_t&>();
    if (nodes.empty()) {
        out << "(empty scene)\n" << unsigned_member(doc, "count") << " nodes tracked.\n";
        return;
    }
    SceneIndex index(nodes);
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Json* parent = member(nodes[i], "parent");
        if (parent && !parent->is_null()) continue;
        if (index.expanded[i]) {  // a root already printed below another root
            node_line(out, nodes[i], index.has_children[i]);
            continue;
        }
        node_line(out, nodes[i]);
        print_children(out, i, index);
    }
    out << "---\n" << unsigned_member(doc, "count") << " nodes tracked.\n";
}

void print_assets(const Json& doc) {
    Out out;
    out << "=== Dodedavira \xE2\x80\x94 Asset Store ===\n";
    const Json* assets_value = member(doc, "assets");
    if (!assets_value || !assets_value->is_array()) {
        out << "(no asset data)\n";
        return;
    }
    const auto& assets = assets_value->get_ref<const Json::array_t&>();
    if (assets.empty()) {
        out << "(no assets loaded)\n---\n0 assets loaded.\n";
        return;
    }
    for (const Json& asset : assets)
        out << "  #" << unsigned_member(asset, "id") << "  [" << text_member(asset, "mime_type", "?") << "]  "
            << text_member(asset, "path", "?") << "  (" << unsigned_member(asset, "size_bytes") << " B)\n";
    out << "---\n" << unsigned_member(doc, "count") << " assets loaded.\n";
}

void run_view(const std::string& base, bool json, const char* path, void (*print_text)(const Json&)) {
    const Json doc = fetch(base, path);
    if (json)
        print_json(doc);
    else
        print_text(doc);
    std::fflush(stdout);
}

}  // namespace

void ecs_view::run(const std::string& base_url, bool json) {
    run_view(base_url, json, "/api/ecs/entities", print_entities);
}
void scene_view::run(const std::string& base_url, bool json) {
    run_view(base_url, json, "/api/scene/nodes", print_scene);
}
void asset_view::run(const std::string& base_url, bool json) {
    run_view(base_url, json, "/api/assets", print_assets);
}

}  // namespace kq::inspector
