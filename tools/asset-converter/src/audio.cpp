#include "audio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "output.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"

namespace kq::convert {

namespace {

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

// A chunk id for messages: printable ASCII as is, other bytes as \xNN.
std::string chunk_name(const unsigned char* id) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        unsigned char c = id[i];
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads exactly n bytes at offset; false at end of file or on a short read.
support::Result<bool> read_at(int fd, std::uint64_t offset, unsigned char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return support::Error(support::os_error_text(errno));
        }
        if (got == 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

support::Result<WavInfo> read_wav_header(const std::filesystem::path& path) {
    // Non-blocking open so that a FIFO named like a WAV file cannot stall us.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return support::Error(support::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return support::Error(support::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return support::Error("not a regular file");
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

    unsigned char head[12];
    auto got = read_at(fd.get(), 0, head, sizeof head);
    if (!got) return std::move(got).error();
    if (!*got) return support::Error("file is too short for a RIFF header");
    if (std::string_view(reinterpret_cast<char*>(head), 4) != "RIFF")
        return support::Error("no RIFF header");
    if (std::string_view(reinterpret_cast<char*>(head) + 8, 4) != "WAVE")
        return support::Error("RIFF file is not of type WAVE");

    WavInfo info;
    bool have_fmt = false, have_data = false;
    std::uint64_t offset = 12;
    while (offset + 8 <= size && !(have_fmt && have_data)) {
        unsigned char chunk[8];
        got = read_at(fd.get(), offset, chunk, sizeof chunk);
        if (!got) return std::move(got).error();
        if (!*got) break;
        const std::uint64_t body = offset + 8;
        const std::uint64_t length = le32(chunk + 4);
        if (length > size - body)
            return support::Error("the '" + chunk_name(chunk) + "' chunk runs past the end of the file");
        std::string_view id(reinterpret_cast<char*>(chunk), 4);
        if (id == "fmt ") {
            if (length < 16)
                return support::Error("the 'fmt ' chunk is too short (" + std::to_string(length) +
                                      " bytes, at least 16 needed)");
            unsigned char fmt[16];
            got = read_at(fd.get(), body, fmt, sizeof fmt);
            if (!got) return std::move(got).error();
            if (!*got) return support::Error("the 'fmt ' chunk runs past the end of the file");
            info.format_code = le16(fmt);
            info.channels = le16(fmt + 2);
            info.sample_rate = le32(fmt + 4);
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt) return support::Error("the 'data' chunk comes before the 'fmt ' chunk");
            have_data = true;
        }
        offset = body + length + (length & 1);  // chunks are padded to even sizes
    }
    if (!have_fmt) return support::Error("no 'fmt ' chunk");
    if (!have_data) return support::Error("no 'data' chunk");
    return info;
}

int ffmpeg_quality(std::uint8_t quality) {
    int q = std::clamp<int>(quality, 1, 10);
    return q - 1;
}

std::string ffmpeg_path_argument(const std::filesystem::path& path) {
    if (path.is_absolute()) return path.string();
    return "./" + path.string();
}

namespace {

std::vector<std::string> ffmpeg_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Starts ffmpeg with its output discarded and its input inherited.
support::Result<support::Child> start_ffmpeg(const std::vector<std::string>& args) {
    support::SpawnOptions options;
    options.in = support::Stdio::Inherit;
    options.out = support::Stdio::Null;
    options.err = support::Stdio::Null;
    return support::spawn(ffmpeg_argv(args), options);
}

// Runs ffmpeg to its end.
support::Result<support::ExitStatus> run_ffmpeg(const std::vector<std::string>& args) {
    auto child = start_ffmpeg(args);
    if (!child) return std::move(child).error();
    return child->wait();
}

// How the platform words an exit status: "exit status: N" or "signal: N (NAME)".
std::string status_wording(const support::ExitStatus& status) {
    if (status.signal == 0) return "exit status: " + std::to_string(status.code);
    std::string text = "signal: " + std::to_string(status.signal);
    if (const char* abbrev = sigabbrev_np(status.signal)) text += std::string(" (SIG") + abbrev + ")";
    return text;
}

// The presence probe, run once per process: a directory of WAV files asks
// ffmpeg for its version once, not once per file, and every file sees the
// same answer. It is started without waiting for it, so that it runs beside
// the first encoding instead of before it.
class PresenceProbe {
public:
    void start() {
        if (answer_ || child_) return;
        auto child = start_ffmpeg({"-version"});
        if (!child) {
            answer_ = false;
            return;
        }
        child_.emplace(std::move(*child));
    }

    // Waits for the probe's answer (started first when it was not).
    bool present() {
        start();
        if (!answer_) {
            auto status = child_->wait();
            answer_ = status && status->success();
            child_.reset();
        }
        return *answer_;
    }

private:
    std::optional<bool> answer_;
    std::optional<support::Child> child_;
};

PresenceProbe& presence_probe() {
    static PresenceProbe probe;
    return probe;
}

support::Error ffmpeg_missing() {
    return support::Error(
        "ffmpeg is required for audio conversion but was not found.\n"
        "Install it with: sudo apt install ffmpeg");
}

}  // namespace

support::Status convert_audio(std::uint8_t quality, const std::filesystem::path& input,
                              const std::filesystem::path& output) {
    // The probe runs beside the checks and the encoding. Whatever fails, a
    // failed probe is what is reported: a missing ffmpeg comes first, even
    // before a missing input.
    PresenceProbe& probe = presence_probe();
    probe.start();
    auto failed = [&](support::Error error) -> support::Status {
        if (!probe.present()) return ffmpeg_missing();
        return error;
    };
    if (!support::path_exists(input))
        return failed(support::Error("Input file does not exist: " + support::display_path(input)));
    auto wav = read_wav_header(input);
    if (!wav) return failed(std::move(wav).error().context("Failed to read WAV file — is it a valid WAV?"));
    if (wav->channels == 0) return failed(support::Error("WAV file has zero channels"));
    if (wav->sample_rate == 0) return failed(support::Error("WAV file has zero sample rate"));

    // The encoding goes to a temporary beside the output, which takes the
    // output's place only once the probe has answered yes and the encoding
    // succeeded; otherwise it is removed and the output left as it was. A
    // device or FIFO named as the output is written directly, so there the
    // encoding waits for the probe's answer.
    auto file = OutputFile::replacing_by_name(output);
    if (!file) return failed(std::move(file).error());
    if (file->writes_directly() && !probe.present()) return ffmpeg_missing();
    auto encoded = run_ffmpeg({"-y", "-i", ffmpeg_path_argument(input), "-c:a", "libvorbis", "-q:a",
                               std::to_string(ffmpeg_quality(quality)), ffmpeg_path_argument(file->destination())});
    if (!probe.present()) return ffmpeg_missing();
    if (!encoded) return std::move(encoded).error().context("Failed to execute ffmpeg");
    if (!encoded->success())
        return support::Error("ffmpeg exited with non-zero status: " + status_wording(*encoded));
    if (auto finished = file->finish(); !finished)
        return std::move(finished).error().context("Failed to save output audio");
    if (auto replaced = file->replace(); !replaced)
        return std::move(replaced).error().context("Failed to save output audio");
    return {};
}

}  // namespace kq::convert
