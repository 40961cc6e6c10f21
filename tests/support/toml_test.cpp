#include <gtest/gtest.h>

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
    for (int i = 0; i < 50000; ++i) deep += i ? ".a" : "a";
    deep += "]\n";
    auto refused = parse_toml(deep);
    ASSERT_FALSE(refused.ok());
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
