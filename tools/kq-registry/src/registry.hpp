// The local plugin registry: where it lives, its index file index.toml
// (strict reader, hand-laid writer), the in-memory store and the version order.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace kq::registry::registry {

// Marketplace data of a plugin; every field may be missing.
struct MarketplaceMetadata {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::vector<std::string> tags;
    std::optional<std::string> price;
    std::vector<std::string> screenshots;

    // Reads the `marketplace` table of a parsed plugin.toml leniently: values
    // of the wrong kind are skipped, never reported.
    static MarketplaceMetadata from_manifest(const toml::node& manifest);

    bool operator==(const MarketplaceMetadata&) const = default;
};

std::string default_latency();     // "async"
std::string default_trust_tier();  // "sideloaded"

// One published plugin version, fields in the order they are written.
struct IndexEntry {
    std::string name;
    std::string version;
    std::string description;
    std::string author;
    std::vector<std::string> contexts;
    std::string latency = default_latency();
    std::string published_at;
    std::string wasm_path;
    std::string manifest_path;
    std::string sha256;
    std::string trust_tier = default_trust_tier();
    std::string license;
    std::string signature;
    std::string public_key_hex;
    bool signed_ = false;  // key "signed"
    MarketplaceMetadata marketplace;

    bool operator==(const IndexEntry&) const = default;
};

struct RegistryIndex {
    std::vector<IndexEntry> plugins;  // file order
    bool operator==(const RegistryIndex&) const = default;
};

// $HOME/.kq/registry; "./.kq/registry" when HOME is unset or not UTF-8,
// ".kq/registry" when HOME is empty.
std::filesystem::path default_registry_root();

// Version order: dot-separated parts read as unsigned numbers (a part that
// is not one counts as 0), compared element by element, a prefix being less.
std::strong_ordering version_cmp(std::string_view a, std::string_view b);

// Reads index.toml text strictly; the message names the problem and, where
// it can, the line and column.
support::Result<RegistryIndex> parse_index(std::string_view text);

// The index file text, laid out by hand.
std::string write_index(const RegistryIndex& index);

class RegistryStore {
public:
    std::filesystem::path root;
    RegistryIndex index;
    std::shared_ptr<const support::DirectoryLock> lock;  // held by open_for_update

    // Reads index.toml under the root (absent: an empty index); creates nothing.
    // A change of the registry's files that a killed publish left unfinished
    // (its journal, journal_path()) is finished or undone first.
    static support::Result<RegistryStore> open(const std::filesystem::path& root);
    // The same for a command that changes the registry: the root is made
    // when absent and locked (support::DirectoryLock) before the index is
    // read, and stays locked while this store or a copy of it lives, so
    // publishes and removals in several processes take turns and none drops
    // another's entry.
    static support::Result<RegistryStore> open_for_update(const std::filesystem::path& root);
    // For such a command that failed: the directories open_for_update made
    // are removed again (when empty).
    void remove_created_directories() const;

    // Creates the root, writes index.tmp and renames it over index.toml.
    support::Status save() const;

    // Replaces the entry of the same name and version, appending at the end.
    void upsert(IndexEntry entry);

    // Removes the entries of that name (and version, when given); the count removed.
    std::size_t remove(std::string_view name, const std::optional<std::string>& version);

    const IndexEntry* find_exact(std::string_view name, std::string_view version) const;
    // The entry of that name with the greatest version; the later one among equals.
    const IndexEntry* find_latest(std::string_view name) const;

    std::filesystem::path plugins_dir() const { return root / "plugins"; }
    std::filesystem::path index_path() const { return root / "index.toml"; }
    std::filesystem::path index_tmp_path() const { return root / "index.tmp"; }
    // Where a publish records its change of copies and index while it runs.
    std::filesystem::path journal_path() const;
};

// RegistryStore::upsert on an index of its own.
void upsert(RegistryIndex& index, IndexEntry entry);

}  // namespace kq::registry::registry
