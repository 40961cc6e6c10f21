/*
 * Serves a plugin's settings and status-widget values out of two small JSON files kept beside its
 * manifest. Every route first finds the plugin by manifest name and then works in the directory
 * that the lookup returned. Both kinds of file go through one reader, which keeps "missing or not
 * JSON" apart from "there but unreadable": the read routes treat both as empty, while the updates
 * stop at the second so that a rewrite cannot drop what they could not see. Settings are read,
 * changed and written back without a lock, so they rely on the server's loop handing over one
 * request at a time. Widget updates run under the cache's lock, and the cached map is what they
 * write.
 */
#include "routes/widgets.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <variant>

#include "support/path_component.hpp"
#include "routes/editor_ui.hpp"
#include "support/fs.hpp"

namespace kq::editor {

namespace fs = std::filesystem;

// The name is joined as given, so it has to be the directory's own name. The routes use the
// directory found with the manifest instead, because a manifest name and its directory's name may
// differ.
fs::path settings_file_path(const fs::path& plugins_dir, std::string_view name) {
    return settings_file_in(plugins_dir / std::string(name));
}

fs::path widget_values_file_path(const fs::path& plugins_dir, std::string_view name) {
    return widget_values_file_in(plugins_dir / std::string(name));
}

namespace {

// The file's JSON value; nothing when no file is there or its text is not
// JSON; the error when a file is there but cannot be read.
support::Result<std::optional<Json>> read_json_file_if_present(const fs::path& path) {
    // The read is tried first and `stat` runs only after a failure, to tell why it failed. Only
    // ENOENT counts as "no file"; a directory in the file's place or a missing permission stays an
    // error.
    auto text = support::read_file(path);
    if (!text) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<Json>();
        return support::Error("failed to read " + support::display_path(path) + ": " + text.error().message());
    }
    // Text that does not parse gives the same result as a missing file, so the next update starts
    // from nothing and replaces it.
    auto parsed = parse_json_text(*text);
    if (!parsed) return std::optional<Json>();
    return std::optional<Json>(std::move(*parsed));
}

// The settings object as `load_plugin_settings` reads it, except that a file
// that is there but cannot be read is an error, not an empty object.
support::Result<Json> load_plugin_settings_for_update(const fs::path& plugin_dir) {
    auto value = read_json_file_if_present(settings_file_in(plugin_dir));
    // Two layers to check: the result says whether reading worked, the optional inside it whether
    // there was a JSON value. JSON of another type, such as an array, counts as no settings, which
    // lets an update assign by key.
    if (!value) return std::move(value).error();
    if (!*value || !(*value)->is_object()) return Json::object();
    return std::move(**value);
}

// The widget values of a file's JSON value: nothing unless it is an object
// of strings only.
std::optional<WidgetValues> widget_values_from_json(const std::optional<Json>& value) {
    if (!value || !value->is_object()) return std::nullopt;
    WidgetValues out;
    for (auto it = value->begin(); it != value->end(); ++it) {
        // One value of another type discards the whole map, not just its entry: {"a":"1","b":2}
        // yields nothing rather than a = "1".
        if (!it->is_string()) return std::nullopt;
        out[it.key()] = it->get<std::string>();
    }
    return out;
}

// The widget values as `load_widget_values_from_disk` reads them, except that
// a file that is there but cannot be read is an error.
support::Result<std::optional<WidgetValues>> load_widget_values_for_update(const fs::path& plugin_dir) {
    auto value = read_json_file_if_present(widget_values_file_in(plugin_dir));
    if (!value) return std::move(value).error();
    return widget_values_from_json(*value);
}

// A returned string means failure and an empty optional means success, the reverse of the loaders
// here. Callers therefore test it as `if (auto failed = ...)`.
std::optional<std::string> write_json_file(const fs::path& path, const Json& value) {
    auto written = support::write_file_atomic(path, support::tmp_sibling(path),
                                              support::json::dump(value, support::json::Style::Pretty));
    if (!written) return written.error().message();
    return std::nullopt;
}

}  // namespace

Json load_plugin_settings(const fs::path& plugin_dir) {
    auto settings = load_plugin_settings_for_update(plugin_dir);
    // A read error is dropped here and looks like a file without settings. Code that goes on to
    // write the file must call the `_for_update` form, or it would overwrite settings it never
    // read.
    return settings ? std::move(*settings) : Json::object();
}

std::optional<std::string> save_plugin_settings(const fs::path& plugin_dir, const Json& settings) {
    return write_json_file(settings_file_in(plugin_dir), settings);
}

std::optional<WidgetValues> load_widget_values_from_disk(const fs::path& plugin_dir) {
    auto values = load_widget_values_for_update(plugin_dir);
    return values ? std::move(*values) : std::nullopt;
}

std::optional<std::string> save_widget_values_to_disk(const fs::path& plugin_dir, const WidgetValues& values) {
    // Starting from an explicit object makes an empty map save as {}, which the loader accepts as
    // an empty set of values.
    Json object = Json::object();
    for (const auto& [id, value] : values) object[id] = value;
    return write_json_file(widget_values_file_in(plugin_dir), object);
}

// Only checks the text; nothing is converted or normalised. An int posted as "+007" passes and is
// stored in exactly that form.
bool setting_value_accepted(kq::SettingKind kind, std::string_view value) {
    switch (kind) {
        case kq::SettingKind::String: return true;
        case kq::SettingKind::Bool: return value == "true" || value == "false";
        case kq::SettingKind::Int: {
            bool negative = false;
            if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
                negative = value.front() == '-';
                value.remove_prefix(1);
            }
            // Catches both empty text and a sign standing alone, which the digit loop would
            // otherwise let through with no digit seen.
            if (value.empty()) return false;
            // The negative range reaches one further than the positive: 9223372036854775808 with a
            // minus sign, 9223372036854775807 without.
            const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
            uint64_t magnitude = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return false;
                uint64_t digit = static_cast<uint64_t>(c - '0');
                // Tests before multiplying, so the arithmetic cannot wrap. With the positive limit
                // and magnitude 922337203685477580, a next digit 7 gives (limit - 7) / 10 =
                // 922337203685477580 and passes; digit 8 gives 922337203685477579 and is refused.
                // With a minus sign, digit 8 still fits.
                if (magnitude > (limit - digit) / 10) return false;
                magnitude = magnitude * 10 + digit;
            }
            return true;
        }
    }
    // Reached only by a kind outside the cases above, which accepts no value.
    return false;
}

Json build_settings_response(std::string_view plugin_name, const kq::EditorHooks& hooks, const Json& saved) {
    Json settings = Json::array();
    for (const auto& setting : hooks.settings) {
        Json s = Json::object();
        // The manifest's list drives the answer: saved keys that it does not declare are left out.
        // `end()` stands for "not saved", also when `saved` is no object, and is tested before the
        // iterator is read.
        auto stored = saved.is_object() ? saved.find(setting.key) : saved.end();
        // A saved value that is not a string is passed over in favour of the default.
        s["current"] = stored != saved.end() && stored->is_string() ? stored->get<std::string>() : setting.default_value;
        s["default"] = setting.default_value;
        s["key"] = setting.key;
        s["kind"] = std::string(kq::to_string(setting.kind));
        s["label"] = setting.label;
        settings.push_back(std::move(s));
    }
    Json out = Json::object();
    out["plugin"] = std::string(plugin_name);
    out["settings"] = std::move(settings);
    return out;
}

Json build_status_widgets_response(std::string_view plugin_name, const kq::EditorHooks& hooks,
                                   const WidgetValues& values) {
    Json widgets = Json::array();
    for (const auto& widget : hooks.status_widgets) {
        Json w = Json::object();
        w["id"] = widget.id;
        w["label"] = widget.label;
        auto value = values.find(widget.id);
        // A declared widget without a value still appears, with empty text; values under
        // undeclared ids are ignored.
        w["value"] = value == values.end() ? std::string() : value->second;
        widgets.push_back(std::move(w));
    }
    Json out = Json::object();
    out["plugin"] = std::string(plugin_name);
    out["widgets"] = std::move(widgets);
    return out;
}

namespace {

// A plugin with editor hooks, or the answer that ends the route.
using Lookup = std::variant<FoundPlugin, Response>;

Lookup find_plugin_with_hooks(const fs::path& plugins_dir, std::string_view name) {
    // The name never becomes a path here (the files live where the manifest
    // was found), but a name that could not be one names no plugin.
    if (!support::is_plain_path_component(name)) return error_response(404, "plugin '" + std::string(name) + "' not found");
    auto found = find_plugin_manifest_by_name(plugins_dir, name);
    if (!found) return error_response(500, found.error().message());
    if (!*found) return error_response(404, "plugin '" + std::string(name) + "' not found");
    // Past this check the manifest has editor hooks, which is why the routes dereference
    // `manifest.editor` without testing it again.
    if (!(*found)->manifest.editor)
        return error_response(404, "plugin '" + std::string(name) + "' not found or has no editor hooks");
    // The plugin is moved into the variant, so the caller's `lookup` owns the manifest and must
    // outlive every reference taken from it.
    return std::move(**found);
}

// The body's object members `first` (a non-empty string) and "value" (a string).
std::optional<std::pair<std::string, std::string>> read_pair(std::string_view body, const char* first) {
    auto parsed = parse_json_text(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto key = parsed->find(first);
    // The type is tested before `get_ref`, which needs a string. Only the first member must be
    // non-empty: {"key":"k","value":""} is accepted, so a value can be cleared, while a number as
    // the value is refused. Other members are ignored.
    if (key == parsed->end() || !key->is_string() || key->get_ref<const std::string&>().empty()) return std::nullopt;
    auto value = parsed->find("value");
    if (value == parsed->end() || !value->is_string()) return std::nullopt;
    return std::pair{key->get<std::string>(), value->get<std::string>()};
}

}  // namespace

Response get_plugin_settings(const fs::path& plugins_dir, std::string_view name) {
    auto lookup = find_plugin_with_hooks(plugins_dir, name);
    if (auto* answer = std::get_if<Response>(&lookup)) return std::move(*answer);
    const auto& plugin = std::get<FoundPlugin>(lookup);
    return json_response(200, build_settings_response(name, *plugin.manifest.editor, load_plugin_settings(plugin.dir)));
}

Response update_plugin_settings(const fs::path& plugins_dir, std::string_view name, std::string_view body,
                                std::vector<std::string>* events_out) {
    // The body is judged before the plugin is looked up, so a malformed one gets 400 even when the
    // plugin does not exist.
    auto pair = read_pair(body, "key");
    if (!pair) return error_response(400, "invalid payload");
    const auto& [key, value] = *pair;

    auto lookup = find_plugin_with_hooks(plugins_dir, name);
    if (auto* answer = std::get_if<Response>(&lookup)) return std::move(*answer);
    const auto& plugin = std::get<FoundPlugin>(lookup);

    // Points into the manifest held by `lookup`. If a key is declared twice, the first declaration
    // decides the kind.
    const kq::EditorSetting* setting = nullptr;
    for (const auto& s : plugin.manifest.editor->settings) {
        if (s.key == key) {
            setting = &s;
            break;
        }
    }
    if (!setting) return error_response(400, "unknown setting key '" + key + "'");
    if (!setting_value_accepted(setting->kind, value))
        return error_response(400, "invalid value for setting '" + key + "'");

    // Every other setting is written back as it was: a file that is there but
    // cannot be read is left alone rather than replaced by this one key.
    auto loaded = load_plugin_settings_for_update(plugin.dir);
    if (!loaded) return error_response(500, loaded.error().message());
    Json saved = std::move(*loaded);
    // Stored as a string for every kind, bool and int included, since the settings answer takes
    // only strings as current values.
    saved[key] = value;
    if (auto failed = save_plugin_settings(plugin.dir, saved)) return error_response(500, *failed);

    // Built and queued only after the save succeeded, so a refused or failed update announces
    // nothing. The caller may pass no event list; the answer carries the event either way.
    std::string event = "setting_updated:" + std::string(name) + ":" + key;
    if (events_out) events_out->push_back(event);
    Json out = Json::object();
    out["event"] = event;
    out["key"] = key;
    out["status"] = "saved";
    out["value"] = value;
    return json_response(200, out);
}

Response get_status_widgets(const fs::path& plugins_dir, std::string_view name, WidgetValueCache& cache) {
    auto lookup = find_plugin_with_hooks(plugins_dir, name);
    if (auto* answer = std::get_if<Response>(&lookup)) return std::move(*answer);
    const auto& plugin = std::get<FoundPlugin>(lookup);

    WidgetValues values;
    {
        // The values are copied out and the lock is released before the file is read. A broken
        // cache is skipped rather than reported, which leaves the file as the only source.
        std::lock_guard lock(cache.mutex);
        if (!cache.broken) {
            auto it = cache.plugins.find(std::string(name));
            if (it != cache.plugins.end()) values = it->second;
        }
    }
    if (auto on_disk = load_widget_values_from_disk(plugin.dir)) {
        // The file wins over the cache for each id it holds: cached {a: "1", b: "2"} with {b: "3"}
        // on disk shows a = "1" and b = "3".
        for (auto& [id, value] : *on_disk) values[id] = std::move(value);
    }
    return json_response(200, build_status_widgets_response(name, *plugin.manifest.editor, values));
}

Response update_status_widgets(const fs::path& plugins_dir, std::string_view name, std::string_view body,
                               WidgetValueCache& cache, std::vector<std::string>* events_out) {
    auto pair = read_pair(body, "id");
    if (!pair) return error_response(400, "invalid payload");
    const auto& [id, value] = *pair;

    auto lookup = find_plugin_with_hooks(plugins_dir, name);
    if (auto* answer = std::get_if<Response>(&lookup)) return std::move(*answer);
    const auto& plugin = std::get<FoundPlugin>(lookup);

    bool declared = false;
    for (const auto& widget : plugin.manifest.editor->status_widgets) declared = declared || widget.id == id;
    if (!declared) return error_response(400, "unknown status widget '" + id + "'");

    // Held until the function returns, so the map and the file change together. An exception on
    // the way marks the cache broken, and later updates are then refused; an ordinary error return
    // does not.
    MarkingLock lock(cache.mutex, cache.broken);
    if (cache.broken) return error_response(500, "widget cache unavailable");
    // The file is read only while the plugin has no entry. From then on the cached map is written
    // out whole, so a change made to the file by other means does not survive the next update.
    auto slot = cache.plugins.find(std::string(name));
    if (slot == cache.plugins.end()) {
        // First update of this run: start from the file, so that values
        // stored by earlier runs stay in it. A file that is there but cannot
        // be read is left alone, and the next update reads it again.
        auto stored = load_widget_values_for_update(plugin.dir);
        if (!stored) return error_response(500, stored.error().message());
        // A missing file, or one that is not an object of strings, starts the plugin with an empty
        // map.
        slot = cache.plugins.emplace(std::string(name), std::move(*stored).value_or(WidgetValues{})).first;
    }
    slot->second[id] = value;
    if (auto failed = save_widget_values_to_disk(plugin.dir, slot->second)) return error_response(500, *failed);

    std::string event = "widget:value_updated:" + std::string(name) + ":" + id;
    if (events_out) events_out->push_back(event);
    Json out = Json::object();
    out["event"] = event;
    out["id"] = id;
    out["status"] = "ok";
    out["value"] = value;
    return json_response(200, out);
}

}  // namespace kq::editor
