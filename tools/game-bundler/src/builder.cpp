/*
 * Finds a project's plugin crates, builds them with cargo and looks up the kernel executable. The
 * plan and the real build start from the same sorted directory scan and Cargo.toml filter, and
 * both derive a plugin's output path from its directory name. The build then refuses clashing
 * names, runs cargo for one plugin at a time and keeps the plugins whose output is there. The
 * kernel lookup stands apart and shares only the profile name with them.
 */
#include "builder.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/landing.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace kq::bundler {
namespace {

using support::Error;

// Plugin directories (not symbolic links) that hold a Cargo.toml, in name order.
support::Result<std::vector<fs::path>> plugin_projects(const fs::path& plugins_dir) {
    std::error_code ec;
    fs::directory_iterator it(plugins_dir, ec), end;
    if (ec) return Error(support::os_error_text(ec.value()));
    std::vector<fs::path> dirs;
    for (; it != end; it.increment(ec)) {
        if (ec) break;  // an entry that cannot be read ends the listing
        std::error_code type_ec;
        // symlink_status looks at the link itself, so a link to a directory is not of directory
        // type and is skipped.
        auto type = it->symlink_status(type_ec);
        if (type_ec || !fs::is_directory(type)) continue;
        dirs.push_back(it->path());
    }
    // The file system lists entries in no set order; sorting by raw name bytes fixes the order of
    // plans, builds and clash messages.
    std::sort(dirs.begin(), dirs.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return dirs;
}

bool has_cargo_toml(const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir / "Cargo.toml", ec);
}

std::string plugin_name_of(const fs::path& dir) { return support::utf8_lossy(dir.filename().native()); }

// Refuses two plugin directories that would share a name in the bundle
// (names that differ only in bytes that are not UTF-8) or a build output
// ("foo-bar" and "foo_bar" both build foo_bar.wasm), naming both.
support::Status check_plugin_names(const fs::path& project, const std::vector<fs::path>& dirs, bool release) {
    // The maps hold pointers into dirs, which stay valid because dirs is not changed while the
    // maps live.
    std::map<std::string, const fs::path*> names, modules;
    auto both = [](const fs::path& a, const fs::path& b) {
        return fmt::format("plugin directories \"{}\" and \"{}\"", support::shown_path(a.filename().native()),
                           support::shown_path(b.filename().native()));
    };
    for (const auto& dir : dirs) {
        const std::string name = plugin_name_of(dir);
        // emplace leaves an existing key alone, so at->second is the earlier directory and dir the
        // later one.
        if (auto [at, fresh] = names.emplace(name, &dir); !fresh)
            return Error(fmt::format("{} would both be bundled as \"{}.wasm\"; rename one of them",
                                     both(*at->second, dir), name));
        const fs::path module = expected_wasm_path(project, name, release);
        if (auto [at, fresh] = modules.emplace(module.native(), &dir); !fresh)
            return Error(fmt::format("{} would both be built to {}; rename one of them", both(*at->second, dir),
                                     module.string()));
    }
    return {};
}

}  // namespace

std::string profile_name(bool release) { return release ? "release" : "debug"; }

// Cargo names a library crate's output with underscores for hyphens: my-plugin in debug gives
// target/wasm32-unknown-unknown/debug/my_plugin.wasm. Only the file name is changed, so hyphens in
// the project path stay.
fs::path expected_wasm_path(const fs::path& project, const std::string& plugin_name, bool release) {
    std::string file = plugin_name;
    std::replace(file.begin(), file.end(), '-', '_');
    return project / "target" / "wasm32-unknown-unknown" / profile_name(release) / (file + ".wasm");
}

support::Result<std::vector<PluginEntry>> plan_plugins(const fs::path& project, bool release) {
    const fs::path plugins_dir = project / "plugins";
    std::error_code ec;
    // A plan accepts a project without a plugins directory, while build_plugins returns an error
    // for it.
    if (!fs::exists(plugins_dir, ec)) return std::vector<PluginEntry>{};
    auto dirs = plugin_projects(plugins_dir);
    if (!dirs) return std::move(dirs).error();
    std::vector<PluginEntry> entries;
    for (const auto& dir : *dirs) {
        if (!has_cargo_toml(dir)) continue;
        std::string name = plugin_name_of(dir);
        entries.emplace_back(name, expected_wasm_path(project, name, release));
    }
    return entries;
}

support::Result<std::vector<PluginEntry>> build_plugins(const fs::path& project, bool release,
                                                        std::ostream& progress) {
    const fs::path plugins_dir = project / "plugins";
    std::error_code ec;
    if (!fs::exists(plugins_dir, ec)) return Error(fmt::format("plugins directory not found: {}", plugins_dir.string()));
    auto dirs = plugin_projects(plugins_dir);
    if (!dirs) return std::move(dirs).error().context("reading plugins directory");
    // Filtering comes before the name check, so a directory that is not a crate cannot cause a
    // refusal.
    std::erase_if(*dirs, [](const fs::path& dir) { return !has_cargo_toml(dir); });
    // Refused before anything is built.
    if (auto st = check_plugin_names(project, *dirs, release); !st) return std::move(st).error();

    std::vector<PluginEntry> built;
    for (const auto& dir : *dirs) {
        std::string name = plugin_name_of(dir);
        progress << "  building plugin: " << name << "\n" << std::flush;

        // -p selects a package by name, so the crate must bear its directory's name for cargo to
        // find it.
        std::vector<std::string> argv = {"cargo", "build", "--target", "wasm32-unknown-unknown", "-p", name};
        if (release) argv.push_back("--release");
        support::SpawnOptions options;
        options.cwd = project;
        auto child = support::spawn(argv, options);
        if (!child) return std::move(child).error().context(fmt::format("failed to run cargo build for plugin '{}'", name));
        auto status = child->wait();
        if (!status) return std::move(status).error().context(fmt::format("failed to run cargo build for plugin '{}'", name));
        if (!status->success()) {
            // code is read only for a child that exited: status 101 prints as Some(101), a child
            // without an exit code as None.
            std::string code = status->exited() ? fmt::format("Some({})", status->code) : "None";
            return Error(fmt::format("cargo build failed for plugin '{}' (exit code: {})", name, code));
        }

        fs::path wasm = expected_wasm_path(project, name, release);
        // A build that leaves no module at the expected path gives a warning, and the plugin is
        // left out of the result, so callers get only paths that existed at this point.
        if (!fs::exists(wasm, ec)) {
            progress << "  warning: plugin '" << name << "' compiled but no wasm output found at " << wasm.string()
                     << "\n"
                     << std::flush;
            continue;
        }
        built.emplace_back(name, wasm);
    }
    return built;
}

// The project's own build wins over an installed kernel, and the search path is asked last; a step
// that finds nothing moves on or ends in nullopt.
std::optional<fs::path> find_kernel_binary(const fs::path& project, bool release) {
    std::error_code ec;
    fs::path local = project / "target" / profile_name(release) / "kq-kernel";
    if (fs::exists(local, ec)) return local;
    fs::path system("/usr/local/bin/kq-kernel");
    if (fs::exists(system, ec)) return system;

    support::SpawnOptions options;
    options.in = support::Stdio::Null;
    auto which = support::run_capture({"which", "kq-kernel"}, options);
    if (!which || !which->status.success()) return std::nullopt;
    std::string text = support::utf8_lossy(which->out);
    const char* space = " \t\n\r\f\v";
    // The output of which ends with a newline: "/opt/bin/kq-kernel\n" gives first 0 and last 17,
    // so 18 characters are kept. White space alone counts as not found.
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return std::nullopt;
    size_t last = text.find_last_not_of(space);
    fs::path found(text.substr(first, last - first + 1));
    if (!fs::exists(found, ec)) return std::nullopt;
    return found;
}

}  // namespace kq::bundler
