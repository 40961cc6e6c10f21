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

constexpr size_t kReadChunk = size_t{1} << 16;

// Reads a descriptor to its end into `tail`, checking it as UTF-8 on the way.
// The error is the cause: the system's text or the encoding's.
support::Status read_log(int fd, LogTail& tail) {
    support::Utf8StreamCheck utf8;
    std::string buffer(kReadChunk, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(support::os_error_text(errno));
        }
        if (n == 0) break;
        const std::string_view piece(buffer.data(), static_cast<size_t>(n));
        if (!utf8.feed(piece)) break;
        tail.feed(piece);
    }
    if (!utf8.valid_at_end()) return Error("stream did not contain valid UTF-8");
    return {};
}

// A failed read of the log: the message names the cause too, since only the
// outermost message is shown.
Error log_error(const std::string& what, Error cause) {
    const std::string text = cause.message();
    return std::move(cause).context(what + ": " + text);
}

}  // namespace

std::string select_log_lines(std::string_view log, uint64_t max_lines) {
    LogTail tail(max_lines);
    tail.feed(log);
    return std::move(tail).finish();
}

void LogTail::feed(std::string_view piece) {
    if (piece.empty()) return;
    any_ = true;
    if (max_lines_ == 0) return;  // nothing of it is ever sent
    const size_t from = kept_.size();
    kept_.append(piece);
    for (size_t nl = kept_.find('\n', from); nl != std::string::npos; nl = kept_.find('\n', nl + 1)) {
        starts_.push_back(line_start_);
        line_start_ = nl + 1;
        if (starts_.size() > max_lines_) {
            starts_.pop_front();
            dropped_ = true;
        }
    }
    // The kept text may run past the byte bound by half of it before it is cut
    // back, so the front is not moved down for every piece.
    const size_t first = starts_.empty() ? line_start_ : starts_.front();
    if (kept_.size() - first > byte_limit_ + byte_limit_ / 2) keep_last(static_cast<size_t>(byte_limit_));
    forget_front();
}

// Keeps at most the last `bytes` of the text, cut before a whole character: a
// line cut into keeps its end as a line of its own.
void LogTail::keep_last(size_t bytes) {
    const size_t first = starts_.empty() ? line_start_ : starts_.front();
    if (kept_.size() - first <= bytes) return;
    size_t cut = kept_.size() - bytes;
    while (cut < kept_.size() && (static_cast<unsigned char>(kept_[cut]) & 0xC0) == 0x80) ++cut;
    bool line_cut = false;
    while (!starts_.empty() && starts_.front() < cut) {
        starts_.pop_front();
        line_cut = true;
    }
    if (line_start_ < cut)
        line_start_ = cut;  // the line being read is cut into
    else if (line_cut && (starts_.empty() ? line_start_ : starts_.front()) > cut)
        starts_.push_front(cut);
    dropped_ = true;
    kept_.erase(0, cut);
    for (auto& start : starts_) start -= cut;
    line_start_ -= cut;
}

// Drops the bytes before the first kept line once they are most of what is held.
void LogTail::forget_front() {
    const size_t first = starts_.empty() ? line_start_ : starts_.front();
    if (first < (size_t{1} << 16) || first < kept_.size() / 2) return;
    kept_.erase(0, first);
    for (auto& start : starts_) start -= first;
    line_start_ -= first;
}

std::string LogTail::finish() && {
    if (max_lines_ == 0) return any_ ? "... (truncated)\n" : "";
    keep_last(static_cast<size_t>(byte_limit_));
    const bool partial = line_start_ < kept_.size();  // a last line without a line feed
    const uint64_t held = starts_.size() + (partial ? 1 : 0);
    if (!dropped_ && held <= max_lines_) return std::move(kept_);  // every line: the log as read
    const std::string kept = std::move(kept_);  // let go of on return
    // The last max_lines lines, each without its line feed and a carriage return before it.
    std::vector<std::string_view> lines;
    for (size_t i = 0; i < starts_.size(); ++i) {
        const size_t end = (i + 1 < starts_.size() ? starts_[i + 1] : line_start_) - 1;  // at its '\n'
        std::string_view line(kept.data() + starts_[i], end - starts_[i]);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
    }
    if (partial) lines.push_back(std::string_view(kept).substr(line_start_));
    const size_t skip = lines.size() > max_lines_ ? lines.size() - static_cast<size_t>(max_lines_) : 0;
    std::string out = "... (truncated)\n";
    size_t size = out.size();
    for (size_t i = skip; i < lines.size(); ++i) size += lines[i].size() + 1;
    out.reserve(size);
    for (size_t i = skip; i < lines.size(); ++i) {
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
    std::string out = "## Crash Log\n\n```\n";
    out.reserve(out.size() + log_text.size() + 4);
    out += log_text;
    out += "\n```";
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
    // The log is read as a stream, so only the lines that may be sent are held.
    LogTail tail(request.max_lines);
    if (request.log_file) {
        const std::string what = "Failed to read log file: " + *request.log_file;
        auto file = support::open_regular_file(*request.log_file);
        if (!file) return log_error(what, std::move(file).error());
        if (auto read = read_log(file->get(), tail); !read) return log_error(what, std::move(read).error());
    } else {
        if (auto read = read_log(STDIN_FILENO, tail); !read)
            return log_error("Failed to read from stdin", std::move(read).error());
    }
    const auto sources = gather_plugin_sources(request);
    // The messages are moved along rather than copied: the log may be large.
    std::vector<ChatMessage> messages;
    messages.push_back(ChatMessage::system(diagnose_system_message(config.personality.name)));
    messages.push_back(ChatMessage::user(diagnose_user_message(std::move(tail).finish(), sources)));

    LlmProvider provider(config.provider);
    auto answer = provider.chat(std::move(messages), config.api_key());
    if (!answer) return std::move(answer).error();
    std::cout << output.strip_emoji(*answer) << "\n" << std::flush;
    return {};
}

}  // namespace kq::assist
