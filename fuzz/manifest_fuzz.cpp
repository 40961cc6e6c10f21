// Fuzz target: any bytes given to the manifest reader give a manifest or an
// error, never a crash, a hang or unbounded recursion.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernel/manifest/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto result = kq::parse_manifest(text);
    if (result.ok()) {
        // Touch the result so the whole record is built and read.
        volatile size_t n = result->name.size() + result->contexts.size() + result->produces.size() +
                            result->consumes.size() + (result->editor ? result->editor->settings.size() : 0);
        (void)n;
    } else {
        volatile size_t n = result.error().chain().size();
        (void)n;
    }
    return 0;
}
