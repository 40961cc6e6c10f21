/*
 * Lists the plugins on disk, switches them on and off, and renders their documentation to HTML. No
 * plugin state is held in memory: a plugin is enabled exactly when its directory has no
 * ".disabled" entry, so enabling removes that marker, disabling creates it, and the next scan
 * reads the change from disk. Names from a URL are checked to be one plain path component before
 * they are joined to the plugins directory. An unknown plugin is reported inside a successful
 * result, while failed file operations come back as errors.
 */
#include "routes/plugins.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "kernel/manifest/manifest.hpp"
#include "support/path_component.hpp"
#include "routes/plugin_dirs.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace kq::editor {

namespace fs = std::filesystem;

support::Result<std::vector<PluginInfo>> scan_plugin_info(const fs::path& plugins_dir) {
    auto dirs = list_plugin_dirs_sorted(plugins_dir);
    if (!dirs) return std::move(dirs).error();
    std::vector<PluginInfo> out;
    for (const auto& dir : *dirs) {
        // A directory without a manifest is not taken for a plugin and is passed over silently;
        // one whose manifest fails to load is logged and skipped, so a single bad plugin does not
        // fail the whole scan.
        if (!has_manifest_file(dir.path)) continue;
        auto manifest = kq::load_manifest(dir.path);
        if (!manifest) {
            // One whole line: the server's network threads write lines of their own.
            support::log_line("Warning: skipping " + dir.path.string() + " \u2014 " + manifest.error().message());
            continue;
        }
        PluginInfo info;
        // The raw name may hold bytes that are not UTF-8, which JSON text cannot carry. Only this
        // displayed copy is converted; the file accesses keep using dir.path.
        info.dir_name = support::utf8_lossy(dir.name);
        info.name = manifest->name;
        info.version = manifest->version;
        info.enabled = !support::entry_exists(dir.path / ".disabled");
        for (auto context : manifest->contexts) info.contexts.emplace_back(kq::to_string(context));
        info.latency = std::string(kq::to_string(manifest->latency));
        info.description = manifest->description;
        out.push_back(std::move(info));
    }
    return out;
}

Json build_plugin_list_json(const std::vector<PluginInfo>& plugins) {
    Json out = Json::array();
    for (const auto& info : plugins) {
        Json row = Json::object();
        row["contexts"] = info.contexts;
        if (info.description) row["description"] = *info.description;
        row["dir_name"] = info.dir_name;
        row["enabled"] = info.enabled;
        row["latency"] = info.latency;
        row["name"] = info.name;
        row["version"] = info.version;
        out.push_back(std::move(row));
    }
    return out;
}

namespace {

Json plugin_status(std::string_view name, const char* status) {
    Json out = Json::object();
    out["plugin"] = std::string(name);
    out["status"] = status;
    return out;
}

// The plugin directory named by the URL, when it holds a manifest.
std::optional<fs::path> plugin_dir_by_name(const fs::path& plugins_dir, std::string_view name) {
    // Must stay ahead of the join: operator/ would drop plugins_dir for an absolute name, and ".."
    // would lead out of it.
    if (!support::is_plain_path_component(name)) return std::nullopt;
    fs::path dir = plugins_dir / std::string(name);
    if (!has_manifest_file(dir)) return std::nullopt;
    return dir;
}

}  // namespace

support::Result<Json> enable_plugin(const fs::path& plugins_dir, std::string_view name) {
    auto dir = plugin_dir_by_name(plugins_dir, name);
    if (!dir) return error_object("plugin not found");
    fs::path marker = *dir / ".disabled";
    // A missing marker means the plugin is already enabled, so a repeated call succeeds without
    // touching the disk. unlink removes the directory entry itself, even when it is a link, and
    // errno is read before other calls can overwrite it.
    if (support::entry_exists(marker) && ::unlink(marker.c_str()) != 0) {
        return support::Error(support::os_error_text(errno)).context("failed to remove " + marker.string());
    }
    return plugin_status(name, "enabled");
}

support::Result<Json> disable_plugin(const fs::path& plugins_dir, std::string_view name) {
    auto dir = plugin_dir_by_name(plugins_dir, name);
    if (!dir) return error_object("plugin not found");
    fs::path marker = *dir / ".disabled";
    // Only where nothing is, never through a link; an existing entry is left untouched.
    if (auto created = support::create_file_exclusive(marker, ""); !created)
        return std::move(created).error().context("failed to create " + marker.string());
    return plugin_status(name, "disabled");
}

support::Result<PluginDocsResponse> load_plugin_docs(const fs::path& plugins_dir, std::string_view name) {
    if (!support::is_plain_path_component(name)) return PluginDocsResponse{};
    fs::path dir = plugins_dir / std::string(name);
    // The first candidate that exists decides. If the top-level README.md is there but cannot be
    // read, or is not UTF-8, the call fails and does not fall back to docs/README.md. Unlike the
    // enable and disable calls, this one asks for no manifest.
    for (const fs::path& candidate : {dir / "README.md", dir / "docs" / "README.md"}) {
        if (!support::path_exists(candidate)) continue;
        auto text = support::read_file(candidate);
        if (!text) return std::move(text).error().context("failed to read " + candidate.string());
        if (!support::is_valid_utf8(*text)) {
            return support::Error("stream did not contain valid UTF-8").context("failed to read " + candidate.string());
        }
        return PluginDocsResponse{render_markdown(*text), true};
    }
    return PluginDocsResponse{};
}

OrderedJson plugin_docs_json(const PluginDocsResponse& docs) {
    OrderedJson out = OrderedJson::object();
    out["html"] = docs.html;
    out["found"] = docs.found;
    return out;
}

namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty text matches at every position and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string render_markdown(std::string_view markdown) {
    // The extension registry is global to the process, so it is filled once even when several
    // threads render at the same time.
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

    // Safe mode: raw HTML is left out and javascript:, vbscript:, file: and
    // non-image data: links are dropped.
    const int options = CMARK_OPT_DEFAULT | CMARK_OPT_SAFE;
    cmark_parser* parser = cmark_parser_new(options);
    // Extensions have to be attached before any text is fed, or the parser would not recognise
    // their syntax. A name that is not registered is skipped and its markup stays ordinary text.
    for (const char* name : {"table", "strikethrough"}) {
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser, ext);
    }
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    cmark_node* document = cmark_parser_finish(parser);
    // The extension list belongs to the parser, which is why the parser is freed only after
    // rendering. The returned buffer is the caller's to free, once it has been copied into the
    // string.
    char* rendered = cmark_render_html(document, options, cmark_parser_get_syntax_extensions(parser));
    std::string html = rendered ? rendered : "";
    std::free(rendered);
    cmark_node_free(document);
    cmark_parser_free(parser);

    // A further pass over the finished HTML, on top of safe mode: "<script src" becomes
    // "&lt;script src", which a browser shows as text.
    replace_all(html, "<script", "&lt;script");
    replace_all(html, "</script>", "&lt;/script>");
    return html;
}

}  // namespace kq::editor
