#include "diagnose.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <iterator>

#include "files.hpp"
#include "personality.hpp"
#include "provider.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace kq::assist {

namespace fs = std::filesystem;
using support::Error;

namespace {

constexpr const char* kDebugPrompt =
    "You are an expert Rust/WASM game engine debugger. The user has a crash log from the Zandrel game engine. "
    "Identify the root cause and suggest the most likely fix. Be concise and specific.";

const char* const kPluginFiles[] = {"src/lib.rs", "Cargo.toml", "plugin.toml"};

// The three plugin files of a directory that can be read, labelled "<label>/<file>".
std::vector<PluginSource> read_plugin_dir(const fs::path& dir, const std::string& label) {
    std::vector<PluginSource> out;
    for (const char* file : kPluginFiles)
        if (auto text = read_text_file(dir / file)) out.push_back({label + "/" + file, std::move(*text)});
    return out;
}

// Standard input to its end.
support::Result<std::string> read_stdin() {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(support::os_error_text(errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

}  // namespace

std::string select_log_lines(std::string_view log, uint64_t max_lines) {
    const auto lines = split_lines(log);
    if (lines.size() <= max_lines) return std::string(log);
    std::string out = "... (truncated)\n";
    for (size_t i = lines.size() - static_cast<size_t>(max_lines); i < lines.size(); ++i) {
        out += lines[i];
        if (i + 1 < lines.size()) out += '\n';
    }
    return out;
}

std::vector<PluginSource> gather_plugin_sources(const DiagnoseRequest& request) {
    std::vector<PluginSource> sources;
    if (request.plugin) {
        for (const char* base : {"plugins", "games", "tools"}) {
            const fs::path dir = fs::path(base) / *request.plugin;
            if (!is_directory_path(dir)) continue;
            sources = read_plugin_dir(dir, *request.plugin);
            if (!sources.empty()) break;
        }
    }
    if (request.plugin_path) {
        sources.clear();
        const fs::path dir(*request.plugin_path);
        if (is_directory_path(dir)) {
            // The last component of the path as typed ("./x/y" and "./x/y/" give "y").
            fs::path last;
            for (const auto& part : dir)
                if (!part.empty() && part != "." && part != "..") last = part;
            const std::string name = last.filename().string();
            const bool usable = !name.empty() && name != ".." && support::is_valid_utf8(name) &&
                                dir.filename() != "..";
            sources = read_plugin_dir(dir, usable ? name : "plugin");
        }
    }
    return sources;
}

std::string diagnose_user_message(std::string_view log_text, const std::vector<PluginSource>& sources) {
    std::string out = "## Crash Log\n\n```\n" + std::string(log_text) + "\n```";
    if (!sources.empty()) {
        out += "\n\n## Plugin Source";
        for (const auto& s : sources) out += "\n\n### " + s.label + "\n\n```rust\n" + s.content + "\n```";
    }
    return out;
}

std::string diagnose_system_message(const std::string& personality) {
    return personality_prefixed_prompt(personality, kDebugPrompt);
}

support::Status run_diagnose(const OrlixConfig& config, DiagnoseRequest request, const OutputConfig& output) {
    std::string log;
    if (request.log_file) {
        auto text = support::read_file(*request.log_file);
        if (text && !support::is_valid_utf8(*text)) text = Error("stream did not contain valid UTF-8");
        if (!text) return std::move(text).error().context("Failed to read log file: " + *request.log_file);
        log = std::move(*text);
    } else {
        auto text = read_stdin();
        if (text && !support::is_valid_utf8(*text)) text = Error("stream did not contain valid UTF-8");
        if (!text) return std::move(text).error().context("Failed to read from stdin");
        log = std::move(*text);
    }
    const std::string log_text = select_log_lines(log, request.max_lines);
    const auto sources = gather_plugin_sources(request);

    LlmProvider provider(config.provider);
    auto answer = provider.chat({ChatMessage::system(diagnose_system_message(config.personality.name)),
                                 ChatMessage::user(diagnose_user_message(log_text, sources))},
                                config.api_key());
    if (!answer) return std::move(answer).error();
    std::cout << output.strip_emoji(*answer) << "\n" << std::flush;
    return {};
}

}  // namespace kq::assist
