#include "install.hpp"

#include "sign.hpp"
#include "support/fs.hpp"
#include "util.hpp"

namespace kq::registry::install {

using support::Error;
using support::Result;

Result<InstallResult> install_plugin(const registry::RegistryStore& store, const std::string& name,
                                     const std::optional<std::string>& version,
                                     const std::filesystem::path& project_dir) {
    // 1: the entry.
    const registry::IndexEntry* entry = nullptr;
    if (version) {
        entry = store.find_exact(name, *version);
        if (entry == nullptr)
            return Error("Plugin '" + name + "' v" + *version + " not found in registry");
    } else {
        entry = store.find_latest(name);
        if (entry == nullptr) return Error("Plugin '" + name + "' not found in registry");
    }
    // The entry's name becomes a directory of the project: an index edited
    // by hand must not lead the install out of plugins/.
    if (auto st = check_dir_name("name", entry->name); !st) return std::move(st).error();

    // 2-4: the module, checked against its digest before anything is written.
    const std::filesystem::path wasm_path = entry->wasm_path;
    if (!support::path_exists(wasm_path)) return Error("Registry WASM file missing: " + entry->wasm_path);
    auto bytes = support::read_file(wasm_path, support::kModuleReadLimit);
    if (!bytes) return std::move(bytes).error().context("reading " + entry->wasm_path);
    if (auto st = sign::verify_wasm_hash(*bytes, entry->sha256); !st)
        return std::move(st).error().context("integrity check failed for " + name + " v" +
                                             entry->version);

    // 7 (reading): the manifest copy, when the registry still has it, is
    // read before anything is written.
    const auto plugin_dir = project_dir / "plugins" / entry->name;
    const std::filesystem::path manifest_src = entry->manifest_path;
    const auto manifest_dest = plugin_dir / "plugin.toml";
    const auto manifest_context = [&] {
        return "copying manifest from " + entry->manifest_path + " to " + support::display_path(manifest_dest);
    };
    std::optional<std::string> manifest_text;
    if (support::path_exists(manifest_src)) {
        auto text = support::read_file(manifest_src);
        if (!text) return std::move(text).error().context(manifest_context());
        manifest_text = std::move(*text);
    }

    // An install into this directory cut short: its module and manifest are
    // made whole first. Then 5: the plugin directory.
    const auto journal = plugin_dir / support::kReplaceJournalName;
    if (auto st = support::finish_interrupted_replacement(journal); !st) return std::move(st).error();
    auto created = support::create_directories_noting(plugin_dir);
    if (!created) return std::move(created).error().context("creating " + support::display_path(plugin_dir));

    // 6-7: module and manifest as one change, each through its temporary
    // sibling: after a failure the directory holds the old module with its
    // old manifest (or, for a first install, nothing).
    const auto dest = plugin_dir / file_name_of(wasm_path).value_or("plugin.wasm");
    std::vector<support::FileReplacement> files = {{dest, tmp_path_for(dest), *bytes}};
    if (manifest_text) files.push_back({manifest_dest, support::tmp_sibling(manifest_dest), *manifest_text});
    choose_temporaries(files);  // a module named "x.tmp" or "plugin.toml.wasm" needs another
    if (auto failed = support::replace_files_together(files, journal)) {
        support::remove_created_directories(*created);
        auto error = replace_error(files, *failed);
        if (failed->file == 1) return std::move(error).context(manifest_context());
        return error;
    }

    // 8.
    return InstallResult{entry->name, entry->version, "plugins/" + entry->name + "/"};
}

support::Result<InstallResult> install_plugin_remote(std::string_view base_url, const std::string& name,
                                                     const std::optional<std::string>& version,
                                                     const std::filesystem::path& project_dir,
                                                     const remote::Limits& limits) {
    // The name becomes a directory and a file name of the project.
    if (auto st = check_dir_name("name", name); !st) return std::move(st).error();
    auto download = remote::remote_download_plugin(base_url, name, version, limits);
    if (!download) return std::move(download).error();
    // An error page answered with status 200 must not be installed as a module.
    if (!remote::has_wasm_header(download->wasm_bytes))
        return Error("the file downloaded from " + download->url + " for " + download->name + " v" +
                     download->version +
                     " is not a WebAssembly module (it does not begin with the WebAssembly header); nothing was "
                     "installed");

    const auto plugin_dir = project_dir / "plugins" / download->name;
    const auto journal = plugin_dir / support::kReplaceJournalName;
    if (auto st = support::finish_interrupted_replacement(journal); !st) return std::move(st).error();
    auto created = support::create_directories_noting(plugin_dir);
    if (!created) return std::move(created).error().context("creating " + support::display_path(plugin_dir));
    const auto dest = plugin_dir / (download->name + ".wasm");
    const std::vector<support::FileReplacement> files = {{dest, tmp_path_for(dest), download->wasm_bytes}};
    if (auto failed = support::replace_files_together(files, journal)) {
        support::remove_created_directories(*created);
        return replace_error(files, *failed);
    }
    return InstallResult{download->name, download->version, "plugins/" + download->name + "/"};
}

}  // namespace kq::registry::install
