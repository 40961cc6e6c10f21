/*
 * Turns the TOML text of a QA spec into a SpecFile, and separately checks that the result makes
 * sense. Loading reads the file, checks its encoding and parses it; the parser then hands each
 * known top-level key to its own reader. A reader returns an empty Fail on success, and the first
 * failure ends the walk and is turned into a message that shows the source line where possible.
 * Unknown keys are skipped without an error. Loading does not run validate_spec, so a caller that
 * needs a meaningful spec has to call it afterwards.
 */
#include "spec.hpp"

#include "support/toml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace kq::qa {
namespace {

// A reading failure: the message and, where known, the span it concerns.
struct ReadError {
    std::string message;
    std::optional<toml::source_region> where;
    // Dotted path of the value or table concerned, such as `steps[0].input`; it is put into the
    // message only when there is no usable position.
    std::string key_path;
};

// The span is that of the offending value, so the carets in the rendered message point at the
// value and not at its key.
ReadError type_error(const toml::node& node, std::string_view expected, std::string path) {
    return {fmt::format("invalid type: {}, expected {}", support::describe_toml_value(node), expected), node.source(), std::move(path)};
}

using Fail = std::optional<ReadError>;

// Like the two scalar readers after it, this writes `out` only on success, so a default already
// stored there survives a failure.
Fail read_text(const toml::node& node, std::string& out, const std::string& path) {
    auto s = node.as_string();
    if (!s) return type_error(node, "a string", path);
    out = s->get();
    return std::nullopt;
}

Fail read_u32(const toml::node& node, uint32_t& out, const std::string& path) {
    auto i = node.as_integer();
    if (!i) return type_error(node, "u32", path);
    int64_t v = i->get();
    // TOML integers are signed 64-bit, so the range is checked before narrowing: 4294967296 would
    // otherwise become 0 in the cast below.
    if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        return ReadError{fmt::format("invalid value: integer `{}`, expected u32", v), node.source(), path};
    out = static_cast<uint32_t>(v);
    return std::nullopt;
}

Fail read_bool(const toml::node& node, bool& out, const std::string& path) {
    auto b = node.as_boolean();
    if (!b) return type_error(node, "a boolean", path);
    out = b->get();
    return std::nullopt;
}

// An absent key has no position of its own, so the error points at the table that lacks it.
ReadError missing(const toml::node& table, std::string_view key, const std::string& path) {
    return {fmt::format("missing field `{}`", key), table.source(), path};
}

// "spec" and "name" give "spec.name"; with an empty base the key stands alone, without a leading
// dot.
std::string join_path(const std::string& base, std::string_view key) {
    return base.empty() ? std::string(key) : base + "." + std::string(key);
}

// Tables are walked in the order the file gives their keys, so the first
// problem in the file is the one reported.
std::vector<std::pair<std::string, const toml::node*>> ordered(const toml::table& t) {
    // The table iterates by key, not by place in the file, hence the sort by the position of the
    // values. The pointers refer into `t`, so the list must not outlive it.
    std::vector<std::pair<std::string, const toml::node*>> items;
    for (const auto& [k, v] : t) items.emplace_back(std::string(k.str()), &v);
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        const auto& sa = a.second->source().begin;
        const auto& sb = b.second->source().begin;
        if (sa.line != sb.line) return sa.line < sb.line;
        return sa.column < sb.column;
    });
    return items;
}

// Required keys are checked after the loop, so a bad value that is present is reported before a
// missing key; with both keys missing, `name` is the one named. Without max_ticks the default of
// 100 stays.
Fail read_meta(const toml::node& node, SpecMeta& meta, const std::string& path) {
    auto t = node.as_table();
    if (!t) return type_error(node, "struct SpecMeta", path);
    bool has_name = false, has_game = false;
    for (const auto& [key, value] : ordered(*t)) {
        if (key == "name") {
            if (auto e = read_text(*value, meta.name, join_path(path, key))) return e;
            has_name = true;
        } else if (key == "game") {
            if (auto e = read_text(*value, meta.game, join_path(path, key))) return e;
            has_game = true;
        } else if (key == "max_ticks") {
            if (auto e = read_u32(*value, meta.max_ticks, join_path(path, key))) return e;
        }
    }
    if (!has_name) return missing(node, "name", path);
    if (!has_game) return missing(node, "game", path);
    return std::nullopt;
}

// No key is required, so an empty table is a valid step. The optionals are set only for keys that
// are present, which keeps an input of "" (an empty line is sent) apart from no input at all
// (nothing is sent).
Fail read_step(const toml::node& node, Step& step, const std::string& path) {
    auto t = node.as_table();
    if (!t) return type_error(node, "struct Step", path);
    for (const auto& [key, value] : ordered(*t)) {
        if (key == "input") {
            std::string s;
            if (auto e = read_text(*value, s, join_path(path, key))) return e;
            step.input = std::move(s);
        } else if (key == "expect_output_contains") {
            std::string s;
            if (auto e = read_text(*value, s, join_path(path, key))) return e;
            step.expect_output_contains = std::move(s);
        } else if (key == "expect_game_over") {
            bool b = false;
            if (auto e = read_bool(*value, b, join_path(path, key))) return e;
            step.expect_game_over = b;
        }
    }
    return std::nullopt;
}

Fail read_steps(const toml::node& node, std::vector<Step>& steps, const std::string& path) {
    auto a = node.as_array();
    if (!a) return type_error(node, "a sequence", path);
    for (size_t i = 0; i < a->size(); ++i) {
        Step step;
        // The index becomes part of the path, so a problem in the second step is placed under
        // `steps[1]`.
        if (auto e = read_step(*a->get(i), step, path + "[" + std::to_string(i) + "]")) return e;
        steps.push_back(std::move(step));
    }
    return std::nullopt;
}

// Only the presence and type of `condition` are checked here; whether its text is a known
// condition, and whether that condition has the text it needs, is left to validate_spec.
Fail read_win(const toml::node& node, WinCondition& win, const std::string& path) {
    auto t = node.as_table();
    if (!t) return type_error(node, "struct WinCondition", path);
    bool has_condition = false;
    for (const auto& [key, value] : ordered(*t)) {
        if (key == "condition") {
            if (auto e = read_text(*value, win.condition, join_path(path, key))) return e;
            has_condition = true;
        } else if (key == "output_contains") {
            std::string s;
            if (auto e = read_text(*value, s, join_path(path, key))) return e;
            win.output_contains = std::move(s);
        }
    }
    if (!has_condition) return missing(node, "condition", path);
    return std::nullopt;
}

// Both keys may be absent: the prompt then stays unset and max_rounds keeps its default of 20.
Fail read_ai(const toml::node& node, AiConfig& ai, const std::string& path) {
    auto t = node.as_table();
    if (!t) return type_error(node, "struct AiConfig", path);
    for (const auto& [key, value] : ordered(*t)) {
        if (key == "system_prompt") {
            std::string s;
            if (auto e = read_text(*value, s, join_path(path, key))) return e;
            ai.system_prompt = std::move(s);
        } else if (key == "max_rounds") {
            if (auto e = read_u32(*value, ai.max_rounds, join_path(path, key))) return e;
        }
    }
    return std::nullopt;
}

// The lines are views into `text` and live no longer than it does. "a\r\nb\n" gives "a", "b" and
// "".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // `<=` and not `<`, so that text ending in a line feed still yields a last empty line and an
    // error placed there has a line to show. The last line sets start to size + 1, which ends the
    // loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// "TOML parse error at line L, column C", the source line behind a gutter,
// carets under the span, then the message.
std::string render(std::string_view text, const std::string& message, const toml::source_region& where) {
    auto lines = split_lines(text);
    size_t line_no = where.begin.line;
    size_t column = where.begin.column;
    if (line_no == 0 || line_no > lines.size()) return message;
    std::string_view line = lines[line_no - 1];
    std::string number = std::to_string(line_no);
    std::string gutter(number.size(), ' ');
    // A span that is empty or runs over several lines gets a single caret at its start.
    size_t width = 1;
    if (where.end.line == where.begin.line && where.end.column > where.begin.column)
        width = where.end.column - where.begin.column;
    std::string out = fmt::format("TOML parse error at line {}, column {}\n", line_no, column);
    out += gutter + " |\n";
    out += number + " | " + std::string(line) + "\n";
    // Columns count from 1. A span from column 8 to column 11 gives seven spaces and three carets;
    // column 0 is caught so that the subtraction cannot wrap around.
    out += gutter + " | " + std::string(column > 0 ? column - 1 : 0, ' ') + std::string(width, '^') + "\n";
    out += message + "\n";
    return out;
}

}  // namespace

// Syntax errors and errors in the spec's structure both end up in render when they have a
// position, so the two look alike to the user.
support::Result<SpecFile> parse_spec(std::string_view text) {
    auto doc = support::parse_toml_document(text);
    if (!doc) {
        const auto& f = doc.failure;
        toml::source_region where;
        where.begin = {f.line, f.column};
        where.end = {f.end_line, f.end_column};
        return support::Error(render(text, f.description, where));
    }
    const toml::table& root = *doc.table;
    SpecFile spec;
    bool has_spec = false, has_win = false;
    Fail failure;
    for (const auto& [key, value] : ordered(root)) {
        if (key == "spec") {
            failure = read_meta(*value, spec.spec, key);
            has_spec = true;
        } else if (key == "steps") {
            failure = read_steps(*value, spec.steps, key);
        } else if (key == "win") {
            failure = read_win(*value, spec.win, key);
            has_win = true;
        } else if (key == "ai") {
            AiConfig ai;
            failure = read_ai(*value, ai, key);
            // Storing the value even for an empty `[ai]` table matters: its presence alone lets
            // validate_spec accept a spec without steps.
            spec.ai = ai;
        }
        // Stops at the first problem in file order. The flags set above do not hide it, because
        // the checks for missing tables run only without a failure.
        if (failure) break;
    }
    if (!failure && !has_spec) failure = ReadError{"missing field `spec`", std::nullopt, ""};
    if (!failure && !has_win) failure = ReadError{"missing field `win`", std::nullopt, ""};
    if (failure) {
        // From most to least precise: the source excerpt, then the message with its key path, as
        // in "missing field `name` in `spec`", then the message alone, as for a missing top-level
        // table.
        if (failure->where && failure->where->begin.line > 0)
            return support::Error(render(text, failure->message, *failure->where));
        if (!failure->key_path.empty())
            return support::Error(failure->message + " in `" + failure->key_path + "`");
        return support::Error(failure->message);
    }
    return spec;
}

// Collects problems instead of stopping at the first, so one run can show several.
std::vector<std::string> validate_spec(const SpecFile& spec) {
    std::vector<std::string> problems;
    if (spec.spec.name.empty()) problems.push_back("spec.name is empty");
    if (spec.spec.game.empty()) problems.push_back("spec.game is empty");
    if (spec.spec.max_ticks == 0) problems.push_back("spec.max_ticks must be > 0");
    if (spec.steps.empty() && !spec.ai) problems.push_back("no steps defined (add steps or [ai] section)");
    // This condition needs no further settings; the empty branch keeps it from being reported as
    // unknown.
    if (spec.win.condition == "game_over") {
    } else if (spec.win.condition == "output_contains") {
        // An empty text is refused along with an absent one, because the runner's matcher counts
        // an empty expectation as found before any output is read.
        if (!spec.win.output_contains || spec.win.output_contains->empty())
            problems.push_back("win.output_contains is empty for output_contains condition");
    } else {
        problems.push_back("unknown win condition: '" + spec.win.condition + "'");
    }
    return problems;
}

support::Result<std::string> read_spec_text(const std::string& path) {
    auto text = support::read_file(path);
    if (!text) return std::move(text).error().context("failed to read spec file: " + path);
    // Checked before any parsing, and reported under the same context as a failed read, so both
    // name the path.
    if (!support::is_valid_utf8(*text))
        return support::Error("stream did not contain valid UTF-8").context("failed to read spec file: " + path);
    return text;
}

support::Result<SpecFile> load_spec(const std::string& path) {
    auto text = read_spec_text(path);
    // Passed on without more context, since read_spec_text has already added the path; only parse
    // errors get theirs here.
    if (!text) return std::move(text).error();
    auto spec = parse_spec(*text);
    if (!spec) return std::move(spec).error().context("failed to parse spec: " + path);
    return spec;
}

}  // namespace kq::qa
