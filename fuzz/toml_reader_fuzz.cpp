// Fuzz target for the guarded TOML reader: any bytes give a table or an
// error, never a crash or a stack overflow, and a table that is read never
// nests deeper than the limit.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/toml.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

size_t depth(const toml::node& node) {
    size_t deepest = 0;
    if (const auto* table = node.as_table())
        for (const auto& [key, child] : *table)
            if (child.is_table() || child.is_array()) deepest = std::max(deepest, 1 + depth(child));
    if (const auto* array = node.as_array())
        for (const auto& child : *array)
            if (child.is_table() || child.is_array()) deepest = std::max(deepest, 1 + depth(child));
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr size_t kLimit = 8;  // small, so that the fuzzer reaches it
    auto doc = support::parse_toml_document(text, kLimit);
    if (doc) {
        check(depth(*doc.table) <= kLimit);
        for (auto&& [key, node] : *doc.table) (void)support::describe_toml_value(node);
    } else {
        check(!doc.failure.description.empty());
    }
    return 0;
}
