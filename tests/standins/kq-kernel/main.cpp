// A stand-in for the kernel executable, for tests only. It never lands next
// to the real programs (it is built into testbin/).
//
// Command line: options (arguments starting with "-"), then plugin paths.
// "--help" prints a usage text and exits 0 without reading input. A plugin
// path whose file begins with the line "# kq-kernel script" is read as a game
// script; other plugin paths are only recorded. With no script it plays an
// echo game.
//
// Script directives, one per line ("#" starts a comment line):
//   open <text>              print a line as soon as the game starts
//   stderr <text>            print a line on standard error at start
//   flood <bytes>            print about this many bytes of filler lines at start
//   flood-stderr <bytes>     the same on standard error
//   flood-forever <text>     print <text> again and again without end (until
//                            the reader goes); a text without "\n" makes one
//                            endless line
//   raw <hex>                print raw bytes at start (no line feed added)
//   file <path>              print a file's bytes at start (no line feed added)
// (open, flood, flood-stderr, raw and file print in the order the script gives them)
//   reply <input> => <text>  answer an input line that equals <input>
//   contains <part> => <text> answer an input line containing <part>
//   default <text>           answer any other input ("{input}" is replaced)
//   silent                   answer unmatched input with nothing
//   delay <ms>               wait before each answer
//   hang                     print the opening text, then never answer or end
//   die-after <n> <code>     exit with <code> right after the n-th input
//   final <text>             at end of input, print <text> with no line feed
//   exit <code>              exit code at end of input (default 0)
// In texts, "\n" stands for a line feed and "\t" for a tab.
//
// When KQ_KERNEL_STANDIN_LOG names a file, one JSON line is appended per start:
// {"args":[...],"cwd":"...","stdin_tty":b,"stdout_tty":b,"stderr_tty":b}.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fs.hpp"
#include "support/json.hpp"

namespace {

struct Rule {
    bool exact;
    std::string match;
    std::string text;
};

// What the game prints as it starts, in script order.
struct StartOutput {
    enum Kind { Text, Flood, ErrFlood, File, Forever } kind;
    std::string text;  // the text, or the file's path
    size_t bytes = 0;  // for a flood
};

struct Script {
    std::vector<StartOutput> start;
    std::vector<std::string> err_lines;
    std::vector<Rule> rules;
    std::string default_text = "You said: {input}";
    bool silent = false;
    int delay_ms = 0;
    bool hang = false;
    long die_after = -1;
    int die_code = 0;
    std::string final_text;
    int exit_code = 0;
};

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            if (c == 'n') out += '\n';
            else if (c == 't') out += '\t';
            else if (c == '\\') out += '\\';
            else { out += '\\'; out += c; }
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

bool parse_script(const std::string& text, Script& s) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line.rfind("# kq-kernel script", 0) != 0) return false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto sp = line.find(' ');
        std::string cmd = line.substr(0, sp);
        std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
        auto arrow = arg.find(" => ");
        if (cmd == "open") s.start.push_back({StartOutput::Text, unescape(arg) + "\n"});
        else if (cmd == "stderr") s.err_lines.push_back(unescape(arg));
        else if (cmd == "flood") s.start.push_back({StartOutput::Flood, {}, std::stoul(arg)});
        else if (cmd == "flood-stderr") s.start.push_back({StartOutput::ErrFlood, {}, std::stoul(arg)});
        else if (cmd == "flood-forever") s.start.push_back({StartOutput::Forever, unescape(arg)});
        else if (cmd == "raw") s.start.push_back({StartOutput::Text, from_hex(arg)});
        else if (cmd == "file") s.start.push_back({StartOutput::File, arg});
        else if ((cmd == "reply" || cmd == "contains") && arrow != std::string::npos)
            s.rules.push_back({cmd == "reply", arg.substr(0, arrow), unescape(arg.substr(arrow + 4))});
        else if (cmd == "default") s.default_text = unescape(arg);
        else if (cmd == "silent") s.silent = true;
        else if (cmd == "delay") s.delay_ms = std::stoi(arg);
        else if (cmd == "hang") s.hang = true;
        else if (cmd == "die-after") {
            std::istringstream a(arg);
            a >> s.die_after >> s.die_code;
        } else if (cmd == "final") s.final_text = unescape(arg);
        else if (cmd == "exit") s.exit_code = std::stoi(arg);
    }
    return true;
}

void write_out(const std::string& text, FILE* stream = stdout) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void log_start(int argc, char** argv) {
    const char* log = std::getenv("KQ_KERNEL_STANDIN_LOG");
    if (!log || !*log) return;
    support::json::OrderedValue entry;
    entry["args"] = support::json::OrderedValue::array();
    for (int i = 1; i < argc; ++i) entry["args"].push_back(argv[i]);
    char cwd[4096];
    entry["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    entry["stdin_tty"] = ::isatty(0) == 1;
    entry["stdout_tty"] = ::isatty(1) == 1;
    entry["stderr_tty"] = ::isatty(2) == 1;
    std::ofstream(log, std::ios::app) << support::json::dump(entry) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    log_start(argc, argv);
    Script script;
    bool have_script = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << "kq-kernel (test stand-in)\n\nUsage: kq-kernel [OPTIONS] <PLUGIN.wasm>...\n";
            return 0;
        }
        if (!arg.empty() && arg[0] == '-') continue;
        auto text = support::read_file(arg);
        if (text && !have_script && parse_script(*text, script)) have_script = true;
    }
    if (!have_script) script.start.push_back({StartOutput::Text, "Zandrel stand-in kernel ready.\n"});

    for (const auto& l : script.err_lines) std::fprintf(stderr, "%s\n", l.c_str());
    for (const auto& piece : script.start) {
        if (piece.kind == StartOutput::Text) {
            write_out(piece.text);
        } else if (piece.kind == StartOutput::Flood || piece.kind == StartOutput::ErrFlood) {
            // Lines of 80 bytes, written in blocks of about 64 KiB.
            FILE* stream = piece.kind == StartOutput::Flood ? stdout : stderr;
            std::string line(79, 'x');
            line += '\n';
            std::string block;
            for (size_t done = 0; done < piece.bytes; done += line.size()) {
                block += line;
                if (block.size() >= 65536) write_out(std::exchange(block, {}), stream);
            }
            write_out(block, stream);
        } else if (piece.kind == StartOutput::Forever) {
            if (piece.text.empty()) continue;
            std::string block;
            while (block.size() < 65536) block += piece.text;
            for (;;)
                if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size() || std::fflush(stdout) != 0)
                    return 1;  // the reader has gone
        } else if (auto bytes = support::read_file(piece.text, std::uint64_t{1} << 30)) {
            write_out(*bytes);
        }
    }
    if (script.hang) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }

    std::string input;
    long count = 0;
    while (std::getline(std::cin, input)) {
        ++count;
        if (script.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(script.delay_ms));
        const Rule* hit = nullptr;
        for (const auto& r : script.rules) {
            if (r.exact ? input == r.match : input.find(r.match) != std::string::npos) {
                hit = &r;
                break;
            }
        }
        if (hit) {
            write_out(hit->text + "\n");
        } else if (!script.silent) {
            std::string text = script.default_text;
            auto at = text.find("{input}");
            if (at != std::string::npos) text.replace(at, 7, input);
            write_out(text + "\n");
        }
        if (script.die_after >= 0 && count >= script.die_after) {
            // Let go of the input before the output ends: when a process exits the
            // system may release its descriptors in either order, and callers that
            // see the end of the output must find the input gone too.
            ::close(0);
            return script.die_code;
        }
    }
    if (!script.final_text.empty()) write_out(script.final_text);
    return script.exit_code;
}
