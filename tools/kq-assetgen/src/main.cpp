// kq-assetgen: generates one sprite or texture PNG per run from a short text
// description through an image-generation service. The entry reads the
// command line by hand, builds the prompt and the output path and hands them
// to the session; a failure is reported as "kq-assetgen: <message>".
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "generate.hpp"
#include "prompt.hpp"
#include "support/error.hpp"
#include "support/stdout.hpp"

namespace kq::assetgen {
namespace {

using support::Error;
using support::Status;

// The dash is spelled as its three UTF-8 bytes, so the output does not depend on the compiler's
// character set; the space after \x94 also ends the hex escape. The Help test compares the
// opening, several passages, the closing examples and the count of 33 line ends, so an edit here
// needs the matching edit there.
constexpr const char* kHelp =
    "kq-assetgen \xE2\x80\x94 AI asset generation for game projects\n"
    "\n"
    "USAGE:\n"
    "    kq-assetgen sprite <description> [OPTIONS]\n"
    "    kq-assetgen texture <description> [OPTIONS]\n"
    "\n"
    "COMMANDS:\n"
    "    sprite      Generate a game sprite\n"
    "    texture     Generate a game texture\n"
    "\n"
    "SPRITE OPTIONS:\n"
    "    --output <path>     Output file path (default: assets/sprites/<name>.png)\n"
    "    --size <NxN>        Image size: 256x256, 512x512, 1024x1024 (default: 512x512)\n"
    "    --style <style>     Art style: pixel-art (default), cartoon, realistic, flat-icon, fantasy\n"
    "    --transparent       Request transparent background\n"
    "    --dry-run           Print the prompt without calling the API\n"
    "\n"
    "TEXTURE OPTIONS:\n"
    "    --output <path>     Output file path (default: assets/textures/<name>.png)\n"
    "    --size <NxN>        Image size: 256x256, 512x512, 1024x1024 (default: 512x512)\n"
    "    --style <style>     Art style: pixel-art (default), realistic, painterly, stylized\n"
    "    --tileable          Request seamlessly tileable output\n"
    "    --dry-run           Print the prompt without calling the API\n"
    "\n"
    "ENVIRONMENT:\n"
    "    OPENAI_API_KEY      Required for API calls (not needed for --dry-run)\n"
    "\n"
    "EXAMPLES:\n"
    "    kq-assetgen sprite \"a red knight with a sword\" --style pixel-art\n"
    "    kq-assetgen sprite \"a dragon\" --style fantasy --transparent\n"
    "    kq-assetgen texture \"stone dungeon wall\" --tileable\n"
    "    kq-assetgen texture \"wooden floor\" --style painterly\n"
    "    kq-assetgen sprite \"my asset\" --dry-run\n";

// Chooses the usage text, the accepted switch, the prompt builder, the quality and the default
// directory. The code tests for Sprite and treats everything else as Texture, so a third kind
// would need each of those places extended.
enum class Kind { Sprite, Texture };

// "kq-assetgen: <text>" and a line end on standard error, byte for byte
// (an error answer's body may hold any bytes).
void print_error(const std::string& text) {
    // fwrite gets the length, so a zero byte inside the text does not cut the message short.
    std::string line = "kq-assetgen: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The initial values are what a command with only a description runs with; each option read later
// overwrites its member, so the last of several wins.
struct Settings {
    std::string description;
    std::string size{kDefaultSize};
    std::string style = "pixel-art";
    // Empty means the path is derived from the description. An empty string given with -o is still
    // a value and reaches the session as an empty path.
    std::optional<std::string> output;
    bool dry_run = false;
    bool switch_on = false;  // --transparent for sprites, --tileable for textures
};

// Reads the arguments after the command word; an unknown flag is printed here.
support::Result<std::optional<Settings>> read_options(Kind kind, const std::vector<std::string>& args) {
    const std::string usage = kind == Kind::Sprite ? "Usage: kq-assetgen sprite <description> [OPTIONS]"
                                                   : "Usage: kq-assetgen texture <description> [OPTIONS]";
    // The description has to come first. An empty one is accepted, but a first argument that
    // starts with '-' counts as an option, so `sprite --dry-run` ends with the usage text.
    if (args.empty() || (!args[0].empty() && args[0][0] == '-')) return Error(usage);
    Settings settings;
    settings.description = args[0];
    const char* own_switch = kind == Kind::Sprite ? "--transparent" : "--tileable";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Set by the options that take a value; the switches continue before it is used, so it is
        // not null when it is written through below.
        std::string* value_slot = nullptr;
        // settings.output holds no string to point at until a value has arrived, so that value
        // lands here first.
        std::string output_value;
        if (arg == "-o" || arg == "--output") {
            value_slot = &output_value;
        } else if (arg == "--size") {
            value_slot = &settings.size;
        } else if (arg == "--style") {
            value_slot = &settings.style;
        } else if (arg == "--dry-run") {
            settings.dry_run = true;
            continue;
        } else if (arg == own_switch) {
            // The other kind's switch does not match own_switch and falls through to the unknown
            // flag branch.
            settings.switch_on = true;
            continue;
        } else {
            print_error("unknown flag " + arg);
            // An empty optional rather than an Error: entry prints the message of every Error it
            // gets, so returning one here would report the flag twice.
            return std::optional<Settings>();
        }
        // A value option in last place. Arguments are read left to right, so in `-x --size` the
        // unknown flag is reported before this check is reached.
        if (i + 1 >= args.size()) return Error(usage);
        *value_slot = args[++i];
        // The address tells the output option apart from --size and --style, whose values are
        // already in place.
        if (value_slot == &output_value) settings.output = std::move(output_value);
    }
    return std::optional<Settings>(std::move(settings));
}

// Runs one command; nothing (with the words already printed) after an unknown flag.
support::Result<bool> run_command(Kind kind, const std::vector<std::string>& args) {
    auto read = read_options(kind, args);
    if (!read) return std::move(read).error();
    if (!*read) return false;
    const Settings& s = **read;
    // Checked after all arguments are read, so an unknown flag is reported ahead of a bad size. A
    // style needs no such check, since from_str turns unknown words into pixel-art.
    if (!is_valid_size(s.size)) return Error("Invalid size " + s.size + ". Valid sizes: 256x256, 512x512, 1024x1024");

    ZezuvuVevovurSession session;
    session.size = s.size;
    session.dry_run = s.dry_run;
    if (kind == Kind::Sprite) {
        session.prompt = build_sprite_prompt(s.description, SpriteStyle::from_str(s.style), s.switch_on);
        session.quality = "low";
    } else {
        session.prompt = build_texture_prompt(s.description, TextureStyle::from_str(s.style), s.switch_on);
        session.quality = "high";
    }
    if (s.output) {
        session.output = *s.output;
    } else {
        // A description without letters or digits leaves the slug empty: "!!!" as a texture gives
        // assets/textures/.png.
        const std::string slug = description_to_slug(s.description);
        session.output = kind == Kind::Sprite ? default_sprite_path(slug) : default_texture_path(slug);
    }
    auto ran = session.run();
    if (!ran) return std::move(ran).error();
    return true;
}

int entry(const std::vector<std::string>& args) {
    // Looks at the first word only: `--help sprite` prints the help, while `sprite --help` is a
    // usage error from read_options.
    if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") {
        std::cout << kHelp;
        return 0;
    }
    Kind kind;
    if (args[0] == "sprite") {
        kind = Kind::Sprite;
    } else if (args[0] == "texture") {
        kind = Kind::Texture;
    } else {
        print_error("unknown command " + args[0] + "\nRun `kq-assetgen --help` for usage.");
        return 1;
    }
    // The check for empty args above makes begin() + 1 valid; the command word is dropped, so the
    // description becomes args[0] for read_options.
    auto done = run_command(kind, std::vector<std::string>(args.begin() + 1, args.end()));
    if (!done) {
        // Pushes out buffered standard output first, so that it comes before the error when both
        // streams go to the same place.
        std::cout.flush();
        print_error(done.error().message());
        return 1;
    }
    // False means an unknown flag that has already been reported; only the exit status is left to
    // set.
    return *done ? 0 : 1;
}

}  // namespace
}  // namespace kq::assetgen

int main(int argc, char** argv) {
    // Covers output that fails to reach its destination: with standard output on /dev/full, even
    // --help, for which entry returns 0, ends with status 1 and a message starting with this
    // prefix.
    support::check_standard_output_at_exit("kq-assetgen: ");
    std::vector<std::string> args(argv + 1, argv + argc);
    return kq::assetgen::entry(args);
}
