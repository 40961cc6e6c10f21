// Output files written so that what stood at the target stays whole until
// the new content is complete and on disk: the bytes go to a temporary beside
// the target, which is flushed, renamed over the target, and the directory
// flushed. A run that fails (or a crash) before the rename leaves the old
// file as it was; a temporary this run created is removed on failure.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kq::convert {

class OutputFile {
public:
    // Creates `temporary` anew (never over anything already there, never
    // through a link) for content that will replace `target`. The error names
    // the temporary, so that a stale one can be found and removed.
    static support::Result<OutputFile> create(const std::filesystem::path& target,
                                              const std::filesystem::path& temporary);
    // For `-o`: a temporary of its own beside the target. A target that
    // exists but is not a regular file (a device such as /dev/null, a FIFO)
    // is written directly, as nothing can be renamed over it; a link to a
    // file is followed, so the file it names receives the content.
    static support::Result<OutputFile> replacing(const std::filesystem::path& target);
    // As `replacing`, for content that another program writes by name
    // (`destination`): the temporary is created empty and closed, and its
    // name ends in the target's extension, so that a writer choosing its
    // format by extension chooses the same one. `finish` flushes what stands
    // at that name. A target that is not a regular file is the destination
    // itself, and nothing is opened.
    static support::Result<OutputFile> replacing_by_name(const std::filesystem::path& target);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    ~OutputFile();

    support::Status write(std::string_view bytes);
    // Flushes and closes the temporary; a failure here leaves the target untouched.
    support::Status finish();
    // Renames the finished temporary over the target and flushes the directory.
    support::Status replace();

    const std::filesystem::path& temporary() const { return temporary_; }
    // Where a program writing by name puts the content.
    const std::filesystem::path& destination() const { return direct_ ? target_ : temporary_; }
    // Whether the bytes go straight to the target (a device or FIFO).
    bool writes_directly() const { return direct_; }

private:
    OutputFile() = default;
    int open_temporary(const std::filesystem::path& target, const std::filesystem::path& temporary);
    // A temporary of a drawn name beside `real`, ending in `suffix`.
    static support::Result<OutputFile> drawn_beside(const std::filesystem::path& real, const std::string& suffix);
    std::filesystem::path target_, temporary_;
    int fd_ = -1;
    bool direct_ = false;    // writing the target itself (not a regular file)
    bool owns_temporary_ = false;  // the temporary exists and is ours to remove
    bool by_name_ = false;   // another program writes the content by name
    mode_t mode_ = 0;        // permission bits to give the result, 0: the default
};

}  // namespace kq::convert
