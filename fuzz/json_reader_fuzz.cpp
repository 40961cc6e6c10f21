// Fuzz target for the strict JSON reader: any bytes give a value or an error
// that names its line and column, never a crash; a value that is read is
// written back by the system's writer to text that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    support::json::ParseOptions options;
    options.report_position = true;
    options.max_depth = 64;
    options.reject_duplicate_keys = size % 2 == 0;
    auto value = support::json::parse(text, options);
    if (!value.ok()) {
        const std::string& message = value.error().message();
        check(message.find(" at line ") != std::string::npos);
        check(message.rfind("[json.exception", 0) != 0);  // the text may quote the input, never the tag
        check(text.find('\0') == std::string_view::npos || message.find("NUL") != std::string::npos);
        return 0;
    }
    check(text.find('\0') == std::string_view::npos);
    for (auto style : {support::json::Style::Compact, support::json::Style::Pretty}) {
        auto again = support::json::parse(support::json::dump(*value, style), options);
        check(again.ok() && *again == *value);
    }
    auto ordered = support::json::parse_ordered(text, options);
    check(ordered.ok() && support::json::parse(support::json::dump(*ordered), options).ok());
    return 0;
}
