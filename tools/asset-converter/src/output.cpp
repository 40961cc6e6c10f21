#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <utility>

#include "support/crypto.hpp"
#include "support/fs.hpp"

namespace kq::convert {

namespace fs = std::filesystem;

// Opens `temporary` anew for content that will replace `target` (which keeps
// its permission bits); -1 with errno set when it cannot be created.
int OutputFile::open_temporary(const fs::path& target, const fs::path& temporary) {
    target_ = target;
    temporary_ = temporary;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode_ = st.st_mode & 07777;
    fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return -1;
    owns_temporary_ = true;
    if (mode_ != 0 && ::fchmod(fd_, mode_) != 0) return -1;
    return fd_;
}

support::Result<OutputFile> OutputFile::create(const fs::path& target, const fs::path& temporary) {
    OutputFile out;
    if (out.open_temporary(target, temporary) < 0)
        return support::Error(support::os_error_text(errno))
            .context("cannot create the temporary file " + support::display_path(temporary));
    return out;
}

namespace {

// The file a replacement of `target` takes the place of: the target, or the
// regular file a link leads to. Nothing when the target is there and is not a
// regular file (a device or FIFO, written directly).
std::optional<fs::path> replaced_file(const fs::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return target;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::canonical(target, ec);
        if (!ec) return resolved;
    }
    return target;
}

}  // namespace

support::Result<OutputFile> OutputFile::replacing(const fs::path& target) {
    const auto real = replaced_file(target);
    if (!real) {
        OutputFile out;
        out.target_ = target;
        out.direct_ = true;
        out.fd_ = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (out.fd_ < 0) return support::Error(support::os_error_text(errno));
        return out;
    }
    return drawn_beside(*real, ".tmp");
}

support::Result<OutputFile> OutputFile::drawn_beside(const fs::path& real, const std::string& suffix) {
    // A name of its own beside the target, so that nothing already there is
    // touched; a leftover from a crash only means another name is drawn.
    for (int attempt = 0;; ++attempt) {
        std::array<std::uint8_t, 4> random{};
        if (auto drawn = support::random_bytes(random); !drawn) return std::move(drawn).error();
        fs::path temp = real;
        temp += "." + support::to_hex(random) + suffix;
        OutputFile out;
        if (out.open_temporary(real, temp) >= 0) return out;
        const int err = errno;
        if (err != EEXIST || attempt >= 8)
            return support::Error(support::os_error_text(err))
                .context("cannot create a temporary file beside " + support::display_path(real));
    }
}

support::Result<OutputFile> OutputFile::replacing_by_name(const fs::path& target) {
    const auto real = replaced_file(target);
    if (!real) {
        OutputFile out;
        out.target_ = target;
        out.direct_ = true;
        out.by_name_ = true;
        return out;
    }
    auto out = drawn_beside(*real, ".tmp" + real->extension().string());
    if (!out) return out;
    out->by_name_ = true;
    const int fd = std::exchange(out->fd_, -1);
    if (::close(fd) != 0) return support::Error(support::os_error_text(errno));
    return out;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(other.fd_),
      direct_(other.direct_),
      owns_temporary_(other.owns_temporary_),
      by_name_(other.by_name_),
      mode_(other.mode_) {
    other.fd_ = -1;
    other.owns_temporary_ = false;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (owns_temporary_) ::unlink(temporary_.c_str());
}

support::Status OutputFile::write(std::string_view bytes) {
    if (fd_ < 0) return support::Error("the output file is closed");
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return support::Error(support::os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

support::Status OutputFile::finish() {
    if (by_name_) {
        if (direct_) return {};
        const int fd = ::open(temporary_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return support::Error(support::os_error_text(errno));
        const int synced = ::fsync(fd);
        const int err = errno;
        ::close(fd);
        if (synced != 0) return support::Error(support::os_error_text(err));
        return {};
    }
    if (fd_ < 0) return support::Error("the output file is closed");
    // A device or FIFO written directly has nothing to flush to a disk.
    if (!direct_ && ::fsync(fd_) != 0) return support::Error(support::os_error_text(errno));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return support::Error(support::os_error_text(errno));
    return {};
}

support::Status OutputFile::replace() {
    if (direct_) return {};
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0)
        return support::Error(support::os_error_text(errno));
    owns_temporary_ = false;
    // Until the directory is on disk too, a power cut can bring the old file back (or none).
    return support::sync_directory(support::parent_or_dot(target_));
}

}  // namespace kq::convert
