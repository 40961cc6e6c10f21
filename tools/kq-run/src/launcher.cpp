/*
 * Finds the .wasm files a project can run and builds the argument list for the kernel, with checks
 * for windowed support and a Rust toolchain alongside. Discovery asks plugin projects, game.toml,
 * a shallow scan, a recursive scan and the build output in that order, and stops at the first that
 * yields something. The result is then deduplicated by a loosened form of the file name. Manifests
 * are read by a small line-based reader shared by the lookups, not by a full TOML parser. Nothing
 * is cached between calls, so answers follow the filesystem and environment variables such as
 * HOME.
 */
#include "launcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::run {
namespace {


// Follows links, and a missing path or a failed lookup counts as false instead of throwing.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// A path that cannot be resolved, for instance because it does not exist, comes back unchanged, so
// callers keep something to report or try.
fs::path canonical_or_same(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p : c;
}

// The match is case-sensitive: "a.wasm" passes and "a.WASM" does not.
bool has_wasm_extension(const fs::path& p) { return p.extension() == ".wasm"; }

std::optional<fs::path> home_env() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return fs::path(home);
}

// Builds the path from HOME without checking that it exists; callers test the files below it.
std::optional<fs::path> engine_dir() {
    auto home = home_env();
    if (!home) return std::nullopt;
    return *home / ".kq" / "engine";
}

// Lines split at '\n', a '\r' before it dropped, trimmed, empty ones skipped.
std::vector<std::string> config_lines(const std::string& text) {
    // For example, "a\r\n\n b" gives "a" and "b". Because empty lines are dropped, callers may
    // read line[0] without a length check.
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto trimmed = support::trim(line);
        if (!trimmed.empty()) out.emplace_back(trimmed);
        // With no final newline, end equals the text size, so start moves past it and the loop
        // ends.
        start = end + 1;
    }
    return out;
}

// Removes every leading and trailing quote, not just one pair, and leaves quotes inside the text
// alone.
std::string strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

// A "key = value" line for exactly this key (not key_x or keys).
bool is_key_line(std::string_view line, std::string_view key, std::string_view& value) {
    // substr clamps to the line length, so a line shorter than the key simply fails to match. For
    // key "windowed", the line "windowed = []" sets value to " []", untrimmed; value is untouched
    // when the result is false.
    if (line.substr(0, key.size()) != key) return false;
    auto rest = support::trim_start(line.substr(key.size()));
    if (rest.empty() || rest[0] != '=') return false;
    value = rest.substr(1);
    return true;
}

// Returns the first non-empty name inside the [lib] section. A name under another section such as
// [package] is ignored, and an unreadable manifest gives nothing, which lets the caller fall back
// to the directory name.
std::optional<std::string> lib_name(const fs::path& cargo_toml) {
    auto text = support::read_file(cargo_toml);
    if (!text) return std::nullopt;
    bool in_lib = false;
    for (const auto& line : config_lines(*text)) {
        if (line[0] == '[') {
            in_lib = line == "[lib]";
            continue;
        }
        std::string_view value;
        if (in_lib && is_key_line(line, "name", value)) {
            auto name = strip_quotes(support::trim(value));
            if (!name.empty()) return name;
        }
    }
    return std::nullopt;
}

std::string replace_all(std::string s, char from, char to) {
    std::replace(s.begin(), s.end(), from, to);
    return s;
}

// Picks at most one .wasm file for each plugin directory that holds a Cargo.toml. A missing
// plugins directory is an ordinary empty result, but one that exists and cannot be opened is
// reported through status.
std::vector<fs::path> plugin_projects(const fs::path& project_dir, std::string_view profile,
                                      support::Status& status) {
    std::vector<fs::path> out;
    fs::path plugins = project_dir / "plugins";
    if (!is_dir(plugins)) return out;
    std::error_code ec;
    fs::directory_iterator it(plugins, ec);
    if (ec) {
        status = support::Error(support::os_error_text(ec.value()));
        return out;
    }
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    // Directory iteration order is unspecified, so sorting by file name makes the order of the
    // plugins repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    fs::path target = project_dir / "target" / "wasm32-unknown-unknown" / std::string(profile);
    auto engine = engine_dir();
    for (const auto& dir : entries) {
        if (!is_dir(dir) || !support::path_exists(dir / "Cargo.toml")) continue;
        // With no [lib] name, a directory "my-game" is looked up as "my_game.wasm", matching the
        // way Cargo names library output.
        std::string name = lib_name(dir / "Cargo.toml").value_or(replace_all(dir.filename().string(), '-', '_'));
        std::vector<fs::path> candidates = {target / (name + ".wasm")};
        if (engine) {
            candidates.push_back(*engine / "prebuilt" / (name + ".wasm"));
            // The prebuilt directory is also tried with hyphens, so "my_game" finds "my-game.wasm"
            // there.
            candidates.push_back(*engine / "prebuilt" / (replace_all(name, '_', '-') + ".wasm"));
        }
        // The first existing candidate wins, so the project's own build takes precedence over a
        // prebuilt file. A plugin with no match adds nothing.
        for (const auto& c : candidates) {
            if (support::path_exists(c)) {
                out.push_back(c);
                break;
            }
        }
    }
    return out;
}

// Derives file names from the title and name values in the [game] section and returns every match
// that exists, not just the first. A missing file or one that is not valid UTF-8 gives an empty
// list, so discovery moves on to the next source.
std::vector<fs::path> game_toml(const fs::path& project_dir, std::string_view profile) {
    std::vector<fs::path> out;
    auto text = support::read_file(project_dir / "game.toml");
    if (!text || !support::is_valid_utf8(*text)) return out;
    std::vector<std::string> names;
    bool in_game = false;
    for (const auto& line : config_lines(*text)) {
        if (line[0] == '[') {
            in_game = line == "[game]";
            continue;
        }
        if (!in_game) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = support::trim(std::string_view(line).substr(0, eq));
        if (key != "title" && key != "name") continue;
        auto value = strip_quotes(support::trim(std::string_view(line).substr(eq + 1)));
        if (!value.empty()) names.push_back(value);
    }
    // "Star-Field Two" becomes the slug "star-field-two" and the variant "star_field_two". Only
    // ASCII letters are lowered; other bytes pass through, which leaves multi-byte UTF-8
    // characters intact.
    for (const auto& name : names) {
        std::string slug;
        for (char c : name) {
            if (c >= 'A' && c <= 'Z') slug += static_cast<char>(c - 'A' + 'a');
            else if (c == ' ') slug += '-';
            else slug += c;
        }
        std::string under = replace_all(slug, '-', '_');
        fs::path target = project_dir / "target" / "wasm32-unknown-unknown" / std::string(profile);
        for (const auto& c : {project_dir / (slug + ".wasm"), project_dir / (under + ".wasm"),
                              target / (slug + ".wasm"), target / (under + ".wasm")}) {
            if (!support::path_exists(c)) continue;
            auto p = canonical_or_same(c);
            // Without hyphens the two variants are the same path, and title and name may agree
            // too, so resolved paths are compared before adding.
            if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
        }
    }
    return out;
}

bool is_regular(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_regular_file(ec);
}

// Looks in the project directory and one level below: "web/game.wasm" is found,
// "web/out/game.wasm" is not. It gives up at once when a target directory exists, leaving such
// projects to the later sources.
std::vector<fs::path> shallow_scan(const fs::path& project_dir) {
    std::vector<fs::path> out;
    if (is_dir(project_dir / "target")) return out;
    std::error_code ec;
    fs::directory_iterator it(project_dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        std::error_code e2;
        if (entry.is_directory(e2)) {
            if (entry.path().filename() == "target") continue;
            std::error_code e3;
            fs::directory_iterator inner(entry.path(), e3);
            if (e3) continue;
            for (; inner != fs::directory_iterator(); inner.increment(e3)) {
                if (e3) break;
                if (is_regular(*inner) && has_wasm_extension(inner->path()))
                    out.push_back(canonical_or_same(inner->path()));
            }
        } else if (is_regular(entry) && has_wasm_extension(entry.path())) {
            out.push_back(canonical_or_same(entry.path()));
        }
    }
    std::sort(out.begin(), out.end());
    // unique removes only adjacent equals, so it depends on the sort above. Equal entries arise
    // when links resolve to the same file.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Walks the whole tree with an explicit stack, skipping directories named "target" at any depth
// and those that cannot be opened.
std::vector<fs::path> recursive_scan(const fs::path& project_dir) {
    std::vector<fs::path> out;
    std::vector<fs::path> work = {project_dir};
    while (!work.empty()) {
        fs::path dir = work.back();
        work.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code e2;
            // Links to directories are not followed.
            if (it->is_directory(e2) && !it->is_symlink(e2)) {
                // Skipping linked directories keeps a link to a parent from looping forever. The
                // second directory test below stops such a link from being taken for a file when
                // its name ends in .wasm.
                if (it->path().filename() != "target") work.push_back(it->path());
            } else if (!it->is_directory(e2) && has_wasm_extension(it->path())) {
                out.push_back(canonical_or_same(it->path()));
            }
        }
    }
    // Sorting first decides which of several similar names survives: the one whose path sorts
    // lowest.
    std::sort(out.begin(), out.end());
    return dedupe_wasm_files(out);
}

// Covers the profile's output directory, which the recursive scan passes over because it lies
// under target. An absent directory gives an empty list.
std::vector<fs::path> build_output(const fs::path& project_dir, std::string_view profile) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(project_dir / "target" / "wasm32-unknown-unknown" / std::string(profile), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (has_wasm_extension(it->path())) out.push_back(canonical_or_same(it->path()));
    }
    return out;
}

}  // namespace

// Returns the text as a quoted JSON string. It works on decoded code points, not bytes, so that
// the control range 0x7F to 0x9F can be recognised without breaking multi-byte characters.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    auto cps = support::utf8_decode(text);
    for (char32_t cp : cps) {
        switch (cp) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    support::utf8_append(out, cp);
                }
        }
    }
    return out + "\"";
}


// Keeps the first file for each key, so the caller's order sets precedence. The key is the stem
// with ASCII letters lowered and hyphens and underscores removed: "My-Game.wasm" and
// "my_game.wasm" both give "mygame". Directories play no part, so equal names in different places
// also collapse.
std::vector<fs::path> dedupe_wasm_files(const std::vector<fs::path>& files) {
    std::set<std::string> seen;
    std::vector<fs::path> out;
    for (const auto& f : files) {
        std::string key;
        for (char c : support::utf8_lossy(f.stem().native())) {
            if (c == '-' || c == '_') continue;
            key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (seen.insert(key).second) out.push_back(f);
    }
    return out;
}

support::Result<std::vector<fs::path>> discover_runnable_wasm_files(const fs::path& project_dir,
                                                                    std::string_view profile,
                                                                    const std::vector<std::string>& explicit_files) {
    // Explicit files replace discovery entirely. Their existence is not tested here, and a path
    // that cannot be resolved stays in the list as given.
    if (!explicit_files.empty()) {
        std::vector<fs::path> files;
        for (const auto& f : explicit_files) files.push_back(canonical_or_same(f));
        return dedupe_wasm_files(files);
    }
    support::Status status;
    auto found = plugin_projects(project_dir, profile, status);
    // Must be checked before the emptiness tests, since a failed plugin listing is also empty and
    // would otherwise fall through to the next source.
    if (!status) return std::move(status).error();
    if (found.empty()) found = game_toml(project_dir, profile);
    if (found.empty()) found = shallow_scan(project_dir);
    if (found.empty()) found = recursive_scan(project_dir);
    if (found.empty()) found = build_output(project_dir, profile);
    return dedupe_wasm_files(found);
}

// Tries the project's build output, then the engine's build output, then the engine's plugins
// directory, and returns the first that exists. When HOME is unset or not valid UTF-8, only the
// project is searched.
std::optional<fs::path> find_io_plugin(const fs::path& project_dir, std::string_view profile) {
    std::vector<fs::path> candidates = {project_dir / "target" / "wasm32-unknown-unknown" / std::string(profile) /
                                        "kq_plugin_io.wasm"};
    const char* home = std::getenv("HOME");
    if (home && support::is_valid_utf8(home)) {
        fs::path engine = fs::path(home) / ".kq" / "engine";
        candidates.push_back(engine / "target" / "wasm32-unknown-unknown" / std::string(profile) / "kq_plugin_io.wasm");
        candidates.push_back(engine / "plugins" / "io" / "kq_plugin_io.wasm");
    }
    for (const auto& c : candidates)
        if (support::path_exists(c)) return c;
    return std::nullopt;
}

// Puts the plugin ahead of the other files and keeps their order. A file already listed under the
// same name is left in place, even if it comes from another directory.
void place_io_plugin(const fs::path& project_dir, std::string_view profile, std::vector<fs::path>& files) {
    auto io = find_io_plugin(project_dir, profile);
    if (!io) return;
    for (const auto& f : files)
        if (f.filename() == io->filename()) return;
    files.insert(files.begin(), *io);
}

// Tells whether the [features] section has a windowed key; its value does not matter, so "windowed
// = []" counts. A missing manifest means false, while one that exists but cannot be read is an
// error.
support::Result<bool> cargo_toml_supports_windowed(const fs::path& cargo_toml) {
    if (!support::path_exists(cargo_toml)) return false;
    auto text = support::read_file(cargo_toml);
    if (!text) return std::move(text).error();
    bool in_features = false;
    for (const auto& line : config_lines(*text)) {
        if (line[0] == '[') {
            in_features = line == "[features]";
            continue;
        }
        std::string_view value;
        if (in_features && is_key_line(line, "windowed", value)) return true;
    }
    return false;
}

// One plugin with the feature is enough for true. If plugins with manifests exist and none has it,
// the answer is false without consulting the root manifest; that one decides only when there is no
// plugins directory or no plugin in it has a Cargo.toml.
support::Result<bool> project_supports_windowed(const fs::path& project_dir) {
    fs::path plugins = project_dir / "plugins";
    if (!is_dir(plugins)) return cargo_toml_supports_windowed(project_dir / "Cargo.toml");
    std::error_code ec;
    fs::directory_iterator it(plugins, ec);
    if (ec) return support::Error(support::os_error_text(ec.value()));
    bool any_no = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return support::Error(support::os_error_text(ec.value()));
        if (!is_dir(it->path()) || !support::path_exists(it->path() / "Cargo.toml")) continue;
        auto answer = cargo_toml_supports_windowed(it->path() / "Cargo.toml");
        if (!answer) return answer;
        if (*answer) return true;
        any_no = true;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops with ec set.
    // This check keeps a partial listing from passing as a complete answer.
    if (ec) return support::Error(support::os_error_text(ec.value()));
    if (any_no) return false;
    return cargo_toml_supports_windowed(project_dir / "Cargo.toml");
}

// cargo is looked up by its own name here (no ".exe" suffix on this platform).
bool which_cargo() { return support::find_in_path("cargo").has_value(); }

// Prefers HOME, then USERPROFILE, then HOMEDRIVE joined with HOMEPATH, which must both be present.
// An empty variable counts as unset, unlike in home_env.
std::optional<fs::path> detected_home_dir() {
    auto get = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v || !*v) return std::nullopt;
        return std::string(v);
    };
    if (auto h = get("HOME")) return fs::path(*h);
    if (auto u = get("USERPROFILE")) return fs::path(*u);
    auto drive = get("HOMEDRIVE");
    auto path = get("HOMEPATH");
    if (drive && path) return fs::path(*drive) / *path;
    return std::nullopt;
}

// Looks for files without running them. The .cargo/bin fallback covers an installation whose
// directory is not on PATH, and rustup alone is enough there.
bool rust_toolchain_seems_installed() {
    if (which_cargo()) return true;
    auto home = detected_home_dir();
    if (!home) return false;
    fs::path bin = *home / ".cargo" / "bin";
    return support::path_exists(bin / "cargo") || support::path_exists(bin / "rustup");
}

// Orders the result as the interactive flag, the user's arguments, then the files. On a terminal
// the flag is added unless pass_through already contains it, so typing it there does not double
// it; forced_interactive adds it without that test.
std::vector<std::string> kernel_arguments(bool forced_interactive, bool terminal,
                                          const std::vector<std::string>& pass_through,
                                          const std::vector<fs::path>& files) {
    std::vector<std::string> args;
    bool user_interactive = std::find(pass_through.begin(), pass_through.end(), "--interactive") != pass_through.end();
    if (forced_interactive || (terminal && !user_interactive)) args.push_back("--interactive");
    args.insert(args.end(), pass_through.begin(), pass_through.end());
    // The paths go to the kernel byte for byte (a lossy text form could name another file).
    for (const auto& f : files) args.push_back(f.native());
    return args;
}

}  // namespace kq::run
