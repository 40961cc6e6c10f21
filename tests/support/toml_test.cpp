/*
 * Checks the TOML front end: error positions, the wording used for values found, and the limit of
 * 128 nesting levels. The limit is tested against the library itself. Each document shape is first
 * parsed by toml::parse and its real depth measured by built_depth, and only then handed to
 * parse_toml, which must accept 128 levels and refuse 129. Further cases use depths far beyond the
 * limit and text whose dots are not nesting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/toml.hpp"

using namespace support;

TEST(Toml, ParsesAndReportsPositions) {
    auto ok = parse_toml("[a]\nb = 1\n");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ((*ok)["a"]["b"].value<int64_t>(), 1);

    auto bad = parse_toml("[a]\nb = \n");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message().find(" at line 2, column "), std::string::npos) << bad.error().message();

    // Hostile nesting is refused before the library can recurse into it.
    std::string deep = "[";
    // The first part goes in without a dot, giving one header [a.a.a...] with 50000 parts.
    for (int i = 0; i < 50000; ++i) deep += i ? ".a" : "a";
    deep += "]\n";
    auto refused = parse_toml(deep);
    ASSERT_FALSE(refused.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(refused.error().message().rfind("nesting deeper than 128 levels at line 1, column ", 0), 0u);
}

TEST(Toml, DescribesValuesFound) {
    auto doc = *parse_toml("s = \"a\\\"b\"\ni = -3\nf = 1.5\nb = true\nt = {}\na = []\nd = 2024-01-02\n");
    EXPECT_EQ(describe_toml_value(*doc.get("s")), "string \"a\\\"b\"");
    EXPECT_EQ(describe_toml_value(*doc.get("i")), "integer `-3`");
    EXPECT_EQ(describe_toml_value(*doc.get("f")), "floating point `1.5`");
    EXPECT_EQ(describe_toml_value(*doc.get("b")), "boolean `true`");
    EXPECT_EQ(describe_toml_value(*doc.get("t")), "map");
    EXPECT_EQ(describe_toml_value(*doc.get("a")), "sequence");
    EXPECT_EQ(describe_toml_value(*doc.get("d")), "date");
    EXPECT_EQ(toml_position(doc.get("i")->source()), " at line 2, column 5");
}

namespace {

// Tables and arrays below the root, as the library built them.
size_t built_depth(const toml::node& node) {
    // Counts one level for each table or array on the deepest path. The root and plain values add
    // nothing: for "a = [[1]]" the outer array gives 1 + 1 = 2.
    size_t deepest = 0;
    if (const auto* table = node.as_table())
        for (const auto& [key, child] : *table)
            if (child.is_table() || child.is_array()) deepest = std::max(deepest, 1 + built_depth(child));
    if (const auto* array = node.as_array())
        for (const auto& child : *array)
            if (child.is_table() || child.is_array()) deepest = std::max(deepest, 1 + built_depth(child));
    return deepest;
}

// The separator goes between pieces only, so three "a" with "." give "a.a.a", and a count of 0
// gives empty text.
std::string repeat(std::string_view piece, size_t count, std::string_view separator = "") {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += separator;
        out += piece;
    }
    return out;
}

// text(depth) must return a document that nests exactly depth levels by built_depth's count. The
// lambdas capture nothing, so they convert to plain function pointers.
struct Shape {
    const char* name;
    std::string (*text)(size_t depth);
};

}  // namespace

// The guard refuses exactly the documents that nest deeper than 128 levels,
// however they are written, and leaves every other failure to the library.
TEST(Toml, NestingLimitHoldsForEveryShape) {
    // The counts differ by shape because the syntax does. The last part of a dotted key names the
    // value, so depth + 1 parts make depth tables. The last part of a [[...]] header makes an
    // array and a table in it, so depth - 1 parts are enough.
    const Shape shapes[] = {
        {"inline arrays around an integer", [](size_t d) { return "a = " + repeat("[", d) + "1" + repeat("]", d) + "\n"; }},
        {"inline arrays around a float", [](size_t d) { return "a = " + repeat("[", d) + "1.5" + repeat("]", d) + "\n"; }},
        {"inline arrays around a date-time",
         [](size_t d) { return "a = " + repeat("[", d) + "1979-05-27T07:32:00.25Z" + repeat("]", d) + "\n"; }},
        {"multi-line arrays with comments",
         [](size_t d) { return "a = " + repeat("[ # [{.\n", d) + "\"].}\"" + repeat("\n]", d) + "\n"; }},
        {"inline tables", [](size_t d) { return "a = " + repeat("{ b = ", d - 1) + "{}" + repeat(" }", d - 1) + "\n"; }},
        {"inline tables with dotted keys",
         [](size_t d) { return "a = {" + repeat("b", d, ".") + " = 1.25, c = 2}\n"; }},
        {"dotted key", [](size_t d) { return repeat("a", d + 1, ".") + " = 1.5\n"; }},
        {"table header", [](size_t d) { return "[" + repeat("a", d, " . ") + "]\nk = 1.5\n"; }},
        {"quoted header parts", [](size_t d) { return "[" + repeat("\"a.b\"", d, ".") + "]\n'k.k' = 1\n"; }},
        {"array-of-tables header", [](size_t d) { return "[[" + repeat("a", d - 1, ".") + "]]\nk = 1\n"; }},
        {"header, dotted key, arrays and a table",
         [](size_t d) {
             // For 128: 42 header tables, 42 from the dotted key, 128 - 42 - 42 - 1 = 43 arrays
             // and 1 inline table, 128 in all.
             const size_t header = d / 3, key = d / 3;
             return "[" + repeat("h", header, ".") + "]\n" + repeat("k", key + 1, ".") + " = " +
                    repeat("[", d - header - key - 1) + "{x = 1.5}" + repeat("]", d - header - key - 1) + "\n";
         }},
        {"headers reaching into arrays of tables",
         [](size_t d) {
             std::string out;
             // The headers go from short to long so that each part is already an array of tables
             // when the next header passes through it. Each part then adds two levels, and 64
             // parts give 128.
             for (size_t parts = 1; parts <= d / 2; ++parts) out += "[[" + repeat("a", parts, ".") + "]]\n";
             // An odd depth needs one level more than the pairs give: for 129, a plain table b
             // under the 64 parts.
             if (d % 2) out += "[" + repeat("a", d / 2, ".") + ".b]\n";
             return out;
         }},
    };
    for (const auto& shape : shapes) {
        // The last depth allowed and the first one refused.
        for (size_t depth : {size_t{128}, size_t{129}}) {
            const std::string text = shape.text(depth);
            // What the library itself builds from the text, without the guard.
            toml::table built;
            try {
                built = toml::parse(text);
            } catch (const toml::parse_error& err) {
                ADD_FAILURE() << shape.name << " " << depth << ": " << err.description();
                continue;
            }
            // A shape that builds another depth than it claims would prove nothing about the
            // guard, so it is reported as a failure of its own and the guard is not asked.
            if (built_depth(built) != depth) {
                ADD_FAILURE() << shape.name << " " << depth << ": the library built " << built_depth(built) << " levels";
                continue;
            }
            auto guarded = parse_toml(text);
            if (depth == 128) {
                EXPECT_TRUE(guarded.ok()) << shape.name << ": " << guarded.error().message();
            } else {
                ASSERT_FALSE(guarded.ok()) << shape.name;
                EXPECT_EQ(guarded.error().message().rfind("nesting deeper than 128 levels at line ", 0), 0u)
                    << shape.name << ": " << guarded.error().message();
            }
        }
    }
}

TEST(Toml, DotsInValuesAreNoLevels) {
    // Invalid text gets the library's own message, not a nesting one.
    auto dots = parse_toml("a = 1" + repeat(".1", 300) + "\n");
    ASSERT_FALSE(dots.ok());
    EXPECT_EQ(dots.error().message().find("nesting"), std::string::npos) << dots.error().message();
    // Hostile depth through inline values is still refused by the scan.
    auto deep = parse_toml("a = " + repeat("[", 100000) + "\n");
    ASSERT_FALSE(deep.ok());
    // "a = " fills four columns, so the 129th bracket, the first one too many, stands at column 4
    // + 129 = 133.
    EXPECT_EQ(deep.error().message(), "nesting deeper than 128 levels at line 1, column 133");
}
