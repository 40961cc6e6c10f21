#include "packer.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "support/fs.hpp"
#include "support/path_component.hpp"
#include "support/utf8.hpp"

namespace kq::pack {
namespace {

using support::Error;

Error os_error(const std::error_code& ec) { return Error(support::os_error_text(ec.value())); }

// Copies one file over `target` and reads the copy's size back.
support::Result<uint64_t> copy_file_sized(const fs::path& source, const fs::path& target, const char* context) {
    if (auto st = support::copy_regular_file(source, target); !st) return std::move(st).error().context(context);
    std::error_code ec;
    uint64_t size = fs::file_size(target, ec);
    if (ec) return os_error(ec);
    return size;
}

// The name of a file as the archive stores it: each component converted to
// UTF-8, with U+FFFD for what is not.
std::string archive_name(std::string_view relative) { return support::utf8_lossy(relative); }

// A relative path for a message, with each byte that is not UTF-8 shown as
// \xNN, so that two names the archive would merge still read differently.
std::string shown(std::string_view raw) {
    std::string out;
    while (!raw.empty()) {
        const size_t good = support::utf8_valid_prefix(raw);
        out.append(raw.substr(0, good));
        raw.remove_prefix(good);
        if (raw.empty()) break;
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(raw.front()));
        raw.remove_prefix(1);
    }
    return out;
}

// Every file below `dir`, as add_dir_to_zip finds them (a directory by its own
// type, links not followed into), by path below it joined with "/"; with
// `dirs`, every directory below it too (empty ones included).
support::Status list_files(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out,
                           std::vector<std::string>* dirs = nullptr) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::string name = prefix + entry.path().filename().native();
        auto type = entry.symlink_status(ec);
        if (ec) return os_error(ec);
        if (fs::is_directory(type)) {
            if (dirs) dirs->push_back(name);
            if (auto st = list_files(entry.path(), name + "/", out, dirs); !st) return st;
        } else {
            out.push_back(std::move(name));
        }
    }
    if (ec) return os_error(ec);
    return {};
}

}  // namespace

support::Status check_landing_paths(const PackManifest& manifest, const fs::path& manifest_dir,
                                    const fs::path& output_dir, const std::optional<fs::path>& assets_source) {
    const fs::path game_dir = output_dir / manifest.game.name;
    // Plugins: two whose sources exist and that share a name would be copied
    // to one file, the second over the first.
    std::map<std::string, const PluginEntry*> copied;
    for (const auto& plugin : manifest.plugins) {
        const fs::path source = resolve(manifest_dir, plugin.path);
        if (!support::path_exists(source)) continue;  // skipped with a warning
        auto [at, fresh] = copied.emplace(plugin.name, &plugin);
        if (!fresh)
            return Error(fmt::format(
                "plugins \"{}\" ({}) and \"{}\" ({}) would both be copied to {}; give each plugin its own name",
                at->second->name, resolve(manifest_dir, at->second->path).string(), plugin.name, source.string(),
                (game_dir / (plugin.name + ".wasm")).string()));
    }

    // The files of the game directory once packed, by path below it: what
    // is there already, then what this pack copies in.
    std::set<std::string> files;
    std::vector<std::string> listed, existing_dirs, new_dirs;
    if (std::error_code ec; fs::is_directory(fs::status(game_dir, ec))) {
        if (auto st = list_files(game_dir, "", listed, &existing_dirs); !st) return st;
    }
    const std::set<std::string> existing_files(listed.begin(), listed.end());
    if (support::path_exists(resolve(manifest_dir, manifest.kernel.binary))) listed.push_back("kq-kernel");
    for (const auto& [name, plugin] : copied) listed.push_back(name + ".wasm");
    if (assets_source) {
        new_dirs.push_back("assets");
        if (auto st = list_files(*assets_source, "assets/", listed, &new_dirs); !st) return st;
    }
    files.insert(listed.begin(), listed.end());

    // A name that would be a file on one side and a directory on the other
    // (a directory already in the game directory where a plugin or an asset
    // is copied, or an asset directory where a file is) cannot be copied.
    std::map<std::string, bool> directories_there;  // by path, whether it is in the game directory already
    for (const auto& dir : existing_dirs) directories_there.emplace(dir, true);
    for (const auto& dir : new_dirs) directories_there.emplace(dir, false);
    for (const auto& raw : files) {
        auto dir = directories_there.find(raw);
        if (dir == directories_there.end()) continue;
        const char* file_from = existing_files.count(raw) ? "in the game directory" : "copied by this pack";
        const char* dir_from = dir->second ? "in the game directory" : "copied by this pack";
        return Error(fmt::format(
            "the file \"{}\" ({}) and the directory \"{}\" ({}) would both be at {}; remove or rename one of them",
            shown(raw), file_from, shown(raw), dir_from, (game_dir / raw).string()));
    }

    // Each archive name, and each directory above one, with the file it came from.
    const std::string zip = (output_dir / (manifest.game.name + ".zip")).string();
    std::map<std::string, std::string> entries, directories;
    for (const auto& raw : files) {
        const std::string name = archive_name(raw);
        auto [at, fresh] = entries.emplace(name, raw);
        if (!fresh)
            return Error(fmt::format("\"{}\" and \"{}\" in the game directory would both be stored as \"{}/{}\" in {}",
                                     shown(at->second), shown(raw), manifest.game.name, name, zip));
        for (size_t slash = raw.find('/'); slash != std::string::npos; slash = raw.find('/', slash + 1))
            directories.emplace(archive_name(std::string_view(raw).substr(0, slash)), raw.substr(0, slash));
    }
    for (const auto& [name, raw] : entries) {
        auto dir = directories.find(name);
        if (dir != directories.end() && dir->second != raw)
            return Error(fmt::format(
                "the file \"{}\" and the directory \"{}\" in the game directory would both be stored as \"{}/{}\" in {}",
                shown(raw), shown(dir->second), manifest.game.name, name, zip));
    }
    return {};
}

support::Status check_names(const PackManifest& manifest) {
    // The game directory and the archive are siblings in the output
    // directory: a name such as "." or "g/" would put the archive inside the
    // directory it is made from.
    if (const char* why = support::path_component_problem(manifest.game.name))
        return Error(fmt::format("invalid game name \"{}\": {}, so it cannot name the game directory and archive",
                                 manifest.game.name, why));
    for (const auto& plugin : manifest.plugins)
        if (const char* why = support::path_component_problem(plugin.name))
            return Error(fmt::format("invalid plugin name \"{}\": {}, so it cannot name the plugin's file",
                                     plugin.name, why));
    return {};
}

support::Result<uint64_t> copy_dir_recursive(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return os_error(ec);
    uint64_t count = 0;
    fs::directory_iterator it(source, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        fs::path to = target / entry.path().filename();
        auto type = entry.symlink_status(ec);
        if (ec) return os_error(ec);
        if (fs::is_directory(type)) {
            auto sub = copy_dir_recursive(entry.path(), to);
            if (!sub) return std::move(sub).error();
            count += *sub;
        } else {
            if (auto st = support::copy_regular_file(entry.path(), to); !st) return std::move(st).error();
            ++count;
        }
    }
    if (ec) return os_error(ec);
    return count;
}

support::Status add_dir_to_zip(std::vector<support::ZipSource>& batch, const fs::path& dir, const std::string& prefix,
                               const support::ZipEntryOptions& options) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::string name = prefix + "/" + support::utf8_lossy(entry.path().filename().native());
        auto type = entry.symlink_status(ec);
        if (ec) return os_error(ec);
        if (fs::is_directory(type)) {
            if (auto st = add_dir_to_zip(batch, entry.path(), name, options); !st) return st;
            continue;
        }
        support::ZipSource source;
        source.kind = support::ZipSource::Kind::File;
        source.name = std::move(name);
        source.path = entry.path();
        source.options = options;
        // An executable (the kernel above all) must stay runnable once unpacked.
        struct stat st{};
        if (::stat(entry.path().c_str(), &st) == 0 && (st.st_mode & 0111)) source.options.unix_mode = 0100755;
        batch.push_back(std::move(source));
    }
    if (ec) return os_error(ec);
    return {};
}

support::Result<PackResult> pack_game(const PackManifest& manifest, const fs::path& manifest_dir,
                                      const fs::path& output_dir, std::ostream& warnings) {
    if (auto st = check_names(manifest); !st) return std::move(st).error();

    PackResult result;
    result.game_name = manifest.game.name;
    result.version = manifest.game.version;
    const fs::path game_dir = output_dir / manifest.game.name;

    std::optional<fs::path> assets_source;
    if (manifest.assets) {
        fs::path source = resolve(manifest_dir, manifest.assets->path);
        std::error_code ec;
        if (fs::is_directory(fs::status(source, ec)) && !ec) assets_source = source;
    }
    // Copying the assets into a directory below themselves would never end.
    if (assets_source) {
        std::error_code ec1, ec2;
        fs::path assets_real = fs::canonical(*assets_source, ec1);
        fs::path game_real = fs::weakly_canonical(fs::absolute(game_dir), ec2);
        if (!ec1 && !ec2 && support::is_within(game_real, assets_real))
            return Error(fmt::format(
                "the game directory {} lies inside the assets directory {}; choose an output directory outside it",
                game_dir.string(), assets_source->string()));
    }

    if (auto st = check_landing_paths(manifest, manifest_dir, output_dir, assets_source); !st)
        return std::move(st).error();

    std::error_code ec;
    fs::create_directories(game_dir, ec);
    if (ec) return os_error(ec).context("creating game output directory");

    // Kernel.
    const fs::path kernel_source = resolve(manifest_dir, manifest.kernel.binary);
    if (!support::path_exists(kernel_source)) {
        warnings << "warning: kernel binary not found: " << kernel_source.string() << "\n" << std::flush;
    } else {
        auto size = copy_file_sized(kernel_source, game_dir / "kq-kernel", "copying kernel binary");
        if (!size) return std::move(size).error();
        result.kernel = std::make_pair(std::string("kq-kernel"), *size);
    }

    // Plugins.
    for (const auto& plugin : manifest.plugins) {
        const fs::path source = resolve(manifest_dir, plugin.path);
        if (!support::path_exists(source)) {
            warnings << "warning: plugin not found, skipping: " << plugin.name << " (" << source.string() << ")\n"
                     << std::flush;
            result.missing_plugins.push_back(plugin.name);
            continue;
        }
        auto size = copy_file_sized(source, game_dir / (plugin.name + ".wasm"), "copying plugin");
        if (!size) return std::move(size).error();
        result.plugins.emplace_back(plugin.name, *size);
    }

    // Assets.
    if (assets_source) {
        auto count = copy_dir_recursive(*assets_source, game_dir / "assets");
        if (!count) return std::move(count).error();
        result.asset_files = *count;
        result.assets_copied = true;
    }

    // Archive.
    result.zip_path = output_dir / (manifest.game.name + ".zip");
    {
        auto writer = support::ZipWriter::create(result.zip_path);
        if (!writer) return std::move(writer).error().context("creating zip file");
        support::ZipEntryOptions options;
        options.modified = support::DosDateTime::now();
        std::vector<support::ZipSource> batch;
        if (auto st = add_dir_to_zip(batch, game_dir, manifest.game.name, options); !st) return std::move(st).error();
        if (auto st = (*writer)->add(batch); !st) return std::move(st).error();
        if (auto st = (*writer)->finish(); !st) return std::move(st).error();
    }
    result.zip_size = fs::file_size(result.zip_path, ec);
    if (ec) return os_error(ec);
    return result;
}

}  // namespace kq::pack
