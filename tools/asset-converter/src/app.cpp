/*
 * Turns the command line into one of four modes and carries it out. parse_args decides the mode;
 * run prints the help or the format table, or passes on to run_batch for a directory or run_single
 * for one file. Both of these hand the work to DodedaviraConverter::convert and first make sure
 * that one file does not overwrite another by accident. Errors travel as values up to run, which
 * turns them into the exit code.
 */
#include "app.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "formats.hpp"
#include "tools/kq-output/kq_output.hpp"
#include "support/fs.hpp"
#include "support/number.hpp"

namespace kq::convert {

namespace fs = std::filesystem;

const std::string& help_text() {
    static const std::string text =
        "kq-convert — Asset format conversion tool\n"
        "\n"
        "USAGE:\n"
        "    kq-convert <input-file> [OPTIONS]\n"
        "    kq-convert --batch <directory>\n"
        "    kq-convert --list-formats\n"
        "\n"
        "OPTIONS:\n"
        "    -o, --output <path>    Output file path (auto-detected if omitted)\n"
        "    -f, --format <fmt>     Output format (auto-detected from extension)\n"
        "    -q, --quality <1-10>   Encoding quality, default 5 (audio only)\n"
        "        --width <pixels>   Resize to width, preserving aspect ratio (images)\n"
        "        --height <pixels>  Resize to height, preserving aspect ratio (images)\n"
        "        --batch <dir>      Convert all supported files in a directory (WAV only)\n"
        "        --list-formats     List supported input/output formats\n"
        "    -h, --help             Show this help message\n"
        "\n"
        "EXAMPLES:\n"
        "    kq-convert audio.wav                        Convert WAV to OGG\n"
        "    kq-convert audio.wav --output out.ogg       Explicit output path\n"
        "    kq-convert image.png --output small.png --width 512   Resize PNG\n"
        "    kq-convert --batch assets/                  Batch convert WAV files\n";
    return text;
}

namespace {

// A decimal option value in [low, high]; the parser's complaint becomes the
// cause under the option's own message.
support::Result<std::uint64_t> number_in(const std::string& text, std::uint64_t low, std::uint64_t high,
                                          const char* message) {
    // Text that does not parse and a value above the range both get a cause under the message. A
    // value below the range gets the message alone, so "--width 0" reports just that the width
    // must be a positive integer.
    auto value = support::parse_count(text);
    if (!value) return std::move(value).error().context(message);
    if (*value > high) return support::Error("number too large to fit in target type").context(message);
    if (*value < low) return support::Error(message);
    return *value;
}

}  // namespace

// Modes are looked for in a fixed order: help, format list, batch, single file. The first three
// are searched for among all arguments, so "a.wav -o --help" prints the help and does not write to
// a file of that name.
support::Result<Mode> parse_args(const std::vector<std::string>& args) {
    if (args.empty()) return Mode{HelpMode{}};
    for (const auto& a : args)
        if (a == "-h" || a == "--help") return Mode{HelpMode{}};
    for (const auto& a : args)
        if (a == "--list-formats") return Mode{ListFormatsMode{}};
    // Just the word after the first --batch is used. Other arguments, such as a quality, have no
    // effect on a batch.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--batch") continue;
        if (i + 1 >= args.size()) return support::Error("--batch requires a directory path");
        return Mode{BatchMode{args[i + 1]}};
    }

    ConvertOpts opts;
    // The first argument is the input whatever it looks like, and options are read from the second
    // on. The empty list was dealt with at the top, so args[0] exists.
    opts.input = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& opt = args[i];
        // Must be known before a branch reads args[++i], which would otherwise run past the end
        // when the option comes last. The increment also keeps the value from being read as an
        // option in the next round.
        const bool has_value = i + 1 < args.size();
        if (opt == "-o" || opt == "--output") {
            if (!has_value) return support::Error("--output requires a file path");
            opts.output = fs::path(args[++i]);
        } else if (opt == "-f" || opt == "--format") {
            // The output format always follows the output path; the value is skipped.
            if (has_value) ++i;
        } else if (opt == "-q" || opt == "--quality") {
            if (!has_value) return support::Error("--quality requires a value (1-10)");
            // The bounds are those of the 8-bit field, so the cast below cannot change the value.
            auto q = number_in(args[++i], 0, 255, "--quality must be a number 1-10");
            if (!q) return std::move(q).error();
            opts.quality = static_cast<std::uint8_t>(*q);
        } else if (opt == "--width") {
            if (!has_value) return support::Error("--width requires a pixel value");
            // The upper bound is 2^32 - 1, the largest value the 32-bit field holds; 0 is refused.
            auto w = number_in(args[++i], 1, 4294967295u, "--width must be a positive integer");
            if (!w) return std::move(w).error();
            opts.width = static_cast<std::uint32_t>(*w);
        } else if (opt == "--height") {
            if (!has_value) return support::Error("--height requires a pixel value");
            auto h = number_in(args[++i], 1, 4294967295u, "--height must be a positive integer");
            if (!h) return std::move(h).error();
            opts.height = static_cast<std::uint32_t>(*h);
        } else {
            // A second bare file name ends up here as well, since just one input is taken.
            return kq_output::invalid_argument_error("kq-convert", opt, "kq-convert --help");
        }
    }
    return Mode{std::move(opts)};
}

namespace {

// Same file: equal component by component, or the output already exists and
// is the input itself under another spelling (same device and inode).
bool same_target(const fs::path& input, const fs::path& output) {
    if (input == output) return true;
    struct stat a {}, b {};
    // stat follows symbolic links, so an output that links to the input counts as the same file.
    // An output that does not exist yet makes stat fail and cannot be the input.
    if (::stat(input.c_str(), &a) != 0 || ::stat(output.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Works on its own copy of the path and replaces the last extension only: a.b.wav with ogg gives
// a.b.ogg.
fs::path with_extension(fs::path path, const std::string& ext) {
    path.replace_extension(ext);
    return path;
}

// An explicit output path wins; otherwise the input's type picks the extension and the result goes
// next to the input. Two different files are converted directly, while an output that is the input
// itself is allowed for PNG only.
support::Status run_single(const ConvertOpts& opts) {
    fs::path output;
    if (opts.output) {
        output = *opts.output;
    } else {
        auto ext = detect_output_ext(opts.input);
        if (!ext) return support::Error("Cannot auto-detect output format for this file type");
        output = with_extension(opts.input, *ext);
    }

    if (!same_target(opts.input, output)) {
        auto done = DodedaviraConverter::convert(opts, opts.input, output);
        if (!done) return done;
        kq_output::batch_item_ok(support::display_path(opts.input), "→ " + support::display_path(output));
        return {};
    }

    if (lower_extension(opts.input) != "png")
        return support::Error("Input and output paths are the same. Use --output to specify a different path.");
    // sprite.png is rewritten through sprite.tmp.png, created fresh, so that
    // nothing already standing there is written through or lost; it replaces
    // the original only once it is whole and on disk.
    const fs::path temp = with_extension(output, "tmp.png");
    auto done = DodedaviraConverter::convert(opts, opts.input, output, &temp);
    if (!done) return done;
    std::cerr << "Optimized: " << support::display_path(output) << '\n';
    return {};
}

// Works in two passes, first the listing and then the conversions. Problems with the directory or
// clashing outputs are returned as errors before the first conversion. A file that fails to
// convert is reported and counted, and the rest still run.
support::Status run_batch(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return kq_output::file_context_error(support::display_path(dir), "not a directory",
                                             "use --batch <directory>");
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) return kq_output::io_context_error("read directory", dir, support::Error(support::os_error_text(errno)));
    // The whole listing is taken first: two inputs that would land on one
    // output (a.wav and a.WAV both give a.ogg) are refused before anything is
    // converted, so neither overwrites the other.
    struct Item {
        fs::path input, output;
    };
    std::vector<Item> items;
    // Maps each output path to the index of its item. An index stays right when the vector grows
    // and moves its items, where a pointer would not.
    std::unordered_map<std::string, size_t> by_output;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared before each call because the stat below may have left a value in it, for
        // example after a dangling link.
        errno = 0;
        dirent* entry = ::readdir(handle);
        if (!entry) {
            if (errno != 0) {
                // closedir may change errno, so the cause is saved first.
                int err = errno;
                ::closedir(handle);
                return kq_output::io_context_error("read entry", dir, support::Error(support::os_error_text(err)));
            }
            break;
        }
        // Copied, because the next readdir may overwrite the entry.
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        fs::path path = dir / name;
        struct stat es {};
        // Subdirectories are left out here too, so the batch does not descend. An entry that stat
        // cannot reach is passed over without a message.
        if (::stat(path.c_str(), &es) != 0 || !S_ISREG(es.st_mode)) continue;  // links count as their targets
        if (lower_extension(path) != "wav") continue;
        fs::path output = with_extension(path, "ogg");
        // items.size() is the index this item gets if it is pushed below. When the output is
        // already taken, emplace changes nothing and at points to the earlier entry: with a.wav at
        // index 0, a.WAV finds a.ogg there and the message can name both inputs.
        auto [at, fresh] = by_output.emplace(output.string(), items.size());
        if (!fresh) {
            ::closedir(handle);
            return support::Error(support::display_path(items[at->second].input) + " and " +
                                  support::display_path(path) + " would both be converted to " +
                                  support::display_path(output));
        }
        // The paths are moved only now, after their last use. The map holds its own string, so its
        // key is not affected.
        items.push_back({std::move(path), std::move(output)});
    }
    ::closedir(handle);
    std::uint64_t ok = 0, failed = 0;
    for (const Item& item : items) {
        // Fresh options for each file: only the input is set, and everything else keeps its
        // default.
        ConvertOpts defaults;
        defaults.input = item.input;
        auto done = DodedaviraConverter::convert(defaults, item.input, item.output);
        if (done) {
            kq_output::batch_item_ok(support::display_path(item.input), "→ " + support::display_path(item.output));
            ++ok;
        } else {
            kq_output::batch_item_fail(support::display_path(item.input), done.error());
            ++failed;
        }
    }
    kq_output::batch_summary(ok, 0, failed);
    return {};
}

}  // namespace

int run(const std::vector<std::string>& args) {
    auto mode = parse_args(args);
    if (!mode) return support::exit_code_after(std::move(mode).error());
    if (std::holds_alternative<HelpMode>(*mode)) {
        std::cout << help_text() << std::flush;
        return 0;
    }
    if (std::holds_alternative<ListFormatsMode>(*mode)) {
        std::cout << format_table() << std::flush;
        return 0;
    }
    if (auto* batch = std::get_if<BatchMode>(&*mode)) return support::exit_code_after(run_batch(batch->directory));
    // parse_args returns four kinds of mode and three have been handled above, so std::get finds
    // ConvertOpts and cannot throw.
    return support::exit_code_after(run_single(std::get<ConvertOpts>(*mode)));
}

}  // namespace kq::convert
