/*
 * Turns a built plugin directory into a version in the registry. The manifest is read and checked,
 * the module is found, digested and optionally signed, and then the module, the manifest copy and
 * the new index take their places as one replacement. Input is checked before the first directory
 * is made, so a refused plugin leaves nothing behind. The store's index in memory changes last,
 * once the replacement has succeeded.
 */
#include "publish.hpp"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

#include "keys.hpp"
#include "sign.hpp"
#include "support/fs.hpp"
#include "support/toml.hpp"
#include "support/utf8.hpp"
#include "util.hpp"

namespace kq::registry::publish {

namespace {

using support::Error;
using support::Result;
using support::Status;

// Null stands for three cases alike: no such table, a value of that name that is not a table, and
// a table without the key. The node belongs to `doc` and must not outlive it.
const toml::node* lookup(const toml::table& doc, std::string_view table, std::string_view key) {
    const toml::node* t = doc.get(table);
    if (t == nullptr || !t->is_table()) return nullptr;
    return t->as_table()->get(key);
}

// A value of another type counts as absent: `version = 1` in a manifest is reported as a missing
// version, and a numeric `license` gives the default.
std::optional<std::string> text_at(const toml::table& doc, std::string_view table,
                                   std::string_view key) {
    const toml::node* node = lookup(doc, table, key);
    if (node == nullptr || !node->is_string()) return std::nullopt;
    return node->as_string()->get();
}

// Lets the unique_ptr in `find_wasm_in_dir` close the directory on each return path. It is not
// called for a null pointer, so a failed opendir needs no extra care.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

std::string rfc3339_utc(std::time_t seconds, long nanoseconds) {
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    // The shortest form that loses nothing is chosen: 500000000 gives ".500", 250000 gives
    // ".000250" and 1500 gives ".000001500". The value must lie within 0 to 999999999, or the
    // digits no longer form a fraction of a second.
    if (nanoseconds != 0) {
        if (nanoseconds % 1000000 == 0)
            std::snprintf(buf, sizeof buf, ".%03ld", nanoseconds / 1000000);
        else if (nanoseconds % 1000 == 0)
            std::snprintf(buf, sizeof buf, ".%06ld", nanoseconds / 1000);
        else
            std::snprintf(buf, sizeof buf, ".%09ld", nanoseconds);
        out += buf;
    }
    return out + "+00:00";
}

Result<std::filesystem::path> find_wasm_in_dir(const std::filesystem::path& dir) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return Error(support::os_error_text(errno));
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each round because a failed stat below may have set it.
        errno = 0;
        struct dirent* ent = ::readdir(d.get());
        if (ent == nullptr) {
            if (errno != 0) return Error(support::os_error_text(errno));
            break;
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        size_t dot = name.rfind('.');
        // A name starting with its only dot (".wasm") has no extension.
        if (dot == std::string_view::npos || dot == 0) continue;
        // The last dot decides and case counts: "a.b.wasm" matches, "a.wasm.bak" and "A.WASM" do
        // not.
        if (name.substr(dot + 1) != "wasm") continue;
        // Only a regular file (or a link to one) is a module: reading a FIFO
        // would wait for a writer, a device might never end.
        auto candidate = dir / std::string(name);
        struct stat st{};
        // An entry that cannot be examined, such as a dangling link, is passed over and the search
        // goes on.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    return Error("No .wasm file found in " + support::display_path(dir));
}

Result<PublishResult> publish_plugin(registry::RegistryStore& store,
                                     const std::filesystem::path& plugin_dir,
                                     const std::optional<std::filesystem::path>& key_path) {
    // 1-3: the manifest.
    const auto manifest_path = plugin_dir / "plugin.toml";
    if (!support::path_exists(manifest_path))
        return Error("No plugin.toml found in " + support::display_path(plugin_dir));
    auto manifest_text = support::read_file(manifest_path);
    if (!manifest_text)
        return std::move(manifest_text).error().context("reading " + support::display_path(manifest_path));
    // Checked ahead of the parser so that bad bytes give this message and not a syntax error.
    if (!support::is_valid_utf8(*manifest_text))
        return Error("stream did not contain valid UTF-8")
            .context("reading " + support::display_path(manifest_path));
    auto parsed = support::parse_toml(*manifest_text);
    if (!parsed) return std::move(parsed).error().context("parsing " + support::display_path(manifest_path));
    const toml::table& doc = *parsed;

    // 4: the plugin's fields.
    auto name = text_at(doc, "plugin", "name");
    if (!name) return Error("plugin.toml missing [plugin].name");
    auto version = text_at(doc, "plugin", "version");
    if (!version) return Error("plugin.toml missing [plugin].version");
    registry::IndexEntry entry;
    entry.name = *name;
    entry.version = *version;
    entry.description = text_at(doc, "plugin", "description").value_or("");
    entry.author = text_at(doc, "plugin", "author").value_or("unknown");
    entry.license = text_at(doc, "plugin", "license").value_or("");
    // Elements that are not texts are dropped silently here, while the index reader refuses them.
    if (const toml::node* contexts = lookup(doc, "plugin", "contexts"); contexts && contexts->is_array())
        for (const auto& elem : *contexts->as_array())
            if (elem.is_string()) entry.contexts.push_back(elem.as_string()->get());
    entry.latency = text_at(doc, "plugin", "latency").value_or(registry::default_latency());
    // The tier is not taken from the manifest; a `trust_tier` key there has no effect.
    entry.trust_tier = registry::default_trust_tier();

    // 5: name and version become directory names inside the registry.
    if (auto st = check_dir_name("name", entry.name); !st) return std::move(st).error();
    // Both checks must stay ahead of `dest_dir`, which joins the two texts to the plugins
    // directory.
    if (auto st = check_dir_name("version", entry.version); !st) return std::move(st).error();

    // 6: marketplace data.
    entry.marketplace = registry::MarketplaceMetadata::from_manifest(doc);

    // 7: the module.
    std::filesystem::path module_path;
    // A path given in the manifest wins; the directory is searched only when `[wasm].path` is
    // absent or not a text.
    if (auto wasm = text_at(doc, "wasm", "path")) {
        module_path = plugin_dir / *wasm;
        if (!support::path_exists(module_path)) return Error("WASM file not found: " + support::display_path(module_path));
    } else {
        auto found = find_wasm_in_dir(plugin_dir);
        if (!found) return std::move(found).error();
        module_path = std::move(*found);
    }

    // 8-10: bytes, digest, signature.
    auto bytes = support::read_file(module_path, support::kModuleReadLimit);
    if (!bytes) return std::move(bytes).error().context("reading " + support::display_path(module_path));
    // The digest, the signature and the installed copy all come from this one buffer, so a module
    // rebuilt during the publish cannot make them disagree.
    entry.sha256 = sign::compute_wasm_hash(*bytes);
    // A key that was asked for but fails to load or sign ends the publish; it never falls back to
    // an unsigned entry.
    if (key_path) {
        auto key = keys::QuennetKeeper::load(*key_path);
        if (!key) return std::move(key).error();
        auto signature = keys::sign_wasm(*key, *bytes);
        if (!signature) return std::move(signature).error();
        entry.signature = std::move(*signature);
        entry.public_key_hex = key->public_key_hex();
        entry.signed_ = true;
    }

    // 11-12: the version directory and the copies' places in it.
    const auto dest_dir = store.plugins_dir() / entry.name / entry.version;
    // The result notes which directories this call made, so that a failure below can remove those
    // and leave older ones alone.
    auto created = support::create_directories_noting(dest_dir);
    if (!created) return std::move(created).error().context("creating " + support::display_path(dest_dir));
    const auto module_name = file_name_of(module_path).value_or("plugin.wasm");
    const auto dest_module = dest_dir / module_name;
    const auto dest_manifest = dest_dir / "plugin.toml";

    // 15-16: the entry, in a copy of the index until everything is on disk.
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    entry.published_at = rfc3339_utc(now.tv_sec, now.tv_nsec);
    entry.wasm_path = support::display_path(dest_module);
    entry.manifest_path = support::display_path(dest_manifest);
    // Name and version are copied now because `entry` is moved into the index two lines on.
    PublishResult result{entry.name, entry.version};
    registry::RegistryIndex next = store.index;
    registry::upsert(next, std::move(entry));
    const std::string index_text = registry::write_index(next);

    // 13-14 and the index as one change: the module, the manifest copy and
    // the index take their places together, or (on any failure) none does,
    // so a version published before still installs with its recorded digest.
    std::vector<support::FileReplacement> files = {
        {dest_module, tmp_path_for(dest_module), *bytes},
        {dest_manifest, support::tmp_sibling(dest_manifest), *manifest_text},
        {store.index_path(), store.index_tmp_path(), index_text},
    };
    choose_temporaries(files);  // a module named "x.tmp" or "plugin.toml.wasm" needs another
    // A value here means failure, the reverse of the Status tests above.
    if (auto failed = support::replace_files_together(files, store.journal_path())) {
        support::remove_created_directories(*created);
        return replace_error(files, *failed);
    }
    // Memory follows the disk: had this come before the replacement, a failure would leave the
    // store listing a version that was not installed.
    store.index = std::move(next);
    return result;
}

}  // namespace kq::registry::publish
