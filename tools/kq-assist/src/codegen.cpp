/*
 * Turns a description into a three-file Rust plugin by asking the language model for the code and
 * wrapping its answer. run_generate checks a given name, adds knowledge-base and engine context to
 * the system prompt, asks the model, and hands the answer to assemble_plugin, which picks the name
 * and builds the file contents without touching the disk. The files are then printed for a dry run
 * or written out. Prompt and parsing belong together: the marker line the prompt asks for supplies
 * the name and is cut from the code.
 */
#include "codegen.hpp"

#include <algorithm>
#include <array>
#include <iostream>

#include "context.hpp"
#include "files.hpp"
#include "kb.hpp"
#include "provider.hpp"
#include "support/fs.hpp"
#include "support/path_component.hpp"
#include "support/toml.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::assist {

namespace fs = std::filesystem;
using support::Error;

namespace {

// Must stay the same as the text in rule 7 of the system prompt, including case. If the two drift
// apart, names come from the description instead and the marker line stays in the generated code.
constexpr std::string_view kMarker = "# PLUGIN_NAME:";
// Counted in bytes, not characters, so names in non-Latin scripts reach it with fewer letters.
constexpr size_t kNameLimit = 30;

// Entries must be lower case, because words are lowered before the lookup. The declared size has
// to grow with the list.
const std::array<std::string_view, 29> kStopWords = {
    "make", "create", "build", "add", "write", "implement", "a",    "an",   "the",  "that",
    "which", "for",   "with",  "and", "to",    "is",        "it",   "of",   "in",   "on",
    "my",   "me",     "some",  "please", "can", "you",      "i",    "want", "need"};

// substr shortens itself to the text it has, so a text shorter than the prefix compares unequal
// and nothing is read out of range.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Trims characters that are not letters or numbers from both ends of a word.
std::string_view trim_non_alphanumeric(std::string_view word) {
    // Decodes the character at byte i and returns its length in bytes, taken from the lead byte
    // and limited to what is left of the word. i must be inside the word, since rest[0] is read.
    // The length is at least 1 even for a malformed byte, so the forward loop moves on each time.
    auto cps_start = [&](size_t i, char32_t& cp) -> size_t {
        std::string_view rest = word.substr(i);
        auto decoded = support::utf8_decode(rest.substr(0, std::min<size_t>(4, rest.size())));
        cp = decoded.empty() ? U'\uFFFD' : decoded.front();
        auto lead = static_cast<unsigned char>(rest[0]);
        size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        return std::min(n, rest.size());
    };
    size_t begin = 0;
    while (begin < word.size()) {
        char32_t cp;
        size_t n = cps_start(begin, cp);
        if (support::is_alphanumeric(cp)) break;
        begin += n;
    }
    size_t end = word.size();
    while (end > begin) {
        // Steps back over continuation bytes to the start of the last character: for é, stored as
        // C3 A9, it moves from A9 to C3. Punctuation inside the word is not reached, so
        // "top-down!" becomes "top-down".
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        cps_start(start, cp);
        if (support::is_alphanumeric(cp)) break;
        end = start;
    }
    return word.substr(begin, end - begin);
}

std::string toml_basic(std::string_view text) {
    std::string out;
    support::append_toml_basic_string(out, text);
    return out;
}

// These rules are requests that the model may not follow, so extract_code still copes with code
// fences, and a missing marker still leads to a name.
const char* const kSystemPrompt =
    "You are Orlix, the shipboard computer, generating Rust plugin code for the Zandrel game engine. You write "
    "complete, compiling, well-commented code.\n"
    "\n"
    "## Plugin Trait\n"
    "Every plugin uses kq_sdk and the #[kq_plugin] macro:\n"
    "```rust\n"
    "use kq_sdk::prelude::*;\n"
    "\n"
    "#[kq_plugin]\n"
    "#[derive(Default)]\n"
    "pub struct MyPlugin {\n"
    "    // state fields\n"
    "}\n"
    "\n"
    "impl Plugin for MyPlugin {\n"
    "    fn init(&mut self, ctx: &mut Context) {\n"
    "        // subscribe to events, set up state\n"
    "    }\n"
    "    fn update(&mut self, ctx: &mut Context, delta_ms: f32) {\n"
    "        // per-frame logic\n"
    "    }\n"
    "    fn on_event(&mut self, ctx: &mut Context, event: Event) {\n"
    "        // handle events\n"
    "    }\n"
    "}\n"
    "```\n"
    "\n"
    "## Context Methods\n"
    "- `ctx.print(msg)` — log output\n"
    "- `ctx.prompt(text)` — read user input (text games)\n"
    "- `ctx.random(min, max)` — random i32\n"
    "- `ctx.emit(kind_name, payload_bytes)` — emit event\n"
    "- `ctx.emit_str(kind_name, payload_str)` — emit string event\n"
    "- `ctx.subscribe(kind_name)` — subscribe to event kind\n"
    "- `ctx.kind_for(name) -> u32` — get cached kind id\n"
    "- `ctx.timestamp_ms() -> i64` — current time\n"
    "- `ctx.subscribe_key_down()` / `subscribe_key_up()` — keyboard input\n"
    "- Render helpers: `ctx.render_clear(color)`, `ctx.render_rect(...)`, `ctx.render_circle(...)`, "
    "`ctx.render_text(...)`, `ctx.render_present()`\n"
    "\n"
    "## Common Events\n"
    "- \"io:line_received\" — user typed a line (payload: the text)\n"
    "- \"io:print\" — print to terminal (payload: text)\n"
    "- \"input:key_down\" — keyboard key pressed (use event.key_code())\n"
    "- \"game:update\" — per-frame update event\n"
    "- \"render:sprite\" — render a sprite\n"
    "\n"
    "## Rules\n"
    "1. Output ONLY valid Rust code — no markdown fences, no prose explanations\n"
    "2. Use `use kq_sdk::prelude::*;` at the top\n"
    "3. Apply `#[kq_plugin]` and `#[derive(Default)]` to the struct\n"
    "4. Subscribe to events in `init()`, handle them in `on_event()`\n"
    "5. Use `ctx.kind_for(name)` to cache event kind IDs\n"
    "6. Add brief inline comments explaining the logic\n"
    "7. On the VERY LAST LINE, output: `# PLUGIN_NAME: kebab-case-name`\n"
    "8. The code must compile with just `kq_sdk` as a dependency\n";

}  // namespace

// Built on the first call and then shared. run_generate copies it before appending context, so one
// request's context does not reach the shared text.
const std::string& codegen_system_prompt() {
    static const std::string prompt = kSystemPrompt;
    return prompt;
}

// The colon is refused in addition to the path check because it has a meaning of its own in
// Windows paths, as in drive letters.
bool is_valid_plugin_name(std::string_view name) {
    return support::is_plain_path_component(name) && name.find(':') == std::string_view::npos;
}

// Searches from the end, so the last usable marker wins. A marker with an invalid name is passed
// over: with "# PLUGIN_NAME: a:b" on the last line and "# PLUGIN_NAME: torch" above it, the result
// is "torch".
std::optional<std::string> name_from_marker(std::string_view answer) {
    auto lines = split_lines(answer);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = support::trim(*it);
        if (!starts_with(line, kMarker)) continue;
        std::string_view value = support::trim(line.substr(kMarker.size()));
        if (is_valid_plugin_name(value)) return std::string(value);
    }
    return std::nullopt;
}

// Joins the first three words that are not stop words. "Make a glowing torch that flickers at
// night" drops "make", "a" and "that", and gives "glowing-torch-flickers".
std::string name_from_description(std::string_view description) {
    std::vector<std::string> words;
    for (auto raw : support::split_white_space(description)) {
        std::string_view trimmed = trim_non_alphanumeric(raw);
        if (trimmed.empty()) continue;
        // Trimming and lowering come before the lookup, so "The," is recognised as "the".
        std::string lower = support::to_lower(trimmed);
        if (std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end()) continue;
        words.push_back(std::move(lower));
        if (words.size() == 3) break;
    }
    // Reached for an empty description and for one made only of stop words or punctuation, such as
    // "make me a ...".
    if (words.empty()) return "plugin";
    std::string name;
    for (size_t i = 0; i < words.size(); ++i) name += (i ? "-" : "") + words[i];
    if (name.size() > kNameLimit) {
        // The cut can fall right after a joining hyphen. Two words of 14 letters and a third fill
        // 14 + 1 + 14 + 1 = 30 bytes up to the second hyphen, which is then removed, leaving 29.
        name.resize(utf8_cut(name, kNameLimit));
        while (!name.empty() && name.back() == '-') name.pop_back();
    }
    // A derived name that cannot be one directory name falls back to "plugin".
    if (!is_valid_plugin_name(name)) return "plugin";
    return name;
}

std::string extract_code(std::string_view answer) {
    auto lines = split_lines(answer);
    if (!lines.empty()) {
        std::string_view last = support::trim(lines.back());
        // The marker is not valid Rust, so it has to go before the text is saved as lib.rs. Only
        // the final line is looked at here.
        if (last.size() >= kMarker.size() && starts_with(last, kMarker)) lines.pop_back();
    }
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
    }
    // code is a view into joined, so joined must stay unchanged until the copy is made at the
    // return.
    std::string_view code = support::trim(joined);
    // Fences are handled only when the answer starts with one. The rest of the opening line, such
    // as "rust", goes with it.
    if (starts_with(code, "```")) {
        code.remove_prefix(3);
        size_t newline = code.find('\n');
        if (newline != std::string_view::npos) code.remove_prefix(newline + 1);
        if (code.size() >= 3 && code.substr(code.size() - 3) == "```") {
            code.remove_suffix(3);
        } else {
            // Text follows the closing fence, so everything from the last fence on is dropped: a
            // fenced "fn a() {}" followed by "Enjoy" gives just "fn a() {}". Without a closing
            // fence the whole text is kept.
            size_t fence = code.rfind("```");
            if (fence != std::string_view::npos) code = code.substr(0, fence);
        }
        code = support::trim(code);
    }
    return std::string(code);
}

// Name and description pass through toml_basic, which has to supply the quotes as well, since none
// are written around them here.
std::string plugin_manifest(const std::string& name, const std::string& description) {
    return "[plugin]\n"
           "name = " + toml_basic(name) + "\n"
           "version = \"0.1.0\"\n"
           "description = " + toml_basic(description) + "\n"
           "context = \"game\"\n"
           "latency = \"realtime\"\n"
           "trust_tier = \"kestrowan-community\"\n"
           "\n"
           "[events]\n"
           "produces = []\n"
           "consumes = []\n";
}

// Cargo resolves the kq_sdk path from the manifest's own directory, so it fits a plugin two levels
// below the directory that holds sdk, as plugins/NAME is. The cdylib type makes Cargo emit a
// loadable module for the wasm target.
std::string cargo_manifest(const std::string& name) {
    return "[package]\n"
           "name = " + toml_basic(name) + "\n"
           "version = \"0.1.0\"\n"
           "edition = \"2021\"\n"
           "\n"
           "[lib]\n"
           "crate-type = [\"cdylib\"]\n"
           "\n"
           "[dependencies]\n"
           "kq_sdk = { path = \"../../sdk/kq_sdk\" }\n";
}

// Takes the name from the request first, then from the marker, then from the description. A
// requested name is used unchecked, so the caller must have validated it, as run_generate does
// before asking the model.
GenerateResult assemble_plugin(const GenerateRequest& request, std::string_view answer) {
    GenerateResult result;
    if (request.name)
        result.name = *request.name;
    else if (auto marked = name_from_marker(answer))
        result.name = *marked;
    else
        result.name = name_from_description(request.description);
    // A given output path is the plugin directory itself; the name is not added below it.
    const fs::path dir = request.output ? *request.output : fs::path("plugins") / result.name;
    result.files = {{dir / "src/lib.rs", extract_code(answer)},
                    {dir / "plugin.toml", plugin_manifest(result.name, request.description)},
                    {dir / "Cargo.toml", cargo_manifest(result.name)}};
    return result;
}

support::Status run_generate(const OrlixConfig& config, const GenerateRequest& request, const OutputConfig& output) {
    // --name becomes a directory under plugins/: refused before anything is sent when it is not one plain name.
    if (request.name && !is_valid_plugin_name(*request.name)) {
        // problem is null when the name passes the path check and only the colon rule refused it,
        // hence the second wording.
        const char* problem = support::path_component_problem(*request.name);
        return Error("invalid plugin name '" + *request.name + "': " + (problem ? problem : "it contains \":\"") +
                     " (the name becomes one directory under plugins/)");
    }

    std::cerr << "Generating plugin from: \"" << request.description << "\"\n"
              << "Searching the knowledge base for relevant context...\n"
              << std::flush;
    const std::string docs = format_kb_context(search_knowledge_base(config.db_path(), request.description));
    std::string engine;
    if (auto context = gather_context()) engine = format_engine_context(*context);

    std::string system = codegen_system_prompt();
    // Each part is added only when it has text, so the prompt has no heading with nothing under
    // it.
    if (!docs.empty()) system += "\n\n## Relevant Documentation\n\n" + docs;
    if (!engine.empty()) system += "\n\n" + engine;

    std::cerr << "Asking the LLM to generate code...\n" << std::flush;
    LlmProvider provider(config.provider);
    auto answer = provider.chat(
        {ChatMessage::system(std::move(system)), ChatMessage::user("Generate a Zandrel plugin: " + request.description)},
        config.api_key());
    if (!answer) return std::move(answer).error().context("Failed to generate plugin code");

    const GenerateResult result = assemble_plugin(request, *answer);
    // The notice goes to standard error and the files to standard output, so the listing can be
    // redirected by itself. Emoji stripping touches only this listing; files on disk get the
    // content as assembled.
    if (request.dry_run) {
        std::cerr << "\n--- Dry run (no files written) ---\n\n" << std::flush;
        std::string out;
        for (const auto& f : result.files)
            out += "=== " + support::display_path(f.path) + " ===\n" + output.strip_emoji(f.content) + "\n\n";
        std::cout << out << std::flush;
        return {};
    }
    // Files are written one after another, and an error returns at once. If Cargo.toml fails,
    // src/lib.rs and plugin.toml are already in place.
    for (const auto& f : result.files) {
        const fs::path parent = f.path.parent_path();
        if (!parent.empty()) {
            // With an error code passed in, create_directories reports failure through it instead
            // of throwing, and a directory that already exists is not an error.
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec)
                return Error(support::os_error_text(ec.value()))
                    .context("Failed to create directory: " + support::display_path(parent));
        }
        // Replaced whole or not at all: an existing file is never left half-written.
        auto written = support::write_file_atomic(f.path, support::tmp_sibling(f.path), f.content);
        if (!written) return std::move(written).error().context("Failed to write file: " + support::display_path(f.path));
    }
    std::string report = "\nPlugin '" + result.name + "' generated successfully!\n\n";
    for (const auto& f : result.files) report += "  " + support::display_path(f.path) + "\n";
    // The -p value works because the Cargo manifest uses the same result.name as its package name.
    report += "\nBuild with: cargo build --release --target wasm32-unknown-unknown -p " + result.name + "\n";
    std::cerr << report << std::flush;
    return {};
}

}  // namespace kq::assist
