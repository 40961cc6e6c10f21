/*
 * Turns the command line into a bundle: it parses the options, resolves the project directory,
 * settles which kernel to use, then either prints a plan or builds the plugins and packages
 * everything. The settings object is filled step by step and handed to the planner's printout or
 * to the bundling call. Results go to one stream, progress and errors to the other, and the return
 * value is 0 on success and 1 on failure.
 */
#include "app.hpp"

#include <optional>

#include "builder.hpp"
#include "packager.hpp"
#include "reporter.hpp"
#include "support/utf8.hpp"

namespace kq::bundler {
namespace {

constexpr const char* kHelp =
    "kq-bundler \u2014 one-shot build and package tool\n"
    "\n"
    "Usage: kq-bundler [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --project-dir <PATH>   Project directory (default: current directory)\n"
    "  --output <DIR>         Output directory (default: dist/)\n"
    "  --release              Build plugins in release mode\n"
    "  --dry-run              Show plan without building or copying\n"
    "  --no-zip               Copy files only, no zip archive\n"
    "  --kernel <PATH>        Override kernel binary path (auto-detected if not given)\n"
    "  -h, --help             Print this help\n";

std::string bundle_name(const fs::path& project) {
    // The last path component, with invalid UTF-8 replaced. It is empty when the project is the
    // root directory, hence the fallback name.
    std::string name = support::utf8_lossy(project.filename().native());
    return name.empty() ? "bundle" : name;
}

std::optional<fs::path> assets_dir(const fs::path& project) {
    std::error_code ec;
    fs::path assets = project / "assets";
    // With the error code passed, a missing or inaccessible directory counts as having no assets
    // instead of throwing.
    if (fs::is_directory(assets, ec)) return assets;
    return std::nullopt;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    fs::path project_dir = ".";
    fs::path output_dir = "dist";
    bool release = false, dry_run = false, no_zip = false;
    std::optional<fs::path> kernel_override;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--project-dir" || arg == "--output" || arg == "--kernel") {
            // A value option given last is ignored.
            if (i + 1 >= args.size()) continue;
            // Takes the next argument whatever it looks like: "--output --release" sets the output
            // directory to "--release" and leaves release mode off.
            const std::string& value = args[++i];
            if (arg == "--project-dir")
                project_dir = value;
            else if (arg == "--output")
                output_dir = value;
            else
                kernel_override = fs::path(value);
        } else if (arg == "--release") {
            release = true;
        } else if (arg == "--dry-run") {
            dry_run = true;
        } else if (arg == "--no-zip") {
            no_zip = true;
        } else if (arg == "-h" || arg == "--help") {
            out << kHelp << std::flush;
            return 0;
        } else {
            err << "unknown argument: " << arg << "\n" << std::flush;
            return 1;
        }
    }

    std::error_code ec;
    // Resolves links and dots and requires the path to exist. The bundle's name depends on it: the
    // default "." has no useful last component, while /work/game gives "game".
    const fs::path project = fs::canonical(project_dir, ec);
    if (ec) {
        err << "error: project directory not found: " << project_dir.string() << "\n" << std::flush;
        return 1;
    }

    auto fail = [&](const support::Error& error) {
        // Flushing the normal output first keeps it ahead of the error when both streams go to the
        // same terminal.
        out << std::flush;
        err << error.report() << std::flush;
        return 1;
    };

    std::optional<fs::path> kernel;
    if (kernel_override) {
        // A wrong override only warns. The kernel then stays unset, and the automatic search is
        // not tried in its place.
        if (fs::exists(*kernel_override, ec))
            kernel = *kernel_override;
        else
            err << "warning: specified kernel path not found: " << kernel_override->string() << "\n" << std::flush;
    } else {
        kernel = find_kernel_binary(project, release);
    }

    OberquillBundler settings;
    settings.name = bundle_name(project);
    settings.output = output_dir;
    settings.kernel = kernel;

    if (dry_run) {
        // Plans the plugins instead of building them, and returns before any of the building and
        // bundling below.
        auto plugins = plan_plugins(project, release);
        if (!plugins) return fail(plugins.error());
        settings.plugins = std::move(*plugins);
        settings.assets = assets_dir(project);
        print_plan(settings, out);
        return 0;
    }

    // Refused before anything is built.
    settings.assets = assets_dir(project);
    if (auto st = check_output_outside_assets(settings); !st) return fail(st.error());

    err << "Building plugins...\n" << std::flush;
    auto plugins = build_plugins(project, release, err);
    if (!plugins) return fail(plugins.error());
    err << "Built " << plugins->size() << " plugin(s).\n" << std::flush;

    settings.plugins = std::move(*plugins);
    // Looked up again because the build ran in between and may have created or removed the
    // directory.
    settings.assets = assets_dir(project);
    auto result = bundle(settings, no_zip);
    if (!result) return fail(result.error());
    print_result(*result, out);
    return 0;
}

}  // namespace kq::bundler
