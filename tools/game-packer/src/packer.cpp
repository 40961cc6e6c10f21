#include "packer.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <map>

#include "support/fs.hpp"
#include "support/landing.hpp"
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
    support::LandingPlan plan(game_dir, "game directory", "this pack");
    if (auto st = plan.add_existing(); !st) return st;
    const fs::path kernel = resolve(manifest_dir, manifest.kernel.binary);
    if (support::path_exists(kernel))
        if (auto st = plan.add_file("kq-kernel", "the kernel " + kernel.string()); !st) return st;
    for (const auto& [name, plugin] : copied)
        if (auto st = plan.add_file(name + ".wasm", resolve(manifest_dir, plugin->path).string()); !st) return st;
    if (assets_source)
        if (auto st = plan.add_tree(*assets_source, "assets"); !st) return st;

    // A name that would be a file on one side and a directory on the other
    // (a directory already in the game directory where a plugin or an asset
    // is copied, or an asset directory where a file is) cannot be copied;
    // nor can two files whose archive names come out the same.
    if (auto st = plan.check_directory(); !st) return st;
    return plan.check_archive(manifest.game.name, output_dir / (manifest.game.name + ".zip"), false);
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
    // A module the programs that load modules would refuse is not packed.
    for (const auto& plugin : manifest.plugins)
        if (auto st = support::check_module_size(resolve(manifest_dir, plugin.path)); !st)
            return Error(fmt::format("plugin \"{}\": {}", plugin.name, st.error().message()));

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
