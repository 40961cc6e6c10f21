/*
 * Plugin directories are listed, their manifests loaded, and the `editor` table of a match is
 * turned into JSON by editor_hooks_to_json, which both scans share. A listing that fails is passed
 * up as an error, while a single manifest that fails to load only drops that plugin. The panel
 * half is separate: validate_panel_url judges a URL and build_plugin_panel_html writes the page
 * around one, and neither calls the other, so the caller has to run the check before building the
 * page.
 */
#include "routes/editor_ui.hpp"

#include "routes/plugin_dirs.hpp"
#include "support/html.hpp"
#include "support/unicode.hpp"

namespace kq::editor {

namespace fs = std::filesystem;

support::Result<std::optional<FoundPlugin>> find_plugin_manifest_by_name(const fs::path& plugins_dir,
                                                                          std::string_view name) {
    auto dirs = list_plugin_dirs(plugins_dir);
    if (!dirs) return std::move(dirs).error();
    // Directories without a manifest file are skipped before any load is tried. The loop stops at
    // the first match, so when two manifests share a name the listing's order decides which one is
    // returned.
    for (const auto& dir : *dirs) {
        if (!has_manifest_file(dir.path)) continue;
        auto manifest = kq::load_manifest(dir.path);
        if (!manifest || manifest->name != name) continue;
        return std::optional<FoundPlugin>(FoundPlugin{std::move(*manifest), dir.path});
    }
    return std::optional<FoundPlugin>();
}

support::Result<Json> scan_editor_hooks(const fs::path& plugins_dir) {
    // Uses the sorted listing, unlike the lookup by name, so the array keeps the same order from
    // call to call.
    auto dirs = list_plugin_dirs_sorted(plugins_dir);
    if (!dirs) return std::move(dirs).error();
    Json out = Json::array();
    for (const auto& dir : *dirs) {
        if (!has_manifest_file(dir.path)) continue;
        auto manifest = kq::load_manifest(dir.path);
        if (!manifest || !manifest->editor) continue;
        out.push_back(editor_hooks_to_json(manifest->name, *manifest->editor));
    }
    return out;
}

support::Result<std::optional<Json>> scan_editor_hooks_for_plugin(const fs::path& plugins_dir, std::string_view name) {
    auto found = find_plugin_manifest_by_name(plugins_dir, name);
    if (!found) return std::move(found).error();
    // `found` has two layers: the Result was tested above, and `*found` is the optional that is
    // empty when no manifest matched. Both an unknown name and a plugin without an `editor` table
    // end here as an empty optional, so the caller cannot tell them apart.
    if (!*found || !(*found)->manifest.editor) return std::optional<Json>();
    return std::optional<Json>(editor_hooks_to_json(name, *(*found)->manifest.editor));
}

std::string nav_position_text(const kq::NavPosition& position) {
    switch (position.kind) {
        case kq::NavPosition::Kind::After: return "after:" + position.id;
        case kq::NavPosition::Kind::Before: return "before:" + position.id;
        // Leaves the switch for the shared return below, which also gives a value for a kind
        // outside the three cases.
        case kq::NavPosition::Kind::End: break;
    }
    return "end";
}

namespace {

// An absent text becomes an explicit null, so the key is present in the answer either way.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Json editor_hooks_to_json(std::string_view plugin_name, const kq::EditorHooks& hooks) {
    Json out = Json::object();
    out["nav_icon"] = optional_text(hooks.nav_icon);
    out["nav_label"] = optional_text(hooks.nav_label);
    out["nav_position"] = nav_position_text(hooks.nav_position);
    out["panel_url"] = optional_text(hooks.panel_url);
    out["plugin_name"] = std::string(plugin_name);
    Json settings = Json::array();
    for (const auto& setting : hooks.settings) {
        Json s = Json::object();
        s["default"] = setting.default_value;
        s["key"] = setting.key;
        s["kind"] = std::string(kq::to_string(setting.kind));
        s["label"] = setting.label;
        settings.push_back(std::move(s));
    }
    out["settings"] = std::move(settings);
    Json widgets = Json::array();
    for (const auto& widget : hooks.status_widgets) {
        Json w = Json::object();
        w["id"] = widget.id;
        w["label"] = widget.label;
        widgets.push_back(std::move(w));
    }
    out["status_widgets"] = std::move(widgets);
    Json actions = Json::array();
    for (const auto& action : hooks.toolbar_actions) {
        Json a = Json::object();
        // Unlike the nav fields, a missing icon leaves the key out instead of writing null.
        if (action.icon) a["icon"] = *action.icon;
        a["label"] = action.label;
        a["name"] = action.name;
        actions.push_back(std::move(a));
    }
    out["toolbar_actions"] = std::move(actions);
    return out;
}

Json build_toolbar_actions_response(std::string_view plugin_name, const kq::EditorHooks& hooks) {
    Json actions = Json::array();
    for (const auto& action : hooks.toolbar_actions) {
        Json a = Json::object();
        if (action.icon) a["icon"] = *action.icon;
        // `id` and `name` both carry the action's name, so ids are only as unique as the names in
        // the manifest.
        a["id"] = action.name;
        a["label"] = action.label;
        a["name"] = action.name;
        actions.push_back(std::move(a));
    }
    Json out = Json::object();
    out["actions"] = std::move(actions);
    out["plugin"] = std::string(plugin_name);
    return out;
}

// Tests run from the most general to the most specific, and the first that decides returns.
// Surrounding blanks are ignored for the verdict only: the caller still holds the untrimmed text.
std::optional<std::string> validate_panel_url(std::string_view raw) {
    static const std::string kLocalOnly = "panel_url may only reference localhost or relative paths";
    std::string_view url = support::trim(raw);
    if (url.empty()) return "panel_url must not be empty";
    for (char ch : url) {
        // Browsers read a backslash as a slash and drop tabs and line breaks inside a URL, so such
        // a text could mean something other than what the tests below see. The cast keeps UTF-8
        // bytes from 0x80 up from comparing as negative and so falling under 0x20.
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c < 0x20 || c == 0x7F) return kLocalOnly;
    }
    // `//host/x` names another host under the page's own scheme, so this test must come before the
    // one that accepts a single leading slash.
    if (url.starts_with("//")) return kLocalOnly;
    if (url.starts_with('/')) return std::nullopt;

    std::string lower = support::to_lower(url);
    // These three get a message naming the scheme; others, such as `file:`, fall through to the
    // colon test at the end.
    for (std::string_view scheme : {"javascript:", "data:", "vbscript:"}) {
        if (lower.starts_with(scheme)) return "panel_url scheme '" + std::string(scheme) + "' is not allowed";
    }
    size_t prefix = lower.starts_with("http://") ? 7 : lower.starts_with("https://") ? 8 : 0;
    if (prefix) {
        std::string_view rest = url.substr(prefix);
        std::string_view authority = rest.substr(0, rest.find('/'));
        if (authority.find('@') != std::string_view::npos) return kLocalOnly;
        std::string_view host;
        if (authority.starts_with('[')) {
            auto close = authority.find(']');
            // An IPv6 host has colons of its own, so it is cut after the bracket: `[::1]:8080`
            // gives `[::1]`, where cutting at the first colon would give `[`. Without a closing
            // bracket the whole authority is kept, which matches none of the accepted hosts.
            host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
        } else {
            host = authority.substr(0, authority.find(':'));
        }
        if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return std::nullopt;
        return kLocalOnly;
    }
    // What is left should be a relative path. A colon anywhere in it is refused, so `panel/a:b`
    // fails too.
    if (url.find(':') != std::string_view::npos) return "panel_url contains an unsupported or unsafe scheme";
    return std::nullopt;
}

std::string build_plugin_panel_html(std::string_view plugin_name, std::string_view url) {
    // Both values land in markup and in quoted attributes, so they are escaped once here and only
    // the escaped copies are used below.
    const std::string name = support::escape_html(plugin_name);
    const std::string src = support::escape_html(url);
    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n";
    html += "<meta charset=\"utf-8\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>" + name + " Panel</title>\n";
    html += R"(<style>
:root {
  color-scheme: dark;
  --bg: #111018;
  --bgS: #17141f;
  --bgC: #1e1b2a;
  --bdr: #2d2a3d;
  --accent: #58a6ff;
  --purple: #a78bfa;
  --teal: #2dd4bf;
  --ok: #3fb950;
  --warn: #d29922;
  --err: #f85149;
  --orange: #fb923c;
  --pink: #f472b6;
  --t1: #e6edf3;
  --t2: #9da5ae;
  --tm: #6b6580;
  --font: -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif;
  --mono: "JetBrains Mono", "Fira Code", "Cascadia Code", monospace;
}
* { box-sizing: border-box; }
html, body { margin: 0; width: 100%; height: 100%; background: transparent; overflow: hidden; }
body { font-family: var(--font); color: var(--t1); }
iframe { width: 100%; height: 100%; border: none; background: transparent; }
</style>
</head>
<body>
)";
    // The sandbox list leaves out `allow-same-origin`, so the panel runs in an opaque origin and
    // cannot reach the editor's storage or page.
    html += "<iframe id=\"panel-frame\" src=\"" + src +
            "\" sandbox=\"allow-scripts allow-forms\" referrerpolicy=\"no-referrer\" title=\"" + name +
            " panel\"></iframe>\n";
    // Custom properties do not cross a frame boundary, so the palette is sent as a message, and
    // the `vars` string has to be kept in step with the style block above. It is posted on `load`,
    // when the panel's own document is in place, and again after each later load. The target is
    // `*` because an opaque origin cannot be named.
    html += R"JS(<script>
(function () {
  var frame = document.getElementById('panel-frame');
  if (!frame) return;
  var vars = ':root{--bg:#111018;--bgS:#17141f;--bgC:#1e1b2a;--bdr:#2d2a3d;--accent:#58a6ff;--purple:#a78bfa;--teal:#2dd4bf;--ok:#3fb950;--warn:#d29922;--err:#f85149;--orange:#fb923c;--pink:#f472b6;--t1:#e6edf3;--t2:#9da5ae;--tm:#6b6580;--font:-apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,sans-serif;--mono:"JetBrains Mono","Fira Code","Cascadia Code",monospace;color-scheme:dark}';
  frame.addEventListener('load', function () {
    try {
      if (frame.contentWindow) frame.contentWindow.postMessage({ type: 'dt-inject-vars', css: vars }, '*');
    } catch (e) {}
  });
})();
</script>
</body>
</html>
)JS";
    return html;
}

}  // namespace kq::editor
