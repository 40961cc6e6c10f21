/*
 * Carries out one kq-pack command: it parses the arguments, finds and reads the manifest, then
 * either prints a plan or has pack_game do the copying and archiving. Results go to out and
 * problems to err, and a failure at any of these stages ends the run with status 1.
 */
#include "app.hpp"

#include "manifest.hpp"
#include "packer.hpp"
#include "reporter.hpp"

namespace kq::pack {
namespace {

constexpr const char* kHelp =
    "kq-pack \u2014 Oberquill game packager\n"
    "\n"
    "Usage: kq-pack [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --manifest <PATH>  Path to pack.toml (default: pack.toml)\n"
    "  --output <DIR>     Output directory (default: dist/)\n"
    "  --dry-run          Show what would be packed without copying\n"
    "  --help, -h         Show this help\n";

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    fs::path manifest_path = "pack.toml";
    fs::path output_dir = "dist";
    bool dry_run = false;

    // The first --help or unknown argument ends the run, so their order matters. A repeated option
    // keeps its last value, and the argument after a value option is taken as it stands: "--output
    // --dry-run" names a directory "--dry-run".
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--manifest" || arg == "--output") {
            // A value option given last is ignored.
            if (i + 1 < args.size()) (arg == "--manifest" ? manifest_path : output_dir) = args[++i];
        } else if (arg == "--dry-run") {
            dry_run = true;
        } else if (arg == "--help" || arg == "-h") {
            out << kHelp << std::flush;
            return 0;
        } else {
            err << "unknown argument: " << arg << " \u2014 run: kq-pack --help\n" << std::flush;
            return 1;
        }
    }

    std::error_code ec;
    // Also resolves symbolic links, so a linked manifest has its paths taken from the real file's
    // directory.
    fs::path canonical = fs::canonical(manifest_path, ec);
    if (ec) {
        err << "error: manifest not found: " << manifest_path.string() << " \u2014 run: kq-pack --help\n" << std::flush;
        return 1;
    }

    auto fail = [&](const support::Error& error) {
        // Flushed first so that earlier output stands before the error when both streams share a
        // terminal.
        out << std::flush;
        err << error.report() << std::flush;
        return 1;
    };

    auto manifest = read_manifest(canonical);
    if (!manifest) return fail(manifest.error());
    const fs::path manifest_dir = manifest_dir_of(canonical);

    if (dry_run) {
        DryRunResult plan;
        plan.game_name = manifest->game.name;
        plan.version = manifest->game.version;
        plan.kernel_path = resolve(manifest_dir, manifest->kernel.binary);
        for (const auto& plugin : manifest->plugins)
            plan.plugins.emplace_back(plugin.name, resolve(manifest_dir, plugin.path));
        if (manifest->assets) plan.assets_path = resolve(manifest_dir, manifest->assets->path);
        // Not resolved against the manifest: a relative output directory belongs to the working
        // directory.
        plan.output_dir = output_dir;
        out << format_dry_run(plan) << "\n" << std::flush;
        return 0;
    }

    // Warnings reach err while packing is still under way, ahead of the summary.
    auto result = pack_game(*manifest, manifest_dir, output_dir, err);
    if (!result) return fail(result.error());
    out << format_summary(*result) << "\n" << std::flush;
    return 0;
}

}  // namespace kq::pack
