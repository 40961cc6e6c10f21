/*
 * Measures how a source tree and its installed tools look to a newcomer, and prints the result as
 * text, as JSON or as a language model's review of the text. One run finds the workspace root from
 * the current directory, gathers a complete DxReport and only then renders it, so both renderers
 * work from finished data and touch no files. Gathering is tolerant: a tool that cannot start or a
 * file that cannot be read leaves a gap or a poor grade, not an error. Only a failed look-up of
 * the current directory or a failed model call is returned as one.
 */
#include "dx_audit.hpp"

#include <algorithm>
#include <iostream>

#include "files.hpp"
#include "personality.hpp"
#include "provider.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"
#include "support/walk.hpp"

namespace kq::assist {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReviewerPrompt =
    "You are a developer experience (DX) expert reviewing a game engine from a new developer's perspective. The "
    "user will provide audit data covering CLI help, plugin manifests, error messages, documentation, and test "
    "coverage. Identify the top 3-5 issues a new developer would hit first, and suggest concrete improvements. Be "
    "concise and actionable.";

// The text report is appended directly to this, so the blank line at its end is what separates the
// request from the data.
constexpr const char* kReviewRequest =
    "Review this developer experience audit and identify the top issues a new developer would encounter:\n\n";

// Searched for as plain, case-sensitive substrings; a document's matches are reported in this
// order.
const std::vector<std::string> kKeyTerms = {"kq-assist", "kq run", "kq build"};

// The most of one stream of a probed tool's help that is kept (4 MiB).
constexpr size_t kHelpOutputCap = size_t{4} << 20;

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// The entries of one directory (not recursive), in byte order of their names;
// nothing when it cannot be listed, and entries that cannot be read are passed over.
std::vector<fs::path> list_dir(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    // The increment that takes an error code ends the listing on a failure part-way instead of
    // throwing, and the entries gathered before it are kept.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    // Directory iteration has no specified order, so without this sort two runs over the same tree
    // could differ.
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return out;
}

// Purely lexical, with no file access: root "/w" and path "/w/plugins/a/plugin.toml" leave
// "plugins/a/plugin.toml" to display.
std::string relative_text(const fs::path& path, const fs::path& root) {
    return support::display_path(path.lexically_relative(root));
}

// Tools run one after another, so the time limits add up: 11 tools that all hang for 30 s take
// five and a half minutes.
std::vector<CliHelpEntry> probe_help(std::chrono::milliseconds timeout) {
    std::vector<CliHelpEntry> out;
    for (const auto& tool : probe_tools()) {
        support::SpawnOptions options;
        options.in = support::Stdio::Pipe;  // an empty standard input
        // Bounded in time and in size: a tool that hangs or prints without end is stopped and
        // graded on what it printed until then.
        auto run = support::run_capture_for({tool, "--help"}, options, timeout, {}, kHelpOutputCap);
        if (!run) continue;  // not found or not startable: no entry
        // Both streams are graded as one text, standard output first, since a tool may print its
        // help on either. The exit status plays no part in the grade.
        out.push_back(grade_help(tool, support::utf8_lossy(run->out) + support::utf8_lossy(run->err)));
    }
    return out;
}

std::vector<ManifestEntry> audit_manifests(const fs::path& root) {
    std::vector<ManifestEntry> out;
    for (const char* dir : {"plugins", "games"}) {
        for (const auto& entry : list_dir(root / dir)) {
            const fs::path manifest = entry / "plugin.toml";
            if (!support::path_exists(manifest)) continue;
            // An unreadable manifest becomes empty text, so it is listed with everything missing
            // rather than dropped from the report.
            const std::string text = read_text_file(manifest).value_or("");
            ManifestEntry m;
            m.path = relative_text(manifest, root);
            // These are substring tests over the whole text, not TOML parsing.
            if (contains(text, "[plugin]")) {
                m.has_plugin_section = true;
                m.has_description = contains(text, "description");
                m.has_version = contains(text, "version");
                if (!m.has_description) m.missing_fields.push_back("description");
                if (!m.has_version) m.missing_fields.push_back("version");
            } else {
                // Without the section nothing else is searched and all three flags stay false, so
                // a file holding only a version line is still listed as lacking its version.
                m.missing_fields = {"[plugin] section", "description", "version"};
            }
            out.push_back(std::move(m));
        }
    }
    // The plugins directory is scanned first, but ordering by path puts the "games/" entries ahead
    // of it.
    std::stable_sort(out.begin(), out.end(),
                     [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
    return out;
}

std::vector<DocFreshnessEntry> audit_docs(const fs::path& root) {
    std::vector<DocFreshnessEntry> out;
    for (const char* file : {"GETTING-STARTED.md", "docs/ROADMAP.md"}) {
        DocFreshnessEntry e;
        e.file = file;
        e.exists = support::path_exists(root / file);
        if (e.exists) {
            const std::string text = read_text_file(root / file).value_or("");
            for (const auto& term : kKeyTerms)
                if (contains(text, term)) e.mentions_key_terms.push_back(term);
        }
        // Added for an absent file too, so that the report can show it as MISSING.
        out.push_back(std::move(e));
    }
    size_t count = 0;
    for (const auto& entry : list_dir(root / "docs")) {
        auto ext = file_extension(entry);
        // Files in subdirectories are not counted because list_dir does not descend;
        // docs/ROADMAP.md counts here as well as having its own row.
        if (ext && *ext == "md") ++count;
    }
    out.push_back({"docs/*.md", count > 0, {std::to_string(count) + " files"}});
    return out;
}

std::vector<TestCoverageEntry> audit_tests(const fs::path& root) {
    std::vector<TestCoverageEntry> out;
    for (const auto& entry : list_dir(root / "tools")) {
        const fs::path src = entry / "src";
        // An entry without a src directory gets no row, so a stray file under tools is not
        // reported as an untested tool.
        if (!is_directory_path(src)) continue;
        TestCoverageEntry t;
        t.tool = support::utf8_lossy(entry.filename().string());
        t.test_count = count_tests_in_dir(src);
        // 0 tests is "zero", 1 to 4 is "low", 5 or more is "good". format_report compares these
        // exact words to choose its marker, so change both together.
        t.verdict = t.test_count == 0 ? "zero" : t.test_count < 5 ? "low" : "good";
        out.push_back(std::move(t));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const TestCoverageEntry& a, const TestCoverageEntry& b) { return a.tool < b.tool; });
    return out;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<std::string>& probe_tools() {
    static const std::vector<std::string> tools = {"kq",        "kq-assist",  "kq-build", "kq-run",
                                                   "kq-init",   "kq-docs",    "kq-bundler", "kq-convert",
                                                   "kq-qa",     "kq-smoke",   "kq-registry"};
    return tools;
}

std::chrono::milliseconds probe_timeout() { return std::chrono::seconds(30); }

fs::path find_workspace_root(const fs::path& start) {
    for (fs::path dir = start;; dir = dir.parent_path()) {
        // A Cargo.toml that is unreadable or has no such section does not stop the search. From
        // /w/tools/x, with the section only in /w/Cargo.toml, the third pass returns /w.
        auto text = read_text_file(dir / "Cargo.toml");
        if (text && contains(*text, "[workspace]")) return dir;
        // The filesystem root is its own parent, and a relative start shrinks to an empty path;
        // this test ends the loop in both cases. It follows the look-up so that the topmost
        // directory is examined too.
        if (dir == dir.parent_path() || dir.empty()) break;
    }
    return start;
}

CliHelpEntry grade_help(const std::string& binary, const std::string& help_text) {
    CliHelpEntry e;
    e.binary = binary;
    e.total_lines = split_lines(help_text).size();
    // Folding case lets "USAGE:" and "Usage:" match alike. A text that only lists "Commands" also
    // passes as usage. "Usage: kq\nExamples:\n  kq run" grades as three lines with both flags set.
    const std::string lower = support::to_lower(help_text);
    e.has_usage = contains(lower, "usage") || contains(lower, "commands");
    e.has_examples = contains(lower, "example");
    return e;
}

void walk_rs_files(const fs::path& dir, const std::function<void(const fs::path&)>& visit) {
    support::WalkOptions options;
    options.follow_links = true;
    auto walker = support::DirectoryWalker::open(dir, options);
    // A directory that cannot be opened yields no visits and no error, so callers cannot tell it
    // from one without Rust files.
    if (!walker) return;
    while (auto entry = walker->next()) {
        if (entry->type == support::WalkType::Directory) continue;  // entered by the walker (loops passed over)
        auto ext = file_extension(entry->path);
        if (ext && *ext == "rs") visit(entry->path);
    }
}

// A line counts only if it is exactly the attribute once trimmed, so "#[test] fn a() {}" on one
// line or "#[tokio::test]" adds nothing. An unreadable file adds nothing either.
uint64_t count_tests_in_dir(const fs::path& dir) {
    uint64_t count = 0;
    walk_rs_files(dir, [&](const fs::path& file) {
        auto text = read_text_file(file);
        if (!text) return;
        for (auto line : split_lines(*text))
            if (support::trim(line) == "#[test]") ++count;
    });
    return count;
}

// Works line by line and appends to `out`, looking only at lines that begin with the macro once
// trimmed. For `eprintln!("bad {}", x);` the message is `bad {}`, six bytes long, so it is graded
// "terse".
void audit_error_messages(const fs::path& file, const std::string& relative, std::vector<ErrorMessageEntry>& out) {
    auto text = read_text_file(file);
    if (!text) return;
    uint64_t number = 0;
    for (auto line : split_lines(*text)) {
        // Incremented before any line is skipped, so the numbers are 1-based positions in the
        // file.
        ++number;
        std::string_view trimmed = support::trim(line);
        constexpr std::string_view kMacro = "eprintln!";
        if (trimmed.substr(0, kMacro.size()) != kMacro) continue;
        std::string_view rest = trimmed.substr(kMacro.size());
        size_t open = rest.find('"');
        if (open == std::string_view::npos) continue;
        std::string_view after = rest.substr(open + 1);
        // Searching from the end keeps escaped quotes inside the message from cutting it short.
        size_t close = after.rfind('"');
        // A message that does not close on its own line leaves no second quote here and gets no
        // entry.
        if (close == std::string_view::npos) continue;
        std::string_view message = after.substr(0, close);

        ErrorMessageEntry e;
        e.file = relative;
        e.line = number;
        // Length is in bytes and is tested first: a short message containing "unwrap()" is
        // "terse", and "unclear" needs at least 20 bytes.
        e.verdict = message.size() < 20 ? "terse" : contains(message, "unwrap()") ? "unclear" : "ok";
        if (message.size() <= 80) {
            e.snippet = std::string(message);
        } else {
            // Backing off to a character boundary keeps the snippet valid UTF-8; with the dots it
            // is at most 83 bytes long.
            e.snippet = std::string(message.substr(0, utf8_cut(message, 80))) + "...";
        }
        out.push_back(std::move(e));
    }
}

DxReport collect_report(const fs::path& root, std::chrono::milliseconds timeout) {
    DxReport report;
    report.cli_help = probe_help(timeout);
    report.manifests = audit_manifests(root);
    // All files append to the same list, so the messages keep the order of the walk.
    walk_rs_files(root / "tools", [&](const fs::path& file) {
        audit_error_messages(file, relative_text(file, root), report.error_messages);
    });
    report.doc_freshness = audit_docs(root);
    report.test_coverage = audit_tests(root);
    return report;
}

std::string format_report(const DxReport& report) {
    std::string out = "=== Developer Experience Audit ===\n\n";

    out += "## CLI Help Coverage\n\n";
    if (report.cli_help.empty()) out += "  (no binaries found in PATH)\n";
    for (const auto& e : report.cli_help) {
        // Missing usage takes precedence, so a tool that lacks both shows only the FAIL.
        const char* status = !e.has_usage ? "FAIL: no usage info" : !e.has_examples ? "WARN: no examples" : "OK";
        out += "  " + e.binary + " — " + status + " (" + std::to_string(e.total_lines) + " lines)\n";
    }
    out += "\n";

    out += "## Plugin Manifest Completeness\n\n";
    bool any_missing = false;
    for (const auto& m : report.manifests) {
        // Complete manifests are not listed but still count in the total below.
        if (m.missing_fields.empty()) continue;
        any_missing = true;
        std::string fields;
        for (size_t i = 0; i < m.missing_fields.size(); ++i) fields += (i ? ", " : "") + m.missing_fields[i];
        out += "  " + m.path + " — missing: " + fields + "\n";
    }
    if (!any_missing) out += "  All manifests complete.\n";
    out += "  Total: " + std::to_string(report.manifests.size()) + " manifests checked\n\n";

    out += "## Error Message Quality\n\n";
    size_t issues = 0;
    for (const auto& e : report.error_messages) {
        // Messages graded "ok" are left out of the list and the issue count, but are part of the
        // scanned total.
        if (e.verdict == "ok") continue;
        ++issues;
        out += "  [" + e.verdict + "] " + e.file + ":" + std::to_string(e.line) + " — \"" + e.snippet + "\"\n";
    }
    if (issues == 0) out += "  All error messages look reasonable.\n";
    out += "  Total: " + std::to_string(report.error_messages.size()) + " messages scanned, " +
           std::to_string(issues) + " issues\n\n";

    out += "## Documentation Freshness\n\n";
    for (const auto& d : report.doc_freshness) {
        out += "  " + d.file + " — " + (d.exists ? "exists" : "MISSING");
        if (!d.mentions_key_terms.empty()) {
            out += " (mentions: ";
            for (size_t i = 0; i < d.mentions_key_terms.size(); ++i) out += (i ? ", " : "") + d.mentions_key_terms[i];
            out += ")";
        }
        out += "\n";
    }
    out += "\n";

    out += "## Test Coverage Signal\n\n";
    for (size_t i = 0; i < report.test_coverage.size(); ++i) {
        const auto& t = report.test_coverage[i];
        const char* marker = t.verdict == "low" ? " [~]" : t.verdict == "zero" ? " [!]" : "";
        out += "  " + t.tool + " — " + std::to_string(t.test_count) + " tests" + marker;
        // The last row gets no newline because run_dx_audit adds one when printing.
        if (i + 1 < report.test_coverage.size()) out += "\n";
    }
    return out;
}

// Unlike format_report, this leaves no entry out: complete manifests and messages graded "ok" are
// written as well. The order of the assignments sets the member order, so moving one changes the
// output.
std::string report_json(const DxReport& report) {
    using J = support::json::OrderedValue;
    auto strings = [](const std::vector<std::string>& list) {
        J a = J::array();
        for (const auto& s : list) a.push_back(s);
        return a;
    };
    J root = J::object();
    J cli = J::array();
    for (const auto& e : report.cli_help) {
        J o = J::object();
        o["binary"] = e.binary;
        o["has_usage"] = e.has_usage;
        o["has_examples"] = e.has_examples;
        o["total_lines"] = e.total_lines;
        cli.push_back(std::move(o));
    }
    root["cli_help"] = std::move(cli);
    J manifests = J::array();
    for (const auto& m : report.manifests) {
        J o = J::object();
        o["path"] = m.path;
        o["has_plugin_section"] = m.has_plugin_section;
        o["has_description"] = m.has_description;
        o["has_version"] = m.has_version;
        o["missing_fields"] = strings(m.missing_fields);
        manifests.push_back(std::move(o));
    }
    root["manifests"] = std::move(manifests);
    J errors = J::array();
    for (const auto& e : report.error_messages) {
        J o = J::object();
        o["file"] = e.file;
        o["line"] = e.line;
        o["snippet"] = e.snippet;
        o["verdict"] = e.verdict;
        errors.push_back(std::move(o));
    }
    root["error_messages"] = std::move(errors);
    J docs = J::array();
    for (const auto& d : report.doc_freshness) {
        J o = J::object();
        o["file"] = d.file;
        o["exists"] = d.exists;
        o["mentions_key_terms"] = strings(d.mentions_key_terms);
        docs.push_back(std::move(o));
    }
    root["doc_freshness"] = std::move(docs);
    J tests = J::array();
    for (const auto& t : report.test_coverage) {
        J o = J::object();
        o["tool"] = t.tool;
        o["test_count"] = t.test_count;
        o["verdict"] = t.verdict;
        tests.push_back(std::move(o));
    }
    root["test_coverage"] = std::move(tests);
    return support::json::dump(root, support::json::Style::Pretty);
}

support::Status run_dx_audit(const OrlixConfig& config, const DxAuditRequest& request) {
    std::error_code ec;
    // The error-code form turns a current directory that cannot be determined into a returned
    // error instead of an exception.
    fs::path cwd = fs::current_path(ec);
    if (ec) return support::Error(support::os_error_text(ec.value()));
    const fs::path root = find_workspace_root(cwd);
    const DxReport report = collect_report(root, probe_timeout());

    // JSON is checked first, so with both flags set the model is not called.
    if (request.json) {
        std::cout << report_json(report) << "\n" << std::flush;
        return {};
    }
    const std::string text = format_report(report);
    if (!request.ai) {
        std::cout << text << "\n" << std::flush;
        return {};
    }
    // Only the model's answer is printed in this mode; the report text it was based on is not
    // shown.
    LlmProvider provider(config.provider);
    auto answer = provider.chat({ChatMessage::system(personality_prefixed_prompt(config.personality.name, kReviewerPrompt)),
                                 ChatMessage::user(kReviewRequest + text)},
                                config.api_key());
    if (!answer) return std::move(answer).error();
    std::cout << *answer << "\n" << std::flush;
    return {};
}

}  // namespace kq::assist
