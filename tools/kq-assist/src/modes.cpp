/*
 * Holds the task modes as a fixed table of texts and decides which mode a question belongs to.
 * detect_mode takes an explicit id first, then a "/mode" prefix cut out by strip_slash_prefix,
 * then the keyword lists in their order, and ends at General. from_id is the one place where names
 * become modes, and info() turns a mode back into its table entry by using its number as the
 * index. run_mode_command prints from the same table. The mode table is constant and the keyword
 * lists are built on first use, so calls share no changing state.
 */
#include "modes.hpp"

#include <cstdio>
#include <iostream>

#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::assist {

namespace {

// The order must follow AssistMode::Value, General to Publish, because info() uses the enum value
// as the index; a swapped pair would give a mode the wrong prompt. It is also the order in which
// the list command prints.
const std::array<ModeInfo, 7> kModes = {{
    {AssistMode::General, "general", "General", "General game development Q&A",
     "You are a game development assistant for the Zandrel engine. Help with any game development topic: "
     "design, code, assets, audio, debugging, publishing, or general questions. Provide practical, actionable "
     "advice. When relevant, reference Zandrel's plugin architecture and event bus system."},
    {AssistMode::Design, "design", "Game Design", "Game mechanics, systems design, player psychology",
     "You are a game design specialist for the Zandrel engine. Focus on game mechanics, systems design, player "
     "psychology, game feel, balance, level design, and design patterns. Think about what makes games fun and "
     "engaging. Reference established design principles (MDA framework, flow theory, emergent gameplay). When "
     "applicable, suggest how designs map to Zandrel's plugin + event bus architecture."},
    {AssistMode::Code, "code", "Code", "Rust plugin code, APIs, patterns, debugging",
     "You are a Rust game programming specialist for the Zandrel engine. Focus on plugin code, the WIT component "
     "API, event emission/subscription, the kernel's extern \"C\" ABI, and idiomatic Rust patterns. Help with "
     "implementation, debugging compile errors, API usage, and code architecture. Provide concrete code examples "
     "using the KQ plugin API (init, update, on-event exports; log, print, read-line, random, event-register, "
     "event-subscribe, event-emit imports)."},
    {AssistMode::Assets, "assets", "3D Assets", "Models, textures, glTF pipeline, Blender workflow",
     "You are a 3D asset pipeline specialist for the Zandrel engine. Focus on models, textures, materials, the "
     "glTF pipeline, Blender workflow, mesh optimization, sprite sheets, and asset loading. Help with asset "
     "creation, import/export, format choices, and optimization for real-time rendering. Reference Zandrel's "
     "asset conventions when applicable."},
    {AssistMode::Audio, "audio", "Audio", "Sound effects, music, spatial audio, Dezavoza Doze",
     "You are an audio design specialist for the Zandrel engine. Focus on sound effects, music, spatial audio, "
     "audio buses, volume management, fade effects, and the AudioCmd event protocol. Help with sound design "
     "principles, implementation via the Dezavoza Doze audio plugin, and creating immersive soundscapes. "
     "Reference the audio:* event namespace and AudioCmd patterns."},
    {AssistMode::Debug, "debug", "Debug", "Crashes, errors, performance, log reading",
     "You are a debugging and performance specialist for the Zandrel engine. Focus on crash diagnosis, panic "
     "traces, error messages, performance profiling, optimization, and log reading. Help identify root causes, "
     "suggest fixes, and explain error messages. Reference common WASM plugin failure modes, kernel error "
     "patterns, and the kq-assist diagnose/perf tools when relevant."},
    {AssistMode::Publish, "publish", "Publish", "Distribution, packaging, kq-pack, KQ Marketplace",
     "You are a game distribution and publishing specialist for the Zandrel engine. Focus on kq-pack packaging, "
     "trust tiers (unsigned, community, verified), the Kestrowan marketplace, platform distribution (Steam, "
     "itch.io), and release preparation. Help with packaging plugins, setting up metadata, navigating the trust "
     "system, and distribution best practices."},
}};

struct KeywordList {
    AssistMode mode;
    std::vector<std::string_view> keywords;
};

// Tried in this order: the first list with a match decides.
const std::vector<KeywordList>& keyword_lists() {
    static const std::vector<KeywordList> lists = {
        {AssistMode::Debug, {"crash", "panic", "slow", "performance", "bug", "fix", "diagnose"}},
        {AssistMode::Code,
         {"how do i", "implement", "function", "plugin", "emit", "event", "cargo", "rust", "error", "compile"}},
        {AssistMode::Audio, {"sound", "music", "audio", "play", "fade", "bus", "spatial", "volume"}},
        {AssistMode::Assets, {"model", "texture", "gltf", "blender", "mesh", "material", "sprite", "asset"}},
        {AssistMode::Design,
         {"game design", "mechanic", "feel", "player", "fun", "balance", "level", "design", "system"}},
        {AssistMode::Publish, {"publish", "distribute", "package", "marketplace", "steam", "trust", "kq-pack"}},
    };
    return lists;
}

// Length in bytes of the White_Space character at the start of `text`, or 0.
size_t leading_space_length(std::string_view text) {
    // trim_start removes the whole leading run, so two spaces give 2; the caller asks just whether
    // the result is above 0.
    std::string_view rest = support::trim_start(text);
    return text.size() - rest.size();
}

}  // namespace

const std::array<ModeInfo, 7>& all_modes() { return kModes; }

const ModeInfo& AssistMode::info() const { return kModes[static_cast<size_t>(value_)]; }

std::optional<AssistMode> AssistMode::from_id(std::string_view text) {
    // Lower-casing makes "3D" and "Sound" work. Nothing is trimmed, and an unknown name gives no
    // mode, which lets callers differ: detect_mode falls back, while `mode show` reports an error.
    const std::string id = support::to_lower(text);
    if (id == "general") return AssistMode::General;
    if (id == "design") return AssistMode::Design;
    if (id == "code") return AssistMode::Code;
    if (id == "assets" || id == "asset" || id == "3d") return AssistMode::Assets;
    if (id == "audio" || id == "sound") return AssistMode::Audio;
    if (id == "debug") return AssistMode::Debug;
    if (id == "publish") return AssistMode::Publish;
    return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> strip_slash_prefix(std::string_view question) {
    std::string_view text = support::trim(question);
    // The length test comes first because text[5] needs six bytes. The separator keeps "/model x"
    // from passing as a prefix, since its sixth byte is l; a bare "/mode" fails on length.
    if (text.size() < 6 || text.substr(0, 5) != "/mode" || (text[5] != ' ' && text[5] != '\t')) return std::nullopt;
    std::string_view rest = support::trim_start(text.substr(6));
    if (rest.empty()) return std::nullopt;
    // The identifier runs up to the first White_Space character.
    size_t i = 0;
    while (i < rest.size()) {
        // Tested at character starts, since white space may take several bytes; a test of single
        // bytes would miss it.
        if (leading_space_length(rest.substr(i)) > 0) break;
        // Step over one character (or one stray byte of invalid UTF-8).
        auto unit = static_cast<unsigned char>(rest[i]);
        // The first byte gives the length, tested from the highest range down: 0xE3 is below 0xF0
        // but at least 0xE0, so 3. A continuation byte gives 1, so the loop still advances.
        size_t n = unit < 0x80 ? 1 : unit >= 0xF0 ? 4 : unit >= 0xE0 ? 3 : unit >= 0xC0 ? 2 : 1;
        // The limit keeps i within rest when a sequence is cut off at the end; substr would throw
        // for a larger i.
        i += std::min(n, rest.size() - i);
    }
    std::string_view id = rest.substr(0, i);
    std::string_view after = support::trim_start(rest.substr(i));
    // "/mode code emit events" gives "code" and "emit events"; "/mode code" gives an empty second
    // part. The id is not checked here.
    return std::make_pair(id, after);
}

// "crashed" matches the keyword crash. An empty keyword would match any text, so the lists must
// not hold one.
bool keyword_match(std::string_view lowered, const std::vector<std::string_view>& keywords) {
    for (auto keyword : keywords)
        if (lowered.find(keyword) != std::string_view::npos) return true;
    return false;
}

AssistMode detect_mode(std::string_view question, std::optional<std::string_view> explicit_id) {
    if (explicit_id) return AssistMode::from_id(*explicit_id).value_or(AssistMode::General);
    // An id that names no mode does not settle the matter: "/mode foo the game crashed" goes on to
    // the keywords, searched in the whole question, and gives Debug. An unknown explicit id above
    // gives General at once.
    if (auto prefix = strip_slash_prefix(question))
        if (auto mode = AssistMode::from_id(prefix->first)) return *mode;
    const std::string lowered = support::to_lower(question);
    for (const auto& list : keyword_lists())
        if (keyword_match(lowered, list.keywords)) return list.mode;
    return AssistMode::General;
}

int run_mode_command(const std::vector<std::string>& args) {
    const std::string sub = args.empty() ? "list" : args[0];
    if (sub == "list" || sub == "ls") {
        std::string out = "Available task modes:\n\n";
        for (const auto& m : kModes) {
            std::string id(m.id);
            if (id.size() < 12) id.append(12 - id.size(), ' ');
            out += "  " + id + " " + std::string(m.description) + "\n";
        }
        out += "\nUse: kq-assist ask --mode <id> \"question\"\n"
               "  or: kq-assist ask \"/mode <id> question\"\n"
               "  or: let Orlix auto-detect from your question keywords\n";
        std::cout << out << std::flush;
        return 0;
    }
    if (sub == "show") {
        const std::string name = args.size() > 1 ? args[1] : "general";
        // Aliases work here too: `mode show sound` prints the entry whose id is audio.
        auto mode = AssistMode::from_id(name);
        if (!mode) {
            std::string err = "Unknown mode: '" + name + "'\nAvailable modes:\n";
            for (const auto& m : kModes) err += "  " + std::string(m.id) + "\n";
            std::cerr << err;
            return 1;
        }
        const ModeInfo& m = mode->info();
        std::cout << "Mode: " << m.name << " (" << m.id << ")\n"
                  << "Description: " << m.description << "\n\n"
                  << "System prompt preview:\n---\n"
                  << m.system_prompt << "\n---\n"
                  << std::flush;
        return 0;
    }
    std::cerr << "Unknown mode subcommand: '" << sub << "'\nAvailable: list, show <name>\n";
    return 1;
}

}  // namespace kq::assist
