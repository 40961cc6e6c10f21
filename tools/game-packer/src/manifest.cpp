/*
 * Turns the text of a pack.toml into a PackManifest and stops at the first problem. read_manifest
 * loads the file and checks its encoding, then parse_manifest walks the parsed tables through
 * table_at and text, which do the presence and type checks and word the errors. Paths are stored
 * as written; the caller joins them to the manifest's directory with manifest_dir_of and resolve.
 */
#include "manifest.hpp"

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/toml.hpp"
#include "support/utf8.hpp"

namespace kq::pack {
namespace {

using support::Error;

std::string position(const toml::node& node) { return support::toml_position(node.source()); }

// Builds the message for a key that is present with the wrong type. A number for the game's name,
// for example, is reported as expected a string for key `game.name`, followed by its position.
Error type_error(const toml::node& node, std::string_view expected, const std::string& key) {
    return Error(fmt::format("invalid type: {}, expected {} for key `{}`{}", support::describe_toml_value(node), expected, key,
                             position(node)));
}

// An empty table name means the document's top level: "missing field `game`", as against "missing
// field `path` in `plugins[0]`".
Error missing(std::string_view field, const std::string& table) {
    if (table.empty()) return Error(fmt::format("missing field `{}`", field));
    return Error(fmt::format("missing field `{}` in `{}`", field, table));
}

// Reads a required (or, with a fallback, optional) string key of a table.
support::Result<std::string> text(const toml::table& table, std::string_view field, const std::string& table_key,
                                  const std::optional<std::string>& fallback = std::nullopt) {
    const toml::node* node = table.get(field);
    // The full dotted key is used in type and value errors, while a missing key is reported with
    // field and table apart.
    std::string key = table_key.empty() ? std::string(field) : table_key + "." + std::string(field);
    if (!node) {
        // The fallback covers an absent key only. A key that is present with the wrong type is
        // still an error.
        if (fallback) return *fallback;
        return missing(field, table_key);
    }
    auto s = node->as_string();
    if (!s) return type_error(*node, "a string", key);
    // A NUL byte would silently cut the value short at every system call.
    if (s->get().find('\0') != std::string::npos)
        return Error(fmt::format("invalid value for key `{}`{}: it contains a NUL character", key, position(*node)));
    return s->get();
}

// The returned pointer leads into root and is valid only while the parsed document lives.
support::Result<const toml::table*> table_at(const toml::table& root, std::string_view field) {
    const toml::node* node = root.get(field);
    if (!node) return missing(field, "");
    auto t = node->as_table();
    if (!t) return type_error(*node, "a table", std::string(field));
    return t;
}

}  // namespace

std::string default_version() { return "0.1.0"; }

support::Result<PackManifest> parse_manifest(std::string_view input) {
    auto doc = support::parse_toml_document(input);
    if (!doc) {
        const auto& f = doc.failure;
        if (f.line == 0) return Error(fmt::format("TOML parse error: {}", f.description));
        return Error(fmt::format("TOML parse error at line {}, column {}: {}", f.line, f.column, f.description));
    }
    // A reference into doc, which therefore has to stay alive until the values have been copied
    // out.
    const toml::table& root = *doc.table;

    PackManifest m;

    // [game] and [kernel] first, in declared order, so that a file missing
    // both names `game`.
    auto game = table_at(root, "game");
    if (!game) return std::move(game).error();
    // The first star opens the Result and the second follows the table pointer inside it.
    auto name = text(**game, "name", "game");
    if (!name) return std::move(name).error();
    auto version = text(**game, "version", "game", default_version());
    if (!version) return std::move(version).error();
    auto description = text(**game, "description", "game", std::string());
    if (!description) return std::move(description).error();
    m.game = {std::move(*name), std::move(*version), std::move(*description)};

    auto kernel = table_at(root, "kernel");
    if (!kernel) return std::move(kernel).error();
    auto binary = text(**kernel, "binary", "kernel");
    if (!binary) return std::move(binary).error();
    m.kernel.binary = fs::path(*binary);

    // An absent key leaves the list empty, so a game without plugins is valid.
    if (const toml::node* node = root.get("plugins")) {
        auto array = node->as_array();
        if (!array) return type_error(*node, "an array of tables", "plugins");
        for (size_t i = 0; i < array->size(); ++i) {
            const toml::node& item = *array->get(i);
            // Counts from zero: a second entry without a path gives "missing field `path` in
            // `plugins[1]`".
            std::string key = fmt::format("plugins[{}]", i);
            auto t = item.as_table();
            if (!t) return type_error(item, "a table", key);
            // Read before the name, so an entry lacking both is reported for its path.
            auto path = text(*t, "path", key);
            if (!path) return std::move(path).error();
            auto plugin_name = text(*t, "name", key);
            if (!plugin_name) return std::move(plugin_name).error();
            m.plugins.push_back({fs::path(*path), std::move(*plugin_name)});
        }
    }

    // Without this table the optional stays empty, but a table that is present must have a path.
    if (const toml::node* node = root.get("assets")) {
        auto t = node->as_table();
        if (!t) return type_error(*node, "a table", "assets");
        auto path = text(*t, "path", "assets");
        if (!path) return std::move(path).error();
        m.assets = AssetsEntry{fs::path(*path)};
    }
    return m;
}

support::Result<PackManifest> read_manifest(const fs::path& path) {
    auto bytes = support::read_file(path);
    if (!bytes) return std::move(bytes).error();
    // Tested before parsing, so bad bytes give this message and not a TOML syntax error with a
    // position.
    if (!support::is_valid_utf8(*bytes)) return Error("stream did not contain valid UTF-8");
    return parse_manifest(*bytes);
}

fs::path manifest_dir_of(const fs::path& canonical_manifest) {
    // For "/games/demo/pack.toml" this is "/games/demo".
    fs::path parent = canonical_manifest.parent_path();
    // The parent of "/" is "/" itself in this library; a root has no parent.
    if (parent.empty() || canonical_manifest == canonical_manifest.root_path()) return ".";
    return parent;
}

fs::path resolve(const fs::path& manifest_dir, const fs::path& value) { return manifest_dir / value; }

}  // namespace kq::pack
