/*
 * Keeps the registry's index of published plugins: reads it from TOML, writes it back, and finds,
 * adds or removes entries. Opening a store first finishes an interrupted replacement and then
 * loads the index; opening for update takes the directory lock before either step and keeps it
 * with the store. `upsert` and `remove` change only the index in memory, which `save` then writes
 * out. Reading is strict for the index, where a wrong type fails the whole load, but lenient for a
 * plugin's manifest, where it counts as absent.
 */
#include "registry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/fs.hpp"
#include "support/number.hpp"
#include "support/toml.hpp"
#include "support/utf8.hpp"
#include "util.hpp"

namespace kq::registry::registry {

namespace {

using support::Error;
using support::Result;
using support::Status;

// For manifests only: a value of the wrong type gives nullopt, where `read_text` would fail.
std::optional<std::string> string_of(const toml::node* node) {
    if (node == nullptr) return std::nullopt;
    if (auto* s = node->as_string()) return s->get();
    return std::nullopt;
}

// Keeps the texts and skips the rest, so `["a", 1, "b"]` gives "a" and "b"; `read_text_list`
// refuses the same list.
std::vector<std::string> strings_of(const toml::node* node) {
    std::vector<std::string> out;
    if (node == nullptr) return out;
    if (auto* arr = node->as_array()) {
        for (const auto& elem : *arr)
            if (auto* s = elem.as_string()) out.push_back(s->get());
    }
    return out;
}

// " at line L, column C" for a node or parse error that knows its place.
std::string position_text(const toml::source_region& where) { return support::toml_position(where); }

// `expected` is a ready phrase such as "a string", placed in the message as it stands.
Error type_error(const toml::node& node, std::string_view expected) {
    return Error("invalid type: " + support::describe_toml_value(node) + ", expected " + std::string(expected) +
                 position_text(node.source()));
}

// A text field: absent is fine here (the caller decides), any other kind fails.
Status read_text(const toml::table& table, std::string_view key, std::optional<std::string>& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return {};
    auto* s = node->as_string();
    if (s == nullptr) return type_error(*node, "a string");
    out = s->get();
    return {};
}

// An absent key leaves `out` as it was; a present list replaces its contents. A bad element fails
// with `out` partly filled, so callers must drop the record they were building, as both do.
Status read_text_list(const toml::table& table, std::string_view key,
                      std::vector<std::string>& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return {};
    auto* arr = node->as_array();
    if (arr == nullptr) return type_error(*node, "a sequence");
    out.clear();
    for (const auto& elem : *arr) {
        auto* s = elem.as_string();
        if (s == nullptr) return type_error(elem, "a string");
        out.push_back(s->get());
    }
    return {};
}

// Fields are read in a fixed order, so with several wrong types the error names the first in this
// order, not the first in the file.
Result<MarketplaceMetadata> read_marketplace(const toml::node& node) {
    auto* table = node.as_table();
    if (table == nullptr) return type_error(node, "struct MarketplaceMetadata");
    MarketplaceMetadata out;
    if (auto st = read_text(*table, "title", out.title); !st) return std::move(st).error();
    if (auto st = read_text(*table, "description", out.description); !st)
        return std::move(st).error();
    if (auto st = read_text_list(*table, "tags", out.tags); !st) return std::move(st).error();
    if (auto st = read_text(*table, "price", out.price); !st) return std::move(st).error();
    if (auto st = read_text_list(*table, "screenshots", out.screenshots); !st)
        return std::move(st).error();
    return out;
}

// A wrong type fails at once, while a missing required field is only noted and reported at the
// end. So an entry that lacks `name` and has `signed = 1` fails on the type of `signed`. Unknown
// keys are ignored.
Result<IndexEntry> read_entry(const toml::node& node) {
    auto* table = node.as_table();
    if (table == nullptr) return type_error(node, "struct IndexEntry");
    IndexEntry entry;
    std::optional<std::string> first_missing;

    // Text fields in declared order; `required` ones must be present.
    struct TextField {
        const char* key;
        // Pointer to the member to fill, which lets one loop serve all the text fields.
        std::string IndexEntry::*member;
        bool required;
    };
    // The order of the rows matters: it decides which of several missing or mistyped fields the
    // error names.
    static const TextField text_fields[] = {
        {"name", &IndexEntry::name, true},
        {"version", &IndexEntry::version, true},
        {"description", &IndexEntry::description, true},
        {"author", &IndexEntry::author, true},
        {"latency", &IndexEntry::latency, false},
        {"published_at", &IndexEntry::published_at, true},
        {"wasm_path", &IndexEntry::wasm_path, true},
        {"manifest_path", &IndexEntry::manifest_path, true},
        {"sha256", &IndexEntry::sha256, true},
        {"trust_tier", &IndexEntry::trust_tier, false},
        {"license", &IndexEntry::license, false},
        {"signature", &IndexEntry::signature, false},
        {"public_key_hex", &IndexEntry::public_key_hex, false},
    };
    for (const auto& field : text_fields) {
        if (std::string_view(field.key) == "latency") {
            // `contexts` comes before `latency` in the declared order.
            if (auto st = read_text_list(*table, "contexts", entry.contexts); !st)
                return std::move(st).error();
        }
        std::optional<std::string> value;
        if (auto st = read_text(*table, field.key, value); !st) return std::move(st).error();
        // An absent optional field keeps the value that a new IndexEntry starts with. Of the
        // missing required ones only the first is remembered.
        if (value) entry.*field.member = std::move(*value);
        else if (field.required && !first_missing) first_missing = field.key;
    }
    if (const toml::node* node_signed = table->get("signed")) {
        auto* b = node_signed->as_boolean();
        if (b == nullptr) return type_error(*node_signed, "a boolean");
        entry.signed_ = b->get();
    }
    if (const toml::node* mk = table->get("marketplace")) {
        auto meta = read_marketplace(*mk);
        if (!meta) return std::move(meta).error();
        entry.marketplace = std::move(*meta);
    }
    if (first_missing)
        return Error("missing field `" + *first_missing + "`" + position_text(table->source()));
    return entry;
}

// Tab is exempt because TOML allows it raw in a single-line string; a newline is not. The
// parameter must be unsigned: as a negative char, each byte of a multi-byte UTF-8 character would
// fall below 0x20.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// A TOML text: a basic string when it can be one, else a literal string,
// else an escaped basic string.
void append_toml_string(std::string& out, std::string_view text) {
    // One pass finds out which forms fit. `it's` can stand in double quotes as it is, `a\b` goes
    // in single quotes, and `it's "x"` fits neither and is escaped, as is a text with a newline.
    bool plain = true;
    bool literal_ok = true;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || is_control(c)) plain = false;
        if (c == '\'' || is_control(c)) literal_ok = false;
    }
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    if (literal_ok) {
        out += '\'';
        out += text;
        out += '\'';
        return;
    }
    support::append_toml_basic_string(out, text);
}

// The key is written bare, without quoting, so it must be a valid bare TOML key; the callers pass
// fixed names.
void append_text_key(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    append_toml_string(out, value);
    out += '\n';
}

void append_list_key(std::string& out, std::string_view key, const std::vector<std::string>& list) {
    out += key;
    out += " = [";
    // Three layouts: `tags = []` when empty, `tags = ["a"]` for one item, and for more, one item
    // per line with four spaces before it and a comma after each, the last included. TOML allows
    // that trailing comma in an array.
    if (list.size() == 1) {
        append_toml_string(out, list.front());
    } else if (list.size() > 1) {
        out += '\n';
        for (const auto& item : list) {
            out += "    ";
            append_toml_string(out, item);
            out += ",\n";
        }
    }
    out += "]\n";
}

}  // namespace

std::string default_latency() { return "async"; }
std::string default_trust_tier() { return "sideloaded"; }

// Cannot fail: a manifest without a `marketplace` table, or with another kind of value there,
// gives empty metadata, and each mistyped field is dropped on its own.
MarketplaceMetadata MarketplaceMetadata::from_manifest(const toml::node& manifest) {
    MarketplaceMetadata out;
    auto* root = manifest.as_table();
    if (root == nullptr) return out;
    const toml::node* node = root->get("marketplace");
    auto* table = node ? node->as_table() : nullptr;
    if (table == nullptr) return out;
    out.title = string_of(table->get("title"));
    out.description = string_of(table->get("description"));
    out.tags = strings_of(table->get("tags"));
    out.price = string_of(table->get("price"));
    out.screenshots = strings_of(table->get("screenshots"));
    return out;
}

std::filesystem::path default_registry_root() {
    std::filesystem::path home = ".";
    // When HOME is unset or not valid UTF-8 the root stays relative, so it then depends on the
    // working directory.
    if (const char* value = std::getenv("HOME"); value != nullptr && support::is_valid_utf8(value))
        home = value;
    return home / ".kq" / "registry";
}

namespace {

// The parts of a version text one by one: each part between dots read as a
// count, 0 when it is not one (empty, a lone sign, letters, too large).
class VersionParts {
public:
    // Only a view is kept, so the text must outlive this object.
    explicit VersionParts(std::string_view text) : rest_(text) {}
    bool next(std::uint64_t& value) {
        // The last part has no dot after it, so `done_` and not an empty rest marks the end. "1.2"
        // gives 1 and 2, "1." gives 1 and 0, and an empty text still gives one part, 0.
        if (done_) return false;
        const size_t dot = rest_.find('.');
        const std::string_view part = rest_.substr(0, dot);
        if (dot == std::string_view::npos) done_ = true;
        else rest_.remove_prefix(dot + 1);
        auto n = support::parse_count(part);
        value = n ? *n : 0;
        return true;
    }

private:
    std::string_view rest_;
    bool done_ = false;
};

}  // namespace

// Parts compare as numbers, so "1.10" is above "1.9", and "1.0" is above "1" because it has more
// parts. Equal does not mean identical: a part that is no count reads as 0, so "1.x" equals "1.0".
// Code that needs one exact version compares the texts instead.
std::strong_ordering version_cmp(std::string_view a, std::string_view b) {
    VersionParts left(a), right(b);
    for (;;) {
        std::uint64_t x = 0, y = 0;
        // Both sides advance in each round, before either result is tested, so the two stay on the
        // same part.
        const bool has_x = left.next(x), has_y = right.next(y);
        // When both end together this is false <=> false, which is equal; when only `a` has ended
        // it is false <=> true, which is less.
        if (!has_x || !has_y) return has_x <=> has_y;  // a prefix is less
        if (x != y) return x <=> y;
    }
}

Result<RegistryIndex> parse_index(std::string_view text) {
    auto parsed = support::parse_toml(text);
    if (!parsed) return std::move(parsed).error();
    const toml::table& doc = *parsed;
    RegistryIndex index;
    const toml::node* plugins = doc.get("plugins");
    // A file without a `plugins` key is an empty index, not an error.
    if (plugins == nullptr) return index;
    auto* arr = plugins->as_array();
    if (arr == nullptr) return type_error(*plugins, "a sequence");
    for (const auto& elem : *arr) {
        auto entry = read_entry(elem);
        // One bad entry fails the whole index; skipping it would lose the entry at the next save.
        if (!entry) return std::move(entry).error();
        index.plugins.push_back(std::move(*entry));
    }
    return index;
}

std::string write_index(const RegistryIndex& index) {
    // `[[plugins]]` headers cannot express an array with no elements, so the empty index needs the
    // inline form.
    if (index.plugins.empty()) return "plugins = []\n";
    std::string out;
    bool first = true;
    for (const auto& e : index.plugins) {
        if (!first) out += '\n';
        first = false;
        out += "[[plugins]]\n";
        append_text_key(out, "name", e.name);
        append_text_key(out, "version", e.version);
        append_text_key(out, "description", e.description);
        append_text_key(out, "author", e.author);
        append_list_key(out, "contexts", e.contexts);
        append_text_key(out, "latency", e.latency);
        append_text_key(out, "published_at", e.published_at);
        append_text_key(out, "wasm_path", e.wasm_path);
        append_text_key(out, "manifest_path", e.manifest_path);
        append_text_key(out, "sha256", e.sha256);
        append_text_key(out, "trust_tier", e.trust_tier);
        append_text_key(out, "license", e.license);
        append_text_key(out, "signature", e.signature);
        append_text_key(out, "public_key_hex", e.public_key_hex);
        out += e.signed_ ? "signed = true\n" : "signed = false\n";
        // This header must follow all of the entry's own keys: TOML assigns each later key to this
        // table until the next header, and the table itself belongs to the latest `[[plugins]]`
        // element.
        out += "\n[plugins.marketplace]\n";
        const auto& m = e.marketplace;
        // TOML has no null, so an unset text is left out and reads back as unset. The lists are
        // written even when empty.
        if (m.title) append_text_key(out, "title", *m.title);
        if (m.description) append_text_key(out, "description", *m.description);
        append_list_key(out, "tags", m.tags);
        if (m.price) append_text_key(out, "price", *m.price);
        append_list_key(out, "screenshots", m.screenshots);
    }
    return out;
}

Result<RegistryStore> RegistryStore::open(const std::filesystem::path& root) {
    RegistryStore store;
    store.root = root;
    // A publish cut short leaves its journal: its copies and the index are
    // made whole (all new, or all as before) before the index is read.
    if (auto st = support::finish_interrupted_replacement(store.journal_path()); !st) return std::move(st).error();
    const auto path = store.index_path();
    // No index file means a registry with nothing published yet; the store comes back empty and
    // nothing is created.
    if (!support::path_exists(path)) return store;
    const std::string where = support::display_path(path);
    auto text = support::read_file(path);
    if (!text) return std::move(text).error().context("reading " + where);
    if (!support::is_valid_utf8(*text))
        return Error("stream did not contain valid UTF-8").context("reading " + where);
    auto index = parse_index(*text);
    if (!index) return std::move(index).error().context("parsing " + where);
    store.index = std::move(*index);
    return store;
}

Result<RegistryStore> RegistryStore::open_for_update(const std::filesystem::path& root) {
    // The lock comes before `open`, so that finishing a journal, reading the index and the later
    // save all happen under it. Reading first could let another updater's change be overwritten by
    // a stale index.
    auto lock = support::DirectoryLock::acquire(root);
    if (!lock) return std::move(lock).error().context("creating " + support::display_path(root));
    // Shared ownership ties the lock to the store and its copies; it is destroyed with the last of
    // them.
    auto held = std::make_shared<const support::DirectoryLock>(std::move(*lock));
    auto store = open(root);
    if (!store) {
        // The failed store never received the lock, so the directories made for it are removed
        // through `held`.
        held->remove_created_directories();
        return store;
    }
    store->lock = std::move(held);
    return store;
}

void RegistryStore::remove_created_directories() const {
    // A store from plain `open` has no lock, and for it this does nothing.
    if (lock) lock->remove_created_directories();
}

std::filesystem::path RegistryStore::journal_path() const { return root / support::kReplaceJournalName; }

Status RegistryStore::save() const {
    // Needed because `open` succeeds on a root that does not exist yet.
    if (auto st = create_dirs(root); !st) return st;
    return support::write_file_atomic(index_path(), index_tmp_path(), write_index(index));
}

// Drops each entry with the same name and version, then appends, so a republished version moves to
// the end of the index. That place counts in `find_latest`. Taking the index as a parameter lets a
// publish prepare its change on a copy.
void upsert(RegistryIndex& index, IndexEntry entry) {
    std::erase_if(index.plugins, [&](const IndexEntry& e) {
        return e.name == entry.name && e.version == entry.version;
    });
    index.plugins.push_back(std::move(entry));
}

void RegistryStore::upsert(IndexEntry entry) { registry::upsert(index, std::move(entry)); }

// Without a version, all versions of the plugin go. The count returned is 0 when nothing matched.
std::size_t RegistryStore::remove(std::string_view name, const std::optional<std::string>& version) {
    return std::erase_if(index.plugins, [&](const IndexEntry& e) {
        return e.name == name && (!version || e.version == *version);
    });
}

// Versions are compared as texts here, so "1.0" does not find "1.x". The pointer leads into
// `index.plugins` and must not be used after the index is changed.
const IndexEntry* RegistryStore::find_exact(std::string_view name, std::string_view version) const {
    for (const auto& e : index.plugins)
        if (e.name == name && e.version == version) return &e;
    return nullptr;
}

const IndexEntry* RegistryStore::find_latest(std::string_view name) const {
    // Same result as a stable ascending sort taking the last element: among
    // equal versions the one later in the index wins.
    const IndexEntry* best = nullptr;
    for (const auto& e : index.plugins) {
        if (e.name != name) continue;
        // The test must be >= and not >, or the earlier of two equal versions would win. Null
        // comes back when no entry has the name.
        if (best == nullptr || version_cmp(e.version, best->version) >= 0) best = &e;
    }
    return best;
}

}  // namespace kq::registry::registry
