// Fuzz target for the quick JSON reader: whenever it gives a value, the
// strict reader, with the same options, reads the same text to the same
// value, kind for kind (so it never takes a text the strict reader refuses).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/json.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool same_value(const support::json::Value& a, const support::json::Value& b) {
    if (a.type() != b.type()) return false;
    if (a.is_number_float()) {
        double x = a.get<double>(), y = b.get<double>();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (a.is_array() || a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (a.is_object() && i.key() != j.key()) return false;
            if (!same_value(*i, *j)) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    support::json::ParseOptions options;
    options.max_depth = size % 3 == 0 ? 128 : 4;
    options.reject_duplicate_keys = size % 2 == 0;
    auto quick = support::json::parse_quick(text, options);
    if (!quick) return 0;
    auto strict = support::json::parse(text, options);
    check(strict.ok());
    check(same_value(*quick, *strict));
    return 0;
}
