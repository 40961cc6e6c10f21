/*
 * Turns the chosen inputs into a bundle directory and, if wanted, a zip archive beside it. The
 * refusals (overlap with the assets, clashing names, module size) run first, so a refused run
 * writes nothing; then kernel, plugins and assets are copied in that order. The archive is made
 * from a walk of the finished directory, not from the list of inputs. A copy or archive step that
 * fails ends the run with its error, and files already copied stay.
 */
#include "packager.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/landing.hpp"
#include "support/utf8.hpp"
#include "support/zip.hpp"

namespace kq::bundler {
namespace {

using support::Error;

Error os_error(const std::error_code& ec) { return Error(support::os_error_text(ec.value())); }

// The entry name of a path below the bundle directory: components joined by "/".
std::string relative_name(const fs::path& relative) {
    std::string out;
    for (const auto& part : relative) {
        if (!out.empty()) out += '/';
        // Bytes that are not UTF-8 are replaced, so two different paths can give the same entry
        // name; check_landing_paths refuses such pairs beforehand.
        out += support::utf8_lossy(part.native());
    }
    return out;
}

}  // namespace

support::Status check_output_outside_assets(const OberquillBundler& settings) {
    if (!settings.assets) return {};
    std::error_code ec1, ec2;
    fs::path assets_real = fs::canonical(*settings.assets, ec1);
    // canonical needs an existing path, while weakly_canonical resolves the part of the bundle
    // path that exists and normalises the rest, since the directory may not be there yet. Assets
    // that do not exist make canonical fail and the check passes; bundle then copies none.
    fs::path bundle_real = fs::weakly_canonical(fs::absolute(settings.output / settings.name), ec2);
    if (!ec1 && !ec2 && support::is_within(bundle_real, assets_real))
        return Error(fmt::format(
            "the bundle directory {} lies inside the assets directory {}; choose an output directory outside it",
            (settings.output / settings.name).string(), settings.assets->string()));
    return {};
}

support::Result<uint64_t> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return os_error(ec);
    uint64_t count = 0;
    fs::recursive_directory_iterator it(source, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        fs::path target = destination / entry.path().lexically_relative(source);
        // The type of the entry itself counts: a link to a directory is not a directory here and
        // goes to copy_regular_file, and the iterator by default does not descend into it.
        auto type = entry.symlink_status(ec);
        if (ec) return os_error(ec);
        if (fs::is_directory(type)) {
            fs::create_directories(target, ec);
            if (ec) return os_error(ec);
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) return os_error(ec);
        if (auto st = support::copy_regular_file(entry.path(), target); !st) return std::move(st).error();
        ++count;
    }
    // A failed increment also ends the loop; without this test a partial walk would return its
    // count as a success.
    if (ec) return os_error(ec);
    return count;
}

// The plan must name the same targets that bundle writes: kq-kernel, a .wasm file per plugin and
// the assets tree, on top of what the directory already holds. A new kind of copied file has to be
// added in both places.
support::Status check_landing_paths(const OberquillBundler& settings, bool no_zip) {
    const fs::path dir = settings.output / settings.name;
    support::LandingPlan plan(dir, "bundle directory", "this run");
    if (auto st = plan.add_existing(); !st) return st;
    if (settings.kernel)
        if (auto st = plan.add_file("kq-kernel", "the kernel " + settings.kernel->string()); !st) return st;
    for (const auto& [name, wasm] : settings.plugins)
        if (auto st = plan.add_file(name + ".wasm", fmt::format("plugin \"{}\" ({})", name, wasm.string())); !st)
            return st;
    std::error_code ec;
    if (settings.assets && fs::is_directory(*settings.assets, ec))
        if (auto st = plan.add_tree(*settings.assets, "assets"); !st) return st;
    if (auto st = plan.check_directory(); !st) return st;
    if (no_zip) return {};
    return plan.check_archive(settings.name, settings.output / (settings.name + ".zip"), true);
}

support::Result<BundleResult> bundle(const OberquillBundler& settings, bool no_zip) {
    if (auto st = check_output_outside_assets(settings); !st) return std::move(st).error();
    if (auto st = check_landing_paths(settings, no_zip); !st) return std::move(st).error();
    // A module the programs that load modules would refuse is not bundled.
    for (const auto& [name, wasm] : settings.plugins)
        if (auto st = support::check_module_size(wasm); !st)
            return Error(fmt::format("plugin \"{}\": {}", name, st.error().message()));

    BundleResult result;
    result.output_dir = settings.output / settings.name;
    std::error_code ec;
    fs::create_directories(result.output_dir, ec);
    if (ec) return os_error(ec).context("creating bundle output directory");

    if (settings.kernel) {
        if (auto st = support::copy_regular_file(*settings.kernel, result.output_dir / "kq-kernel"); !st)
            return std::move(st).error().context("copying kernel binary");
        result.files_copied = 1;
    }
    for (const auto& [name, wasm] : settings.plugins) {
        if (auto st = support::copy_regular_file(wasm, result.output_dir / (name + ".wasm")); !st)
            return std::move(st).error().context(fmt::format("copying plugin '{}'", name));
        ++result.files_copied;
    }
    if (settings.assets && fs::is_directory(*settings.assets, ec)) {
        auto count = copy_dir_recursive(*settings.assets, result.output_dir / "assets");
        if (!count) return std::move(count).error();
        result.files_copied += *count;
    }
    if (no_zip) return result;

    // The suffix is appended, so a name with a dot keeps it: my.game gives my.game.zip. The
    // archive lies beside the bundle directory and so outside the walk below.
    fs::path zip_path = settings.output / (settings.name + ".zip");
    auto writer = support::ZipWriter::create(zip_path);
    if (!writer) return std::move(writer).error().context("creating zip file");

    // One batch, in walk order: the bundle directory, then each directory
    // before its contents, as the operating system lists them.
    support::ZipEntryOptions options;
    // The time is taken once, so the entries of an archive share one stamp.
    options.modified = support::DosDateTime::now();
    std::vector<support::ZipSource> batch;
    support::ZipSource root;
    root.kind = support::ZipSource::Kind::Directory;
    root.name = settings.name + "/";
    root.options = options;
    batch.push_back(root);
    // The constructor clears ec when it succeeds, so an error left by is_directory above for
    // missing assets does not stop the walk.
    fs::recursive_directory_iterator it(result.output_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        auto type = entry.symlink_status(ec);
        if (ec) break;
        support::ZipSource source;
        source.name = settings.name + "/" + relative_name(entry.path().lexically_relative(result.output_dir));
        source.options = options;
        if (fs::is_directory(type)) {
            source.kind = support::ZipSource::Kind::Directory;
            source.name += '/';
        } else {
            source.kind = support::ZipSource::Kind::File;
            source.path = entry.path();
            // An executable (the kernel above all) must stay runnable once unpacked.
            struct stat st{};
            // One execute bit is enough: a file of mode 0744 is stored as 0100755, a regular file
            // with rwxr-xr-x. If stat fails, the default mode of the options stays.
            if (::stat(entry.path().c_str(), &st) == 0 && (st.st_mode & 0111)) source.options.unix_mode = 0100755;
        }
        batch.push_back(std::move(source));
    }
    if (ec) return os_error(ec);
    if (auto st = (*writer)->add(batch); !st) return std::move(st).error();
    if (auto st = (*writer)->finish(); !st) return std::move(st).error();
    // Set only after finish has succeeded, so a path in the result stands for a completed archive.
    result.zip_path = zip_path;
    return result;
}

}  // namespace kq::bundler
