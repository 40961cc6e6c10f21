// The program's side of the image module: `DodedaviraImage::convert` opens
// the module on first use and calls it.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "image.hpp"
#include "image_module.hpp"
#include "support/fs.hpp"

#ifndef KQ_CONVERT_IMAGE_MODULE
#error "KQ_CONVERT_IMAGE_MODULE: the image module's path relative to the executable's directory"
#endif

namespace kq::convert {

namespace {

struct Loaded {
    const ImageModule* table = nullptr;
    support::Error error;  // why there is no table
};

// The text of the last dynamic-loading failure.
std::string last_dl_error() {
    const char* text = dlerror();
    return text ? text : "unknown error";
}

// The module's place: fixed relative to the executable's own file (never
// the working directory or a search path, whatever the environment says).
support::Result<std::filesystem::path> module_path() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n < 0) return support::Error(support::os_error_text(errno)).context("cannot find kq-convert's own executable");
    if (static_cast<size_t>(n) >= sizeof buffer)
        return support::Error("cannot find kq-convert's own executable: its path is too long");
    const std::filesystem::path exe(std::string(buffer, static_cast<size_t>(n)));
    return (exe.parent_path() / KQ_CONVERT_IMAGE_MODULE).lexically_normal();
}

Loaded load() {
    Loaded loaded;
    auto path = module_path();
    if (!path) {
        loaded.error = std::move(path).error().context("Failed to load the image module");
        return loaded;
    }
    const std::string failed = "Failed to load the image module " + support::display_path(*path);
    // Functions bound lazily, as a program's own libraries are: binding all
    // of libvips's libraries at once would cost more than the conversion
    // uses. The module's link checked that every symbol it needs is there.
    void* handle = dlopen(path->c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        loaded.error = support::Error(last_dl_error()).context(failed);
        return loaded;
    }
    dlerror();
    auto entry = reinterpret_cast<ImageModuleEntry>(dlsym(handle, kImageModuleEntry));
    if (!entry) {
        loaded.error = support::Error(last_dl_error()).context(failed);
        dlclose(handle);
        return loaded;
    }
    const ImageModule* table = entry();
    if (!table || table->version != kImageModuleVersion || table->size != sizeof(ImageModule)) {
        loaded.error = support::Error("it was built for another version of kq-convert").context(failed);
        dlclose(handle);
        return loaded;
    }
    // The module stays loaded for the rest of the process.
    loaded.table = table;
    return loaded;
}

const Loaded& image_module() {
    static const Loaded loaded = load();
    return loaded;
}

}  // namespace

support::Status DodedaviraImage::convert(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                                         const std::filesystem::path& input, const std::filesystem::path& output,
                                         const std::filesystem::path* temporary) {
    const Loaded& module = image_module();
    if (!module.table) return module.error;
    return module.table->convert(width, height, input, output, temporary);
}

}  // namespace kq::convert
