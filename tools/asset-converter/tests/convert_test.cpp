// kq-convert: the command line as a user meets it (the real binary, a fake
// ffmpeg on PATH, Debian's ffmpeg for one real encoding), the WAV header
// rules, the target-size rules and the Lanczos3 resampler.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "app.hpp"
#include "audio.hpp"
#include "formats.hpp"
#include "image.hpp"
#include "png_writer.hpp"
#include "support/parallel.hpp"
#include "support/process.hpp"
#include "tests/common/fault_inject.hpp"
#include "tests/common/peak_memory.hpp"
#include "tests/common/tool_test.hpp"

namespace kq::convert {
namespace {

namespace fs = std::filesystem;
using kq_test::put;
using kq_test::slurp;

const fs::path kBinary = fs::path(KQ_BIN_DIR) / "kq-convert";

struct Run {
    int code = -1;
    std::string out, err;
};

// Where the program finds its image module, relative to its own directory.
const fs::path kImageModule = fs::path("..") / "lib" / "kq-convert" / "image.so";

// Runs kq-convert (or a copy of it) in `dir` with the given PATH (colour off)
// and any further variables.
Run convert(const std::vector<std::string>& args, const fs::path& dir, const std::string& path_env = "",
            const fs::path& binary = kBinary, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv{binary.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    support::SpawnOptions options;
    options.cwd = dir;
    options.env["NO_COLOR"] = "1";
    if (!path_env.empty()) options.env["PATH"] = path_env;
    for (const auto& [name, value] : env) options.env[name] = value;
    auto r = support::run_capture(argv, options);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    return {r->status.shell_code(), r->out, r->err};
}

// ---- small file makers -----------------------------------------------------

void le16(std::string& s, unsigned v) {
    s += char(v & 255);
    s += char((v >> 8) & 255);
}
void le32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 255);
}

std::string chunk(const std::string& id, const std::string& body, bool pad = true) {
    std::string s = id;
    le32(s, static_cast<std::uint32_t>(body.size()));
    s += body;
    if (pad && body.size() % 2) s += '\0';
    return s;
}

std::string fmt_body(unsigned format, unsigned channels, std::uint32_t rate, size_t extra = 0) {
    std::string b;
    le16(b, format);
    le16(b, channels);
    le32(b, rate);
    le32(b, rate * channels * 2);
    le16(b, channels * 2);
    le16(b, 16);
    b += std::string(extra, '\0');
    return b;
}

std::string riff(const std::string& chunks) {
    std::string s = "RIFF";
    le32(s, static_cast<std::uint32_t>(4 + chunks.size()));
    return s + "WAVE" + chunks;
}

// A short valid PCM WAV (a few hundred samples of a tone).
std::string tone_wav(unsigned channels = 2, std::uint32_t rate = 44100, unsigned samples = 4410) {
    std::string data;
    for (unsigned i = 0; i < samples; ++i)
        for (unsigned c = 0; c < channels; ++c)
            le16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(i * 0.06))));
    return riff(chunk("fmt ", fmt_body(1, channels, rate)) + chunk("data", data));
}

std::string be32(std::uint32_t v) {
    std::string s;
    for (int i = 3; i >= 0; --i) s += char((v >> (8 * i)) & 255);
    return s;
}

std::string png_chunk(const std::string& type, const std::string& data) {
    std::string s = be32(static_cast<std::uint32_t>(data.size())) + type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    return s + be32(static_cast<std::uint32_t>(crc));
}

// An 8-bit PNG (1 to 4 channels) with the pixel function's samples and any
// extra chunks placed before the image data.
std::string make_png(std::uint32_t w, std::uint32_t h, unsigned channels,
                     const std::function<std::uint8_t(std::uint32_t, std::uint32_t, unsigned)>& px,
                     const std::string& extra_chunks = "") {
    static const int kColourType[] = {0, 0, 4, 2, 6};
    std::string ihdr = be32(w) + be32(h) + char(8) + char(kColourType[channels]) + '\0' + '\0' + '\0';
    std::string raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        raw += '\0';
        for (std::uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < channels; ++c) raw += static_cast<char>(px(x, y, c));
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    z.resize(size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + extra_chunks + png_chunk("IDAT", z) +
           png_chunk("IEND", "");
}

// A 16-bit PNG (samples written big-endian, as the format stores them).
std::string make_png16(std::uint32_t w, std::uint32_t h, unsigned channels,
                       const std::function<std::uint16_t(std::uint32_t, std::uint32_t, unsigned)>& px) {
    static const int kColourType[] = {0, 0, 4, 2, 6};
    std::string ihdr = be32(w) + be32(h) + char(16) + char(kColourType[channels]) + '\0' + '\0' + '\0';
    std::string raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        raw += '\0';
        for (std::uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < channels; ++c) {
                std::uint16_t v = px(x, y, c);
                raw += static_cast<char>(v >> 8);
                raw += static_cast<char>(v & 255);
            }
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    z.resize(size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", z) + png_chunk("IEND", "");
}

// A grey PNG of black pixels, made quickly however large: the zlib stream
// repeats the compressed form of one block of zeros (each block ends with a
// full flush, so every later one compresses the same), then ends with the
// checksum of all the rows.
std::string black_png(std::uint32_t w, std::uint32_t h) {
    const std::uint64_t total = std::uint64_t(h) * (w + 1);
    const std::string zeros(1 << 20, '\0');
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    auto run = [&](std::size_t n, int flush) {
        std::string out(compressBound(static_cast<uLong>(n)) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(n);
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
        out.resize(out.size() - z.avail_out);
        return out;
    };
    const std::uint64_t blocks = total / zeros.size(), rest = total % zeros.size();
    const uLong block_adler = adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    uLong adler = 1;
    std::string stream;
    std::string repeated;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        if (b < 2) repeated = run(zeros.size(), Z_FULL_FLUSH);  // the first one carries the header
        stream += repeated;
        adler = adler32_combine(adler, block_adler, static_cast<z_off_t>(zeros.size()));
    }
    std::string tail = run(static_cast<std::size_t>(rest), Z_FINISH);
    deflateEnd(&z);
    adler = adler32_combine(adler, adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(rest)),
                            static_cast<z_off_t>(rest));
    tail.resize(tail.size() - 4);  // zlib's checksum covers only the blocks it saw
    stream += tail + be32(static_cast<std::uint32_t>(adler));
    std::string ihdr = be32(w) + be32(h) + char(8) + char(0) + '\0' + '\0' + '\0';
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", stream) +
           png_chunk("IEND", "");
}

std::uint8_t gradient(std::uint32_t x, std::uint32_t y, unsigned c) {
    return static_cast<std::uint8_t>((x * 7 + y * 3 + c * 50) & 255);
}

Size png_size(const fs::path& path) {
    std::string s = slurp(path);
    if (s.size() < 24) return {};
    auto rd = [&](size_t at) {
        return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
    };
    return {rd(16), rd(20)};
}

// The chunk types of a PNG file, in order.
std::vector<std::string> png_chunks(const fs::path& path) {
    std::string s = slurp(path);
    std::vector<std::string> types;
    size_t at = 8;
    while (at + 8 <= s.size()) {
        std::uint32_t len = std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
                            std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
        types.push_back(s.substr(at + 4, 4));
        at += 12 + len;
    }
    return types;
}

// Decoded 8-bit samples of a PNG file (through libvips, as the tool reads them).
std::vector<std::uint8_t> decode_png(const fs::path& path) {
    static bool ready = [] {
        bool ok = VIPS_INIT("convert_test") == 0;
        vips_cache_set_max(0);  // the same file name is decoded again after each run
        return ok;
    }();
    (void)ready;
    VipsImage* im = nullptr;
    // Strict: a damaged file (the chunks' CRCs included) decodes to nothing.
    if (vips_pngload(path.c_str(), &im, "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0) return {};
    size_t n = 0;
    void* mem = vips_image_write_to_memory(im, &n);
    if (!mem) {
        vips_error_clear();
        g_object_unref(im);
        return {};
    }
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + n);
    g_free(mem);
    g_object_unref(im);
    return out;
}

// Decoded 16-bit samples (machine order) of a PNG file.
std::vector<std::uint16_t> decode_png16(const fs::path& path) {
    auto bytes = decode_png(path);
    std::vector<std::uint16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// A fake ffmpeg that appends its arguments (one run per line) to a log, and
// exits with the status held in the file `status` beside it (0 when absent).
fs::path fake_ffmpeg(const fs::path& dir, const std::string& behaviour = "") {
    fs::path bin = dir / "fakebin";
    fs::create_directories(bin);
    put(bin / "ffmpeg", "#!/bin/sh\n"
                        "printf '%s|' \"$@\" >> \"" + (dir / "ffmpeg.log").string() + "\"\n"
                        "echo >> \"" + (dir / "ffmpeg.log").string() + "\"\n" + behaviour + "exit 0\n");
    kq_test::make_executable(bin / "ffmpeg");
    return bin;
}

std::vector<std::string> log_lines(const fs::path& dir) {
    std::vector<std::string> lines;
    std::string text = slurp(dir / "ffmpeg.log");
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

// The names in `dir` that look like a temporary of ours ("*.tmp*").
std::vector<std::string> temporaries_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.find(".tmp") != std::string::npos) names.push_back(name);
    }
    return names;
}

class ConvertCli : public ::testing::Test {
protected:
    fs::path dir_ = kq_test::temp_dir("convert");
    void TearDown() override { fs::remove_all(dir_); }
};

// ---- command line ----------------------------------------------------------

TEST(ConvertParse, Modes) {
    struct Case {
        std::vector<std::string> args;
        std::string mode;  // "help", "list", "batch:<dir>", "single", or "error:<text>"
    };
    const std::vector<Case> cases = {
        {{}, "help"},
        {{"a.wav", "--width", "10", "-h"}, "help"},
        {{"x", "--list-formats", "--help"}, "help"},
        {{"x", "--list-formats", "--batch"}, "list"},
        {{"--batch", "dir", "--width", "oops"}, "batch:dir"},
        {{"a.wav", "--batch"}, "error:--batch requires a directory path"},
        {{"a.wav", "-o"}, "error:--output requires a file path"},
        {{"a.wav", "-q"}, "error:--quality requires a value (1-10)"},
        {{"a.png", "--width"}, "error:--width requires a pixel value"},
        {{"a.png", "--height"}, "error:--height requires a pixel value"},
        {{"a.png", "--width", "0"}, "error:--width must be a positive integer"},
        {{"a.png", "--height", "-5"}, "error:--height must be a positive integer|invalid digit found in string"},
        {{"a.png", "--width", ""}, "error:--width must be a positive integer|cannot parse integer from empty string"},
        {{"a.png", "--width", "4294967296"},
         "error:--width must be a positive integer|number too large to fit in target type"},
        {{"a.wav", "-q", "300"}, "error:--quality must be a number 1-10|number too large to fit in target type"},
        {{"a.wav", "--bogus"},
         "error:unknown argument '--bogus'\n\nSuggestion:\n• Run `kq-convert --help` for usage."},
        {{"a.png", "-f", "--width", "-o", "b.png"}, "single"},
        {{"a.png", "-f"}, "single"},
    };
    for (const auto& c : cases) {
        auto r = parse_args(c.args);
        std::string got;
        if (!r) {
            got = "error:" + r.error().joined("|");
        } else if (std::holds_alternative<HelpMode>(*r)) {
            got = "help";
        } else if (std::holds_alternative<ListFormatsMode>(*r)) {
            got = "list";
        } else if (auto* b = std::get_if<BatchMode>(&*r)) {
            got = "batch:" + b->directory.string();
        } else {
            got = "single";
        }
        EXPECT_EQ(got, c.mode) << c.args.size();
    }
}

TEST(ConvertParse, OptionValues) {
    auto r = parse_args({"-in.png", "-q", "+7", "--width", "+640", "--height", "3", "--output", "-x.png",
                         "--width", "12", "-q", "0"});
    ASSERT_TRUE(r.ok());
    const auto& o = std::get<ConvertOpts>(*r);
    EXPECT_EQ(o.input, "-in.png");
    EXPECT_EQ(o.output, fs::path("-x.png"));  // a value is never taken for an option
    EXPECT_EQ(o.width, 12u);                  // the later occurrence wins
    EXPECT_EQ(o.height, 3u);
    EXPECT_EQ(o.quality, 0);
}

TEST(ConvertFormats, TableAndDetection) {
    EXPECT_EQ(format_table(),
              "Supported conversions:\n"
              "  .wav -> .ogg  WAV audio to OGG Vorbis\n"
              "  .png -> .png  PNG optimization (resize, strip metadata)\n");
    EXPECT_EQ(detect_output_ext("song.WAV"), "ogg");
    EXPECT_EQ(detect_output_ext("a/b.Png"), "png");
    EXPECT_EQ(detect_output_ext("notes.txt"), std::nullopt);
    EXPECT_EQ(detect_output_ext("noext"), std::nullopt);
    EXPECT_EQ(detect_output_ext(std::string("x.w\xff") + "v"), std::nullopt);
}

TEST_F(ConvertCli, HelpAndFormatsOnStandardOutput) {
    auto none = convert({}, dir_);
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, help_text());
    EXPECT_TRUE(none.out.ends_with("    kq-convert --batch assets/                  Batch convert WAV files\n"));
    auto mixed = convert({"--no-color", "a.wav", "--width", "10", "-h"}, dir_);
    EXPECT_EQ(mixed.code, 0);
    EXPECT_EQ(mixed.out, help_text());
    auto list = convert({"--list-formats"}, dir_);
    EXPECT_EQ(list.code, 0);
    EXPECT_EQ(list.out, format_table());
    EXPECT_EQ(list.err, "");
}

TEST_F(ConvertCli, ErrorsReportedWithTheirCauses) {
    auto quality = convert({"a.wav", "-q", "300"}, dir_);
    EXPECT_EQ(quality.code, 1);
    EXPECT_EQ(quality.err,
              "Error: --quality must be a number 1-10\n\nCaused by:\n    number too large to fit in target type\n");
    auto txt = convert({"notes.txt"}, dir_);
    EXPECT_EQ(txt.code, 1);
    EXPECT_EQ(txt.err, "Error: Cannot auto-detect output format for this file type\n");
    auto jpg = convert({"photo.jpg", "-o", "x.png"}, dir_);
    EXPECT_EQ(jpg.err, "Error: Unsupported input format: .jpg\n");
    auto noext = convert({"README", "-o", "x.png"}, dir_);
    EXPECT_EQ(noext.err, "Error: Unsupported input format: .\n");
    auto unknown = convert({"a.wav", "--fast"}, dir_);
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "Error: unknown argument '--fast'\n\nSuggestion:\n• Run `kq-convert --help` for usage.\n");
    put(dir_ / "file.txt", "x");
    auto batch_file = convert({"--batch", "file.txt"}, dir_);
    EXPECT_EQ(batch_file.code, 1);
    EXPECT_EQ(batch_file.err, "Error: file.txt: not a directory\n  → use --batch <directory>\n");
}

// ---- audio -----------------------------------------------------------------

TEST(ConvertWav, HeaderRules) {
    auto dir = kq_test::temp_dir("wav");
    struct Case {
        std::string name;
        std::string bytes;
        std::string expect;  // "ch/rate/format" or the error
    };
    std::string data = chunk("data", std::string(8, '\0'));
    const std::vector<Case> cases = {
        {"pcm", riff(chunk("fmt ", fmt_body(1, 2, 44100)) + data), "2/44100/1"},
        {"zero-channels", riff(chunk("fmt ", fmt_body(1, 0, 44100)) + data), "0/44100/1"},
        {"zero-rate", riff(chunk("fmt ", fmt_body(1, 1, 0)) + data), "1/0/1"},
        {"extensible", riff(chunk("fmt ", fmt_body(0xFFFE, 6, 48000, 24)) + data), "6/48000/65534"},
        {"float", riff(chunk("fmt ", fmt_body(3, 1, 22050)) + data), "1/22050/3"},
        {"odd-chunk-before", riff(chunk("LIST", "abc") + chunk("fmt ", fmt_body(1, 1, 8000)) + data), "1/8000/1"},
        {"no-data", riff(chunk("fmt ", fmt_body(1, 1, 8000))), "no 'data' chunk"},
        {"no-fmt", riff(data), "the 'data' chunk comes before the 'fmt ' chunk"},
        {"short-fmt", riff(chunk("fmt ", std::string(14, '\1')) + data),
         "the 'fmt ' chunk is too short (14 bytes, at least 16 needed)"},
        {"truncated", riff(chunk("fmt ", fmt_body(1, 1, 8000)) + chunk("data", std::string(8, '\0')).substr(0, 12)),
         "the 'data' chunk runs past the end of the file"},
        {"not-riff", "RIFX" + std::string(40, '\0'), "no RIFF header"},
        {"not-wave", "RIFF\0\0\0\0AVI " + std::string(40, '\0'), "RIFF file is not of type WAVE"},
        {"tiny", "RIF", "file is too short for a RIFF header"},
    };
    for (const auto& c : cases) {
        auto path = put(dir / (c.name + ".wav"), c.bytes);
        auto r = read_wav_header(path);
        std::string got = r ? std::to_string(r->channels) + "/" + std::to_string(r->sample_rate) + "/" +
                                  std::to_string(r->format_code)
                            : r.error().message();
        EXPECT_EQ(got, c.expect) << c.name;
    }
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    auto fifo = read_wav_header(dir / "pipe.wav");
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().message(), "not a regular file");
    fs::remove_all(dir);
}

TEST(ConvertWav, QualityNumbersAndPathArguments) {
    const std::map<int, int> quality = {{0, 0}, {1, 0}, {5, 4}, {10, 9}, {11, 9}, {255, 9}};
    for (auto [q, n] : quality) EXPECT_EQ(ffmpeg_quality(static_cast<std::uint8_t>(q)), n) << q;
    EXPECT_EQ(ffmpeg_path_argument("-y.wav"), "./-y.wav");
    EXPECT_EQ(ffmpeg_path_argument("concat:k.wav"), "./concat:k.wav");
    EXPECT_EQ(ffmpeg_path_argument("sub/a.wav"), "./sub/a.wav");
    EXPECT_EQ(ffmpeg_path_argument("/abs/a.wav"), "/abs/a.wav");
}

TEST_F(ConvertCli, AudioThroughAFakeFfmpeg) {
    auto bin = fake_ffmpeg(dir_);
    put(dir_ / "clip.WAV", tone_wav());
    auto r = convert({"clip.WAV", "-q", "255"}, dir_, bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "  ✓  clip.WAV  → clip.ogg\n");
    auto lines = log_lines(dir_);
    std::sort(lines.begin(), lines.end());  // the probe runs beside the encoding
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "-version|");
    // The encoding goes to a temporary beside the output that keeps its
    // extension, and then takes the output's place.
    EXPECT_TRUE(lines[1].starts_with("-y|-i|./clip.WAV|-c:a|libvorbis|-q:a|9|./clip.ogg.")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(".tmp.ogg|")) << lines[1];
    EXPECT_TRUE(fs::exists(dir_ / "clip.ogg"));
    EXPECT_EQ(temporaries_in(dir_), std::vector<std::string>{});

    // The probe comes first, even before the input's existence.
    fs::remove(dir_ / "ffmpeg.log");
    auto missing = convert({"nothere.wav"}, dir_, bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "Error: Input file does not exist: nothere.wav\n");
    EXPECT_EQ(log_lines(dir_), std::vector<std::string>{"-version|"});

    // Zero channels: the encoder never runs.
    fs::remove(dir_ / "ffmpeg.log");
    put(dir_ / "mute.wav", riff(chunk("fmt ", fmt_body(1, 0, 8000)) + chunk("data", "")));
    auto mute = convert({"mute.wav", "-o", "/tmp/never.ogg"}, dir_, bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(mute.err, "Error: WAV file has zero channels\n");
    EXPECT_EQ(log_lines(dir_), std::vector<std::string>{"-version|"});

    // A bad header is reported under the tool's context.
    put(dir_ / "bad.wav", "not a wav file at all");
    auto bad = convert({"bad.wav"}, dir_, bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(bad.err, "Error: Failed to read WAV file — is it a valid WAV?\n\nCaused by:\n    no RIFF header\n");

    // An encoder that fails is reported with its exit status.
    auto failing = fake_ffmpeg(dir_, "case \"$1\" in -y) exit 3;; esac\n");
    auto enc = convert({"clip.WAV"}, dir_, failing.string() + ":/usr/bin:/bin");
    EXPECT_EQ(enc.code, 1);
    EXPECT_EQ(enc.err, "Error: ffmpeg exited with non-zero status: exit status: 3\n");
    EXPECT_EQ(temporaries_in(dir_), std::vector<std::string>{});
}

// The presence probe runs beside the encoding, not before it; the encoding's
// temporary takes the output's place only once the probe has answered yes.
// A probe that fails is reported as a missing ffmpeg, whatever the encoding
// did, and leaves everything as it was.
TEST_F(ConvertCli, ProbeRunsBesideTheEncoding) {
    // The probe waits (up to 5 s) until the encoding has written its
    // temporary, notes what the output holds at that moment, and answers
    // with the status in the file `probe-status`.
    const std::string d = dir_.string();
    auto bin = fake_ffmpeg(dir_, "if [ \"$1\" = -version ]; then\n"
                                 "  i=0\n"
                                 "  while [ ! -e \"" + d + "/encoded\" ]; do\n"
                                 "    i=$((i+1)); [ $i -gt 100 ] && exit 1\n"
                                 "    sleep 0.05\n"
                                 "  done\n"
                                 "  cat \"" + d + "/out.ogg\" > \"" + d + "/probe-saw\"\n"
                                 "  exit $(cat \"" + d + "/probe-status\")\n"
                                 "fi\n"
                                 "printf new > \"$8\" && touch \"" + d + "/encoded\"\n");
    put(dir_ / "clip.wav", tone_wav());
    for (int status : {0, 1}) {
        SCOPED_TRACE(status);
        put(dir_ / "out.ogg", "old");
        put(dir_ / "probe-status", std::to_string(status));
        fs::remove(dir_ / "encoded");
        auto r = convert({"clip.wav", "-o", "out.ogg"}, dir_, bin.string() + ":/usr/bin:/bin");
        EXPECT_EQ(slurp(dir_ / "probe-saw"), "old");  // not replaced before the probe's answer
        if (status == 0) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(slurp(dir_ / "out.ogg"), "new");
        } else {
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err,
                      "Error: ffmpeg is required for audio conversion but was not found.\n"
                      "Install it with: sudo apt install ffmpeg\n");
            EXPECT_EQ(slurp(dir_ / "out.ogg"), "old");
        }
        EXPECT_EQ(temporaries_in(dir_), std::vector<std::string>{});
    }
}

TEST_F(ConvertCli, BatchWithoutFfmpegReportsEachFile) {
    fs::create_directories(dir_ / "assets" / "sub.wav");
    for (auto name : {"a.wav", "B.WAV", "c.wav"}) put(dir_ / "assets" / name, tone_wav());
    put(dir_ / "assets" / "notes.txt", "x");
    fs::create_directories(dir_ / "empty-bin");
    auto r = convert({"--batch", "assets", "--quality", "9"}, dir_, (dir_ / "empty-bin").string());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    size_t fails = 0, at = 0;
    while ((at = r.err.find("ffmpeg is required for audio conversion but was not found.", at)) != std::string::npos) {
        ++fails;
        ++at;
    }
    EXPECT_EQ(fails, 3u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n  ✗ 3 failed, 0 ok, 0 skipped\n")) << r.err;
}

TEST_F(ConvertCli, BatchWithDefaultsAndOneFailure) {
    auto bin = fake_ffmpeg(dir_, "case \"$3\" in *B.WAV) exit 1;; esac\n");
    fs::create_directories(dir_ / "assets" / "music");
    put(dir_ / "assets" / "a.wav", tone_wav());
    put(dir_ / "assets" / "B.WAV", tone_wav());
    put(dir_ / "assets" / "c.txt", "x");
    fs::create_symlink("a.wav", dir_ / "assets" / "link.wav");
    auto r = convert({"--batch", "assets", "-q", "10"}, dir_, bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("  ✓  assets/a.wav  → assets/a.ogg\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  ✓  assets/link.wav  → assets/link.ogg\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("  ✗  assets/B.WAV  ffmpeg exited with non-zero status: exit status: 1\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.err.ends_with("\n  ✗ 1 failed, 2 ok, 0 skipped\n")) << r.err;
    for (const auto& line : log_lines(dir_)) {
        if (line.starts_with("-y|")) {
            EXPECT_NE(line.find("|-q:a|4|"), std::string::npos) << line;  // the defaults, whatever was asked
        }
    }
}

TEST_F(ConvertCli, BatchProbesForFfmpegOnce) {
    auto bin = fake_ffmpeg(dir_);
    for (auto name : {"a.wav", "b.wav", "c.wav"}) put(dir_ / "assets" / name, tone_wav());
    auto r = convert({"--batch", "assets"}, dir_, bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.code, 0) << r.err;
    auto lines = log_lines(dir_);
    std::sort(lines.begin(), lines.end());  // the probe runs beside the first encoding
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "-version|");
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("-y|")) << lines[i];
}

// a.wav and a.WAV would both become a.ogg: the batch is refused, naming
// both, before anything is converted.
TEST_F(ConvertCli, BatchInputsSharingAnOutputAreRefused) {
    auto bin = fake_ffmpeg(dir_, "case \"$1\" in -y) for last; do :; done; echo ogg > \"$last\";; esac\n");
    for (auto name : {"a.wav", "a.WAV", "b.wav"}) put(dir_ / "assets" / name, tone_wav());
    auto r = convert({"--batch", "assets"}, dir_, bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    const bool one_way = r.err == "Error: assets/a.wav and assets/a.WAV would both be converted to assets/a.ogg\n";
    const bool other_way = r.err == "Error: assets/a.WAV and assets/a.wav would both be converted to assets/a.ogg\n";
    EXPECT_TRUE(one_way || other_way) << r.err;
    for (const auto& line : log_lines(dir_)) EXPECT_FALSE(line.starts_with("-y|")) << line;
    EXPECT_FALSE(fs::exists(dir_ / "assets" / "a.ogg"));
    EXPECT_FALSE(fs::exists(dir_ / "assets" / "b.ogg"));
}

TEST_F(ConvertCli, SameWavUnderTwoSpellingsIsRefused) {
    auto bin = fake_ffmpeg(dir_);
    put(dir_ / "a.wav", tone_wav());
    for (auto out : {"a.wav", "./a.wav"}) {
        auto r = convert({"a.wav", "-o", out}, dir_, bin.string() + ":/usr/bin:/bin");
        EXPECT_EQ(r.code, 1) << out;
        EXPECT_EQ(r.err, "Error: Input and output paths are the same. Use --output to specify a different path.\n");
    }
    EXPECT_FALSE(fs::exists(dir_ / "ffmpeg.log"));
    EXPECT_EQ(slurp(dir_ / "a.wav"), tone_wav());
}

TEST_F(ConvertCli, RealFfmpegWritesOggVorbis) {
    if (!support::find_in_path("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    put(dir_ / "tone.wav", tone_wav(1, 22050, 22050));
    auto r = convert({"tone.wav", "--output", "out/tone.ogg"}, dir_);
    // The output directory does not exist: no temporary can be made there.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: cannot create a temporary file beside out/tone.ogg\n\nCaused by:\n"
                     "    No such file or directory (os error 2)\n");
    fs::create_directories(dir_ / "out");
    r = convert({"tone.wav", "--output", "out/tone.ogg"}, dir_);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(slurp(dir_ / "out" / "tone.ogg").starts_with("OggS"));
    // An output that is a link: the file it names receives the encoding.
    fs::create_symlink("out/tone.ogg", dir_ / "link.ogg");
    fs::resize_file(dir_ / "out" / "tone.ogg", 0);
    r = convert({"tone.wav", "--output", "link.ogg"}, dir_);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.ogg"));
    EXPECT_TRUE(slurp(dir_ / "out" / "tone.ogg").starts_with("OggS"));
    EXPECT_EQ(temporaries_in(dir_ / "out"), std::vector<std::string>{});
}

// ---- images ----------------------------------------------------------------

TEST(ConvertImage, TargetSizes) {
    struct Case {
        Size from;
        std::optional<std::uint32_t> w, h;
        Size want;
    };
    const std::vector<Case> cases = {
        {{1000, 500}, 250, {}, {250, 125}},
        {{1000, 500}, {}, 100, {200, 100}},
        {{1000, 500}, 300, 300, {300, 150}},
        {{3, 1000}, 1, {}, {1, 333}},
        {{1000, 1}, 10, {}, {10, 1}},
        {{5, 5}, {}, {}, {5, 5}},
        {{3, 2}, 1, {}, {1, 1}},              // 0.666… rounds to 1
        {{2, 3}, 5, {}, {5, 8}},              // 7.5 rounds away from zero
        {{1, 1}, 4294967295u, {}, {4294967295u, 4294967295u}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(target_size(c.from, c.w, c.h), c.want) << c.from.width << "x" << c.from.height;
}

// Lanczos3 written out directly, in double precision, pixel by pixel.
std::vector<double> reference_resize(const std::vector<std::uint8_t>& src, Size from, unsigned C, Size to) {
    auto L = [](double x) {
        if (std::fabs(x) >= 3) return 0.0;
        if (x == 0) return 1.0;
        return 3 * std::sin(M_PI * x) * std::sin(M_PI * x / 3) / (M_PI * M_PI * x * x);
    };
    auto weights = [&](std::uint32_t in, std::uint32_t out, std::uint32_t i) {
        std::vector<std::pair<std::uint32_t, double>> w;
        if (in == out) return std::vector<std::pair<std::uint32_t, double>>{{i, 1.0}};
        double scale = double(in) / out, widen = std::max(1.0, scale), center = (i + 0.5) * scale, sum = 0;
        for (std::uint32_t j = 0; j < in; ++j) {
            double v = L((j + 0.5 - center) / widen);
            if (v != 0) w.push_back({j, v}), sum += v;
        }
        for (auto& p : w) p.second /= sum;
        return w;
    };
    std::vector<double> out(std::size_t(to.width) * to.height * C);
    for (std::uint32_t y = 0; y < to.height; ++y)
        for (std::uint32_t x = 0; x < to.width; ++x)
            for (unsigned c = 0; c < C; ++c) {
                double v = 0;
                for (auto [sy, wy] : weights(from.height, to.height, y))
                    for (auto [sx, wx] : weights(from.width, to.width, x))
                        v += wy * wx * src[(std::size_t(sy) * from.width + sx) * C + c];
                out[(std::size_t(y) * to.width + x) * C + c] = std::clamp(v, 0.0, 255.0);
            }
    return out;
}

TEST(ConvertImage, Lanczos3MatchesTheFilterBothWays) {
    const Size from{37, 23};
    const unsigned C = 3;
    std::vector<std::uint8_t> src(std::size_t(from.width) * from.height * C);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>((i * 37 + (i / 5) * 11) & 255);
    for (Size to : {Size{101, 70}, Size{9, 5}, Size{37, 61}, Size{12, 23}, Size{80, 7}}) {
        auto got = lanczos3_resize(src.data(), from, C, to);
        auto want = reference_resize(src, from, C, to);
        ASSERT_EQ(got.size(), want.size());
        int worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, static_cast<int>(std::fabs(got[i] - std::round(want[i]))));
        EXPECT_LE(worst, 1) << to.width << "x" << to.height;
    }
}

TEST_F(ConvertCli, ImageResizeAndReencode) {
    put(dir_ / "wide.png", make_png(1000, 500, 4, gradient));
    struct Case {
        std::vector<std::string> opts;
        Size want;
    };
    const std::vector<Case> cases = {
        {{"--width", "250"}, {250, 125}},
        {{"--height", "100"}, {200, 100}},
        {{"--width", "300", "--height", "300"}, {300, 150}},
        {{"--width", "2400"}, {2400, 1200}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"wide.png", "-o", "out.png"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        auto r = convert(args, dir_);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "  ✓  wide.png  → out.png\n");
        EXPECT_EQ(png_size(dir_ / "out.png"), c.want) << c.opts[0];
    }
    put(dir_ / "tall.png", make_png(3, 1000, 1, gradient));
    ASSERT_EQ(convert({"tall.png", "-o", "t.png", "--width", "1"}, dir_).code, 0);
    EXPECT_EQ(png_size(dir_ / "t.png"), (Size{1, 333}));
    put(dir_ / "line.png", make_png(1000, 1, 2, gradient));
    ASSERT_EQ(convert({"line.png", "-o", "l.png", "--width", "10"}, dir_).code, 0);
    EXPECT_EQ(png_size(dir_ / "l.png"), (Size{10, 1}));
}

// What the program writes is the Lanczos3 filter's result, shrinking and
// enlarging (within one level of rounding).
TEST_F(ConvertCli, ResizedPixelsFollowLanczos3) {
    const Size from{97, 61};
    auto px = [](std::uint32_t x, std::uint32_t y, unsigned c) {
        return static_cast<std::uint8_t>((x * x * 3 + y * 17 + c * 90 + (x ^ y) * 5) & 255);
    };
    put(dir_ / "in.png", make_png(from.width, from.height, 3, px));
    std::vector<std::uint8_t> src;
    for (std::uint32_t y = 0; y < from.height; ++y)
        for (std::uint32_t x = 0; x < from.width; ++x)
            for (unsigned c = 0; c < 3; ++c) src.push_back(px(x, y, c));
    for (auto [width, want] : {std::pair{30u, Size{30, 19}}, std::pair{250u, Size{250, 157}}}) {
        auto r = convert({"in.png", "-o", "out.png", "--width", std::to_string(width)}, dir_);
        ASSERT_EQ(r.code, 0) << r.err;
        auto got = decode_png(dir_ / "out.png");
        auto ref = reference_resize(src, from, 3, want);
        ASSERT_EQ(got.size(), ref.size()) << width;
        int worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, static_cast<int>(std::fabs(got[i] - std::round(ref[i]))));
        EXPECT_LE(worst, 1) << width;
    }
}

TEST_F(ConvertCli, SameSizeKeepsPixelsAndDropsMetadata) {
    std::string text = png_chunk("tEXt", std::string("Comment\0secret", 14)) +
                       png_chunk("tIME", std::string("\x07\xe6\x01\x02\x03\x04\x05", 7));
    put(dir_ / "in.png", make_png(40, 30, 4, gradient, text));
    auto r = convert({"in.png", "-o", "out.png", "--width", "40"}, dir_);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(decode_png(dir_ / "out.png"), decode_png(dir_ / "in.png"));
    for (const auto& type : png_chunks(dir_ / "out.png"))
        EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND") << type;
}

TEST_F(ConvertCli, ImageFailures) {
    put(dir_ / "in.png", make_png(8, 8, 3, gradient));
    auto xyz = convert({"in.png", "-o", "out.xyz"}, dir_);
    EXPECT_EQ(xyz.code, 1);
    EXPECT_TRUE(xyz.err.starts_with("Error: Failed to save output image\n\nCaused by:\n")) << xyz.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.xyz"));
    // The output's format is known to be missing before the input is decoded.
    put(dir_ / "half.png", make_png(300, 200, 4, gradient).substr(0, 600));
    auto damaged_xyz = convert({"half.png", "-o", "out.xyz"}, dir_);
    EXPECT_EQ(damaged_xyz.code, 1);
    EXPECT_EQ(damaged_xyz.err,
              "Error: Failed to save output image\n\nCaused by:\n"
              "    no image format is known for the extension \"xyz\"\n");
    EXPECT_FALSE(fs::exists(dir_ / "out.xyz"));

    // A .png that holds another format never reaches any other decoder.
    put(dir_ / "fake.png", "GIF89a" + std::string(64, '\0'));
    auto fake = convert({"fake.png", "-o", "o.png"}, dir_);
    EXPECT_EQ(fake.code, 1);
    EXPECT_TRUE(fake.err.starts_with("Error: Failed to open input image\n\nCaused by:\n")) << fake.err;

    auto missing = convert({"none.png", "-o", "o.png"}, dir_);
    EXPECT_EQ(missing.err, "Error: Failed to open input image\n\nCaused by:\n    No such file or directory (os error 2)\n");

    // Other encoders by extension.
    for (auto ext : {"jpg", "webp", "tiff", "gif", "ppm"}) {
        auto r = convert({"in.png", "-o", std::string("o.") + ext}, dir_);
        EXPECT_EQ(r.code, 0) << ext << ": " << r.err;
        EXPECT_GT(fs::file_size(dir_ / (std::string("o.") + ext)), 0u) << ext;
    }
}

// Large enough for many decoded strips and several compressed pieces: what
// the program writes equals the in-memory filter's result exactly, and a
// re-encoding keeps every sample.
TEST_F(ConvertCli, LargeImagesThroughStripsAndPieces) {
    const Size from{1000, 700};
    auto px = [](std::uint32_t x, std::uint32_t y, unsigned c) {
        return static_cast<std::uint8_t>((x * 3 + y * 5 + c * 70 + ((x * 2654435761u) ^ (y * 40503u)) % 23) & 255);
    };
    put(dir_ / "big.png", make_png(from.width, from.height, 4, px));
    std::vector<std::uint8_t> src;
    for (std::uint32_t y = 0; y < from.height; ++y)
        for (std::uint32_t x = 0; x < from.width; ++x)
            for (unsigned c = 0; c < 4; ++c) src.push_back(px(x, y, c));

    auto same = convert({"big.png", "-o", "same.png"}, dir_);
    ASSERT_EQ(same.code, 0) << same.err;
    EXPECT_EQ(decode_png(dir_ / "same.png"), src);
    EXPECT_GT(png_chunks(dir_ / "same.png").size(), 4u);  // the pixel data in several pieces
    // Encoded while it is decoded, the file is the encoding of the whole image at once, byte for byte.
    PixelRows whole;
    whole.width = from.width;
    whole.height = from.height;
    whole.channels = 4;
    for (std::uint32_t y = 0; y < from.height; ++y) whole.rows.push_back(src.data() + std::size_t(y) * from.width * 4);
    std::string at_once;
    ASSERT_TRUE(encode_png(whole, support::worker_count(), [&](std::string_view bytes) -> support::Status {
                    at_once.append(bytes);
                    return {};
                }).ok());
    EXPECT_TRUE(slurp(dir_ / "same.png") == at_once);

    for (Size to : {Size{333, 233}, Size{2500, 1750}}) {
        auto r = convert({"big.png", "-o", "out.png", "--width", std::to_string(to.width)}, dir_);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(png_size(dir_ / "out.png"), to);
        EXPECT_EQ(decode_png(dir_ / "out.png"), lanczos3_resize(src.data(), from, 4, to)) << to.width;
    }
    // One column: only the height changes.
    put(dir_ / "column.png", make_png(1, 900, 1, px));
    std::vector<std::uint8_t> column;
    for (std::uint32_t y = 0; y < 900; ++y) column.push_back(px(0, y, 0));
    auto r = convert({"column.png", "-o", "out.png", "--height", "250"}, dir_);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(decode_png(dir_ / "out.png"), lanczos3_resize(column.data(), {1, 900}, 1, {1, 250}));
}

TEST_F(ConvertCli, SixteenBitSamplesKeepTheirBytes) {
    auto px = [](std::uint32_t x, std::uint32_t y, unsigned c) {
        return static_cast<std::uint16_t>(x * 1021 + y * 257 + c * 9000 + 3);
    };
    for (unsigned channels : {1u, 2u, 3u, 4u}) {
        put(dir_ / "deep.png", make_png16(90, 40, channels, px));
        auto r = convert({"deep.png", "-o", "copy.png"}, dir_);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(decode_png16(dir_ / "copy.png"), decode_png16(dir_ / "deep.png")) << channels;
        std::vector<std::uint16_t> src = decode_png16(dir_ / "deep.png");
        auto small = convert({"deep.png", "-o", "small.png", "--width", "30"}, dir_);
        ASSERT_EQ(small.code, 0) << small.err;
        EXPECT_EQ(decode_png16(dir_ / "small.png"), lanczos3_resize(src.data(), {90, 40}, channels, {30, 13}))
            << channels;
    }
}

// Damaged PNG files: the decoding fails at the first error, before anything
// is written, with -o and in place alike.
TEST_F(ConvertCli, DamagedPngsFailBeforeAnythingIsWritten) {
    const std::string good = make_png(300, 200, 4, gradient);
    // The offset of the pixel data's first chunk and its length.
    const size_t idat = good.find("IDAT") - 4;
    const size_t data_len = std::uint32_t(std::uint8_t(good[idat])) << 24 |
                            std::uint32_t(std::uint8_t(good[idat + 1])) << 16 |
                            std::uint32_t(std::uint8_t(good[idat + 2])) << 8 | std::uint8_t(good[idat + 3]);
    std::string bad_crc = good;
    bad_crc[idat + 8 + data_len] ^= 1;  // the pixel data intact, its checksum not
    // Half the compressed data, then bytes that are no Deflate at all (checksum right).
    std::string bad_data = good.substr(0, idat) +
                           png_chunk("IDAT", good.substr(idat + 8, data_len / 2) + std::string(40, 'x')) +
                           png_chunk("IEND", "");
    // A header that claims far more rows and columns than the data holds.
    std::string liar = std::string("\x89PNG\r\n\x1a\n", 8) +
                       png_chunk("IHDR", be32(30000) + be32(30000) + char(8) + char(6) + std::string(3, '\0')) +
                       png_chunk("IDAT", good.substr(idat + 8, 64)) + png_chunk("IEND", "");
    // The zlib stream's own checksum wrong, the chunk's CRC right: the decoder
    // has every row before it reaches the checksum.
    std::string z = good.substr(idat + 8, data_len);
    z[z.size() - 1] ^= 1;
    std::string bad_adler = good.substr(0, idat) + png_chunk("IDAT", z) + png_chunk("IEND", "");
    // And a stream that ends without its checksum.
    std::string no_adler = good.substr(0, idat) + png_chunk("IDAT", z.substr(0, z.size() - 4)) + png_chunk("IEND", "");
    const std::map<std::string, std::string> damaged = {
        {"half", good.substr(0, good.size() / 2)},
        {"adler", bad_adler},
        {"no-adler", no_adler},
        {"checksum", bad_crc},
        {"data", bad_data},
        {"liar", liar},
    };
    for (const auto& [name, bytes] : damaged) {
        put(dir_ / (name + ".png"), bytes);
        auto fresh = convert({name + ".png", "-o", "fresh.png"}, dir_);
        EXPECT_EQ(fresh.code, 1) << name;
        EXPECT_TRUE(fresh.err.starts_with("Error: Failed to open input image\n\nCaused by:\n")) << name << fresh.err;
        EXPECT_FALSE(fs::exists(dir_ / "fresh.png")) << name;
        if (name == "adler") {
            EXPECT_EQ(fresh.err, "Error: Failed to open input image\n\nCaused by:\n    incorrect data check\n");
        }
        // At its own size in a format libvips encodes: the rows go to the encoder as they come.
        auto jpeg = convert({name + ".png", "-o", "fresh.jpg"}, dir_);
        EXPECT_EQ(jpeg.code, 1) << name;
        EXPECT_TRUE(jpeg.err.starts_with("Error: Failed to open input image\n\nCaused by:\n")) << name << jpeg.err;
        EXPECT_FALSE(fs::exists(dir_ / "fresh.jpg")) << name;

        put(dir_ / "kept.png", "old output");
        auto over = convert({name + ".png", "-o", "kept.png", "--width", "100"}, dir_);
        EXPECT_EQ(over.code, 1) << name;
        EXPECT_EQ(slurp(dir_ / "kept.png"), "old output") << name;

        auto in_place = convert({name + ".png", "--width", "100"}, dir_);
        EXPECT_EQ(in_place.code, 1) << name;
        EXPECT_EQ(in_place.err.find("Optimized"), std::string::npos) << name;
        EXPECT_EQ(slurp(dir_ / (name + ".png")), bytes) << name;
    }
    // Nothing but the inputs and the one old output is left in the directory.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        ++files;
        EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(files, damaged.size() + 1);
}

// An image kept at its size is converted a few rows at a time, never held
// whole: 20000x20000 grey is 400 MB of pixels.
TEST_F(ConvertCli, UnresizedLargeImageInBoundedMemory) {
    put(dir_ / "black.png", black_png(20000, 20000));
    support::SpawnOptions options;
    options.cwd = dir_;
    options.env["NO_COLOR"] = "1";
    for (const std::string out : {"out.png", "out.jpg"}) {
        auto run = kq_test::run_measuring_memory({kBinary.string(), "black.png", "-o", out}, options);
        EXPECT_EQ(run.status, 0) << out << run.err;
        EXPECT_GT(fs::file_size(dir_ / out), 0u) << out;
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own memory would swamp the bound
        EXPECT_LT(run.peak_rss_kib, 160 * 1024) << out;
#endif
    }
    // An output format nothing can write fails before the rows are decoded.
    auto unknown = kq_test::run_measuring_memory({kBinary.string(), "black.png", "-o", "out.xyz"}, options);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err,
              "Error: Failed to save output image\n\nCaused by:\n"
              "    no image format is known for the extension \"xyz\"\n");
    EXPECT_FALSE(fs::exists(dir_ / "out.xyz"));
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(unknown.peak_rss_kib, 100 * 1024);
#endif
}

// A temporary left behind (by a crash, or the user) blocks the in-place
// rewrite with a message that names it; nothing is touched.
TEST_F(ConvertCli, StaleTemporaryIsNamed) {
    fs::create_directories(dir_ / "art");
    const std::string image = make_png(40, 20, 3, gradient);
    put(dir_ / "art" / "s.png", image);
    put(dir_ / "art" / "s.tmp.png", "left over");
    auto r = convert({"art/s.png", "--width", "10"}, dir_);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "Error: Failed to save output image\n\nCaused by:\n"
              "    0: cannot create the temporary file art/s.tmp.png\n"
              "    1: File exists (os error 17)\n");
    EXPECT_EQ(slurp(dir_ / "art" / "s.png"), image);
    EXPECT_EQ(slurp(dir_ / "art" / "s.tmp.png"), "left over");
    fs::remove(dir_ / "art" / "s.tmp.png");
    EXPECT_EQ(convert({"art/s.png", "--width", "10"}, dir_).code, 0);
    EXPECT_EQ(png_size(dir_ / "art" / "s.png"), (Size{10, 5}));
}

// Every failing write, flush, close, rename or open of the output leaves the
// old file whole (the new one only once it is complete, when just the final
// directory flush fails) and the run fails; no temporary is left behind.
TEST_F(ConvertCli, DiskFailuresNeverLoseTheOldOutput) {
    const std::string old_png = make_png(20, 10, 3, gradient);
    const std::string input = make_png(64, 32, 4, gradient);
    put(dir_ / "in.png", input);
    struct Mode {
        std::string name;
        std::vector<std::string> args;
        fs::path target;
    };
    const std::vector<Mode> modes = {
        {"-o", {"in.png", "-o", "dest/out.png", "--width", "32"}, dir_ / "dest" / "out.png"},
        {"in place", {"dest/pic.png", "--width", "32"}, dir_ / "dest" / "pic.png"},
    };
    for (const auto& mode : modes) {
        const std::string before = mode.name == "-o" ? old_png : input;
        put(mode.target, before);
        auto reference = convert(mode.args, dir_);
        ASSERT_EQ(reference.code, 0) << reference.err;
        const std::string after = slurp(mode.target);
        ASSERT_NE(after, before);
        for (const std::string op : {"open", "write", "fsync", "close", "rename"}) {
            // Only the output's own files count: a failing close of the input read is harmless.
            const std::string only = op == "open" || op == "close" ? ".tmp" : "dest";
            put(mode.target, before);
            kq_test::Fault count{op, 0, only, "EIO", (dir_ / "count").string()};
            std::vector<std::string> argv{kBinary.string()};
            argv.insert(argv.end(), mode.args.begin(), mode.args.end());
            support::SpawnOptions options;
            options.cwd = dir_;
            options.env = kq_test::fault_env(count);
            auto counted = support::run_capture(argv, options);
            ASSERT_TRUE(counted.ok());
            ASSERT_EQ(counted->status.shell_code(), 0) << counted->err;
            const long calls = kq_test::read_fault_count(dir_ / "count");
            EXPECT_GT(calls, 0) << mode.name << " " << op;
            for (long n = 1; n <= calls; ++n) {
                put(mode.target, before);
                kq_test::Fault fault{op, n, only, n % 2 ? "EIO" : "ENOSPC", ""};
                options.env = kq_test::fault_env(fault);
                auto run = support::run_capture(argv, options);
                ASSERT_TRUE(run.ok());
                const std::string label = mode.name + " " + op + " #" + std::to_string(n);
                EXPECT_EQ(run->status.shell_code(), 1) << label << run->err;
                const std::string now = slurp(mode.target);
                // The directory is flushed last, after the rename: then the new file is already whole.
                if (op == "fsync" && n == calls)
                    EXPECT_EQ(now, after) << label;
                else
                    EXPECT_EQ(now, before) << label;
                size_t files = 0;
                for (const auto& entry : fs::directory_iterator(dir_ / "dest")) {
                    ++files;
                    EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << label << entry.path();
                }
                EXPECT_EQ(files, 1u) << label;
            }
        }
        fs::remove_all(dir_ / "dest");
    }
}

// A link is written through to the file it names (keeping its permissions);
// a FIFO is written directly.
TEST_F(ConvertCli, OutputThroughLinksAndDevices) {
    put(dir_ / "in.png", make_png(30, 30, 3, gradient));
    put(dir_ / "real" / "target.png", "old");
    ::chmod((dir_ / "real" / "target.png").c_str(), 0600);
    fs::create_symlink("real/target.png", dir_ / "link.png");
    auto r = convert({"in.png", "-o", "link.png", "--width", "15"}, dir_);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.png"));
    EXPECT_EQ(png_size(dir_ / "real" / "target.png"), (Size{15, 15}));
    EXPECT_EQ(fs::status(dir_ / "real" / "target.png").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A FIFO cannot be replaced by a rename: its reader gets the image.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
    support::SpawnOptions options;
    options.cwd = dir_;
    auto reader = support::spawn({"/bin/sh", "-c", "cat pipe.png > got.png"}, options);
    ASSERT_TRUE(reader.ok());
    auto piped = convert({"in.png", "-o", "pipe.png", "--width", "10"}, dir_);
    ASSERT_TRUE(reader->wait().ok());
    EXPECT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(png_size(dir_ / "got.png"), (Size{10, 10}));
    EXPECT_TRUE(fs::is_fifo(dir_ / "pipe.png"));

    // A damaged input sends nothing down the FIFO, not even the rows before the damage.
    const std::string whole_png = make_png(300, 200, 4, gradient);
    put(dir_ / "half.png", whole_png.substr(0, whole_png.size() / 2));
    auto empty_reader = support::spawn({"/bin/sh", "-c", "timeout 20 cat pipe.png > none.png"}, options);
    ASSERT_TRUE(empty_reader.ok());
    auto damaged = convert({"half.png", "-o", "pipe.png"}, dir_);
    ASSERT_TRUE(empty_reader->wait().ok());
    EXPECT_EQ(damaged.code, 1);
    EXPECT_TRUE(damaged.err.starts_with("Error: Failed to open input image\n")) << damaged.err;
    EXPECT_EQ(slurp(dir_ / "none.png"), "");
}

TEST_F(ConvertCli, InPlaceRewrite) {
    put(dir_ / "image.png", make_png(64, 32, 4, gradient));
    auto r = convert({"image.png", "--width", "16"}, dir_);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Optimized: image.png\n");
    EXPECT_EQ(png_size(dir_ / "image.png"), (Size{16, 8}));
    EXPECT_FALSE(fs::exists(dir_ / "image.tmp.png"));

    // The same file under another spelling takes the in-place path too.
    auto again = convert({"image.png", "-o", "./image.png", "--width", "8"}, dir_);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.err, "Optimized: ./image.png\n");
    EXPECT_EQ(png_size(dir_ / "image.png"), (Size{8, 4}));

    // Something already at the temporary's place: nothing is written through it,
    // both files stay as they were.
    put(dir_ / "elsewhere.txt", "keep");
    fs::create_symlink("elsewhere.txt", dir_ / "image.tmp.png");
    const std::string before = slurp(dir_ / "image.png");
    auto blocked = convert({"image.png", "--width", "4"}, dir_);
    EXPECT_EQ(blocked.code, 1);
    EXPECT_EQ(blocked.err,
              "Error: Failed to save output image\n\nCaused by:\n"
              "    0: cannot create the temporary file image.tmp.png\n"
              "    1: File exists (os error 17)\n");
    EXPECT_EQ(slurp(dir_ / "image.png"), before);
    EXPECT_EQ(slurp(dir_ / "elsewhere.txt"), "keep");

    // A failed conversion removes the temporary it made, so a rerun works.
    fs::remove(dir_ / "image.tmp.png");
    put(dir_ / "broken.png", "\x89PNG\r\n\x1a\n broken");
    auto broken = convert({"broken.png", "--width", "4"}, dir_);
    EXPECT_EQ(broken.code, 1);
    EXPECT_FALSE(fs::exists(dir_ / "broken.tmp.png"));
}

// ---- the image module ------------------------------------------------------

// The program itself links none of libvips's libraries: they come with the
// image module, loaded on the first image.
TEST(ConvertModule, ProgramLinksNoImageLibraries) {
    auto readelf = support::find_in_path("readelf");
    if (!readelf) GTEST_SKIP() << "no readelf";
    auto needed = [&](const fs::path& file) {
        auto r = support::run_capture({readelf->string(), "-d", file.string()});
        EXPECT_TRUE(r.ok() && r->status.shell_code() == 0) << file;
        std::vector<std::string> names;
        if (!r.ok()) return names;
        std::istringstream lines(r->out);
        for (std::string line; std::getline(lines, line);) {
            const auto open = line.find("Shared library: ["), close = line.rfind(']');
            if (line.find("(NEEDED)") != std::string::npos && open != std::string::npos && close > open)
                names.push_back(line.substr(open + 17, close - open - 17));
        }
        return names;
    };
    auto image_library = [](const std::string& name) {
        return name.starts_with("libvips") || name.starts_with("libgobject") || name.starts_with("libglib");
    };
    const auto program = needed(kBinary);
    EXPECT_FALSE(program.empty());
    for (const auto& name : program) EXPECT_FALSE(image_library(name)) << name;
    const auto module = needed(kBinary.parent_path() / kImageModule);
    EXPECT_TRUE(std::any_of(module.begin(), module.end(), image_library));
}

// A copy of the program without its module converts audio and prints its
// help as before; an image conversion fails naming the module it looked for,
// with the loader's reason, and writes nothing. The module is never taken
// from the working directory or the library search path.
TEST_F(ConvertCli, WithoutTheImageModuleOnlyImagesFail) {
    const fs::path copy = dir_ / "alone" / "bin" / "kq-convert";
    fs::create_directories(copy.parent_path());
    fs::copy_file(kBinary, copy);
    const fs::path module = (copy.parent_path() / kImageModule).lexically_normal();
    auto bin = fake_ffmpeg(dir_);
    const std::string path_env = bin.string() + ":/usr/bin:/bin";

    auto help = convert({"--help"}, dir_, "", copy);
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_EQ(help.out, help_text());

    put(dir_ / "clip.wav", tone_wav());
    auto audio = convert({"clip.wav"}, dir_, path_env, copy);
    EXPECT_EQ(audio.code, 0) << audio.err;
    EXPECT_EQ(audio.out, "  ✓  clip.wav  → clip.ogg\n");
    EXPECT_TRUE(fs::exists(dir_ / "clip.ogg"));
    auto batch = convert({"--batch", "."}, dir_, path_env, copy);
    EXPECT_EQ(batch.code, 0) << batch.err;

    // A module where the working directory or LD_LIBRARY_PATH would find it.
    const fs::path cwd = dir_ / "elsewhere" / "bin";
    fs::create_directories(cwd);
    fs::create_directories((cwd / kImageModule).parent_path());
    fs::create_symlink(kBinary.parent_path() / kImageModule, cwd / kImageModule);
    put(cwd / "in.png", make_png(8, 8, 3, gradient));
    const std::string expected = "Error: Failed to load the image module " + module.string() + "\n\nCaused by:\n    ";
    auto image = convert({"in.png", "-o", "out.png", "--width", "4"}, cwd, "", copy,
                         {{"LD_LIBRARY_PATH", (cwd / kImageModule).parent_path().string()}});
    EXPECT_EQ(image.code, 1);
    EXPECT_EQ(image.out, "");
    EXPECT_TRUE(image.err.starts_with(expected)) << image.err;
    EXPECT_NE(image.err.find("cannot open shared object file"), std::string::npos) << image.err;
    EXPECT_FALSE(fs::exists(cwd / "out.png"));
    EXPECT_EQ(temporaries_in(cwd), std::vector<std::string>{});

    // Something that is no module at its place: the loader's reason.
    put(module, std::string(4096, 'x'));
    auto damaged = convert({"in.png", "--width", "4"}, cwd, "", copy);
    EXPECT_EQ(damaged.code, 1);
    EXPECT_TRUE(damaged.err.starts_with(expected)) << damaged.err;
    EXPECT_NE(damaged.err.find("invalid ELF header"), std::string::npos) << damaged.err;
    EXPECT_EQ(temporaries_in(cwd), std::vector<std::string>{});
}

// Started through a link, the program finds the module beside the file the
// link names.
TEST_F(ConvertCli, ModuleFoundThroughALinkToTheProgram) {
    fs::create_directories(dir_ / "links");
    fs::create_symlink(kBinary, dir_ / "links" / "kq-convert");
    put(dir_ / "in.png", make_png(8, 8, 3, gradient));
    auto r = convert({"in.png", "-o", "out.png", "--width", "4"}, dir_, "", dir_ / "links" / "kq-convert");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(png_size(dir_ / "out.png"), (Size{4, 4}));
}

}  // namespace
}  // namespace kq::convert
