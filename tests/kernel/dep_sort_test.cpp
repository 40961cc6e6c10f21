/*
 * Runs dep_sort over a table of plugin names and dependency lists and compares the whole result.
 * On success the result holds true and the indexes in load order; on a cycle it holds false and
 * the indexes that could not be placed, including those that merely depend on the cycle.
 */
#include <gtest/gtest.h>

#include "kernel/dep_sort/dep_sort.hpp"

using namespace kq;

namespace {

TEST(DepSort, Cases) {
    using Deps = std::vector<std::vector<std::string>>;
    struct Case {
        const char* name;
        std::vector<std::string> names;
        // List i names what plugin i needs. Missing lists count as empty and surplus ones are
        // ignored.
        Deps deps;
        DepSortResult expected;
    };
    const Case cases[] = {
        {"no plugins", {}, {}, {true, {}}},
        {"chain", {"A", "B", "C"}, {{"B"}, {}, {"A"}}, {true, {1, 0, 2}}},
        {"independent keep index order", {"A", "B", "C"}, {}, {true, {0, 1, 2}}},
        {"cycle and its dependents", {"A", "B", "C", "D"}, {{"B"}, {"A"}, {"A"}, {}}, {false, {0, 1, 2}}},
        {"unknown dependency ignored", {"A"}, {{"X"}}, {true, {0}}},
        {"self dependency", {"A", "B"}, {{"A"}, {}}, {false, {0}}},
        {"repeated name refers to the last", {"A", "B", "A"}, {{}, {"A"}, {}}, {true, {0, 2, 1}}},
        {"dependency listed twice is released twice", {"A", "B"}, {{"B", "B"}, {}}, {true, {1, 0}}},
        // Ready-from-start plugins come first; released ones follow in edge order.
        {"release order", {"X", "Y", "P", "Q"}, {{"P"}, {"P"}, {}, {}}, {true, {2, 3, 0, 1}}},
        {"more lists than names", {"A"}, {{}, {"A"}}, {true, {0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dep_sort(c.names, c.deps), c.expected);
    }
}

}  // namespace
