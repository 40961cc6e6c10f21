/*
 * Carries out the commands that work from a loaded configuration: answering a question, filling
 * the knowledge base, and printing the status or the configuration. A question is joined with
 * knowledge-base and engine context before it goes to the language model. Results go to standard
 * output and indexing progress to standard error, so results can be piped. Failures that end a
 * command are returned to the caller and not printed here.
 */
#include "ask.hpp"

#include <cstdio>
#include <iostream>

#include "context.hpp"
#include "kb.hpp"
#include "provider.hpp"
#include "support/fs.hpp"

namespace kq::assist {

namespace fs = std::filesystem;

support::Status run_ask(const OrlixConfig& config, const std::string& question, AssistMode mode,
                        const OutputConfig& output) {
    const std::string docs = format_kb_context(search_knowledge_base(config.db_path(), question));
    std::string engine;
    if (auto context = gather_context()) engine = format_engine_context(*context);
    // The blank line is added only when both parts have text. With one part the context is that
    // part alone, and with neither it is empty.
    std::string context = docs;
    if (!docs.empty() && !engine.empty()) context += "\n\n";
    context += engine;

    auto messages = build_messages(config.personality.name, mode.info().system_prompt, context, question);
    LlmProvider provider(config.provider);
    auto answer = provider.chat(std::move(messages), config.api_key());
    if (!answer) return std::move(answer).error();
    std::cout << output.strip_emoji(*answer) << "\n" << std::flush;
    return {};
}

support::Status run_index(const OrlixConfig& config, const std::optional<std::string>& dir) {
    auto kb = KnowledgeBase::open(config.db_path());
    if (!kb) return std::move(kb).error();
    uint64_t total = 0;
    if (dir) {
        const fs::path path(*dir);  // as typed: no tilde expansion
        uint64_t count = 0;
        // A named directory that does not exist is not an error: the count stays 0, "Indexed 0
        // files" is reported and the command succeeds.
        if (support::path_exists(path)) {
            auto walked = kb->walk_and_index(path, count);
            if (!walked) return walked;
        }
        std::cerr << "Indexed " << count << " files from " << *dir << "\n" << std::flush;
        total = count;
    } else {
        for (const auto& path : config.index_dirs()) {
            const std::string shown = support::display_path(path);
            if (!support::path_exists(path)) {
                std::cerr << "Skipping " << shown << " — directory not found (that's OK!)\n" << std::flush;
                continue;
            }
            uint64_t count = 0;
            auto walked = kb->walk_and_index(path, count);
            // A failed walk ends the command at once. Directories finished earlier have already
            // been reported, later ones are not visited, and the closing "ready" line is not
            // printed.
            if (!walked) return walked;
            total += count;
            std::cerr << "Indexed " << count << " files from " << shown << "\n" << std::flush;
        }
    }
    std::cerr << "Indexed " << total << " documents. Knowledge base is ready!\n" << std::flush;
    return {};
}

std::string format_size(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    // Whole division rounds down, so 2047 bytes show as "1 KB" and 1048575 as "1023 KB". From
    // 1048576 on there is one decimal: 1572864 gives "1.5 MB".
    if (bytes < 1048576) return std::to_string(bytes / 1024) + " KB";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

support::Status run_status(const OrlixConfig& config, const OutputConfig& output) {
    const fs::path db = config.db_path();
    const std::string shown = support::display_path(db);
    std::string kb_line;
    auto kb = KnowledgeBase::open(db);
    // A failure to open the knowledge base or to read its numbers only changes this line; the
    // remaining status is still printed and the command succeeds.
    if (!kb) {
        kb_line = shown + " (not yet created)";
    } else {
        auto stats = kb->stats();
        if (!stats)
            kb_line = shown + " (unable to read stats)";
        else
            kb_line = shown + " (" + std::to_string(stats->documents) + " documents, " + format_size(stats->total_size) + ")";
    }
    const bool online = is_engine_available();
    std::string out = output.strip_emoji("Orlix v0.1.0 — Your shipboard computer is online!") + "\n";
    out += "Config: " + support::display_path(config_path()) + "\n";
    out += "Provider: " + config.provider.kind + " (" + config.provider.model + ")\n";
    out += "KB: " + kb_line + "\n";
    out += std::string("Engine API: ") + kEngineBaseUrl + " (" + (online ? "online" : "offline — context injection disabled") + ")\n";
    out += "Personality: " + config.personality.name + "\n";
    std::cout << out << std::flush;
    return {};
}

support::Status run_config(const OrlixConfig& config) {
    std::cout << "# Orlix Configuration\n# File: " << support::display_path(config_path()) << "\n\n"
              << config.shown_form() << "\n"
              << std::flush;
    return {};
}

}  // namespace kq::assist
