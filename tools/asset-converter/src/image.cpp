#include "image.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "formats.hpp"
#include "support/fs.hpp"

namespace kq::convert {

// ---- target size -----------------------------------------------------------

namespace {

// Half away from zero, then at least 1 and at most the largest 32-bit value.
std::uint32_t round_side(double value) {
    double r = std::round(value);
    if (!(r >= 1.0)) return 1;  // also NaN
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

}  // namespace

Size target_size(Size source, std::optional<std::uint32_t> width, std::optional<std::uint32_t> height) {
    const double W = source.width, H = source.height;
    if (!width && !height) return source;
    if (width && !height) {
        if (source.width == 0) return {*width, source.height};
        return {*width, round_side(H * double(*width) / W)};
    }
    if (!width && height) {
        if (source.height == 0) return {source.width, *height};
        return {round_side(W * double(*height) / H), *height};
    }
    if (source.width == 0 || source.height == 0) return {*width, *height};
    double kw = double(*width) / W, kh = double(*height) / H;
    double k = std::isnan(kw) ? kh : std::min(kw, kh);
    return {round_side(W * k), round_side(k * H)};
}

// ---- Lanczos3 --------------------------------------------------------------

namespace {

constexpr double kLobes = 3.0;

std::string vips_failure(const char* fallback);

double sinc(double x) {
    if (x == 0.0) return 1.0;
    double px = M_PI * x;
    return std::sin(px) / px;
}

double lanczos3(double x) {
    if (x <= -kLobes || x >= kLobes) return 0.0;
    return sinc(x) * sinc(x / kLobes);
}

// For each output position along one axis: the first source index and the
// normalised weights of the source samples it draws on.
struct AxisWeights {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::uint32_t> offset;  // into weights
    std::vector<float> weights;
};

AxisWeights axis_weights(std::uint32_t in, std::uint32_t out) {
    AxisWeights aw;
    aw.first.resize(out);
    aw.count.resize(out);
    aw.offset.resize(out);
    const double scale = double(in) / double(out);
    const double widen = std::max(scale, 1.0);
    const double reach = kLobes * widen;
    std::vector<double> tmp;
    for (std::uint32_t i = 0; i < out; ++i) {
        const double center = (double(i) + 0.5) * scale;
        const double lo_d = std::floor(center - reach);
        const double hi_d = std::ceil(center + reach);
        std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(lo_d));
        std::int64_t hi = std::min<std::int64_t>(in, static_cast<std::int64_t>(hi_d));
        tmp.clear();
        double sum = 0.0;
        for (std::int64_t j = lo; j < hi; ++j) {
            double w = lanczos3((double(j) + 0.5 - center) / widen);
            tmp.push_back(w);
            sum += w;
        }
        // Trim zero weights at both ends so the inner loops stay short.
        size_t a = 0, b = tmp.size();
        while (a < b && tmp[a] == 0.0) ++a;
        while (b > a && tmp[b - 1] == 0.0) --b;
        if (a == b || sum == 0.0) {  // cannot happen for in >= 1, but never divide by zero
            std::int64_t nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, in - 1);
            aw.first[i] = static_cast<std::uint32_t>(nearest);
            aw.count[i] = 1;
            aw.offset[i] = static_cast<std::uint32_t>(aw.weights.size());
            aw.weights.push_back(1.0f);
            continue;
        }
        aw.first[i] = static_cast<std::uint32_t>(lo + std::int64_t(a));
        aw.count[i] = static_cast<std::uint32_t>(b - a);
        aw.offset[i] = static_cast<std::uint32_t>(aw.weights.size());
        for (size_t k = a; k < b; ++k) aw.weights.push_back(static_cast<float>(tmp[k] / sum));
    }
    return aw;
}

// Runs body(begin, end) over [0, n) split among the machine's cores.
void parallel_rows(std::uint64_t n, std::uint64_t work_per_row, const std::function<void(std::uint64_t, std::uint64_t)>& body) {
    unsigned threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    // Small jobs are not worth a thread.
    std::uint64_t total = n * std::max<std::uint64_t>(work_per_row, 1);
    if (total < (1u << 18)) threads = 1;
    threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, n));
    if (threads <= 1) {
        body(0, n);
        return;
    }
    std::vector<std::thread> pool;
    std::uint64_t chunk = (n + threads - 1) / threads;
    for (unsigned t = 0; t < threads; ++t) {
        std::uint64_t b = t * chunk, e = std::min<std::uint64_t>(n, b + chunk);
        if (b >= e) break;
        try {
            pool.emplace_back(body, b, e);
        } catch (const std::system_error&) {
            body(b, e);  // no thread to be had: do the share here
        }
    }
    for (auto& th : pool) th.join();
}

template <typename T>
T to_sample(float v) {
    constexpr float top = static_cast<float>(std::numeric_limits<T>::max());
    if (!(v > 0.0f)) return 0;
    if (v >= top) return std::numeric_limits<T>::max();
    return static_cast<T>(v + 0.5f);
}

// Filters rows [y0, y1) of `src` (W pixels of C samples each) horizontally
// into `mid` (NW pixels per row, in float).
template <typename T>
void horizontal_rows(const T* src, std::uint64_t W, unsigned C, const AxisWeights& wx, float* mid, std::uint64_t NW,
                     std::uint64_t y0, std::uint64_t y1) {
    float acc[8];
    for (std::uint64_t y = y0; y < y1; ++y) {
        const T* row = src + y * W * C;
        float* orow = mid + y * NW * C;
        for (std::uint64_t x = 0; x < NW; ++x) {
            for (unsigned c = 0; c < C; ++c) acc[c] = 0.0f;
            const float* w = wx.weights.data() + wx.offset[x];
            const T* s = row + std::uint64_t(wx.first[x]) * C;
            const std::uint32_t n = wx.count[x];
            if (C == 4) {
                for (std::uint32_t k = 0; k < n; ++k, s += 4) {
                    acc[0] += w[k] * float(s[0]);
                    acc[1] += w[k] * float(s[1]);
                    acc[2] += w[k] * float(s[2]);
                    acc[3] += w[k] * float(s[3]);
                }
            } else {
                for (std::uint32_t k = 0; k < n; ++k, s += C)
                    for (unsigned c = 0; c < C; ++c) acc[c] += w[k] * float(s[c]);
            }
            for (unsigned c = 0; c < C; ++c) orow[x * C + c] = acc[c];
        }
    }
}

// Filters output rows [y0, y1) vertically from `src` rows of `stride` samples.
template <typename T, typename S>
void vertical_rows(const S* src, std::uint64_t stride, const AxisWeights& wy, T* out, std::uint64_t y0,
                   std::uint64_t y1) {
    std::vector<float> acc(stride);
    for (std::uint64_t y = y0; y < y1; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = wy.weights.data() + wy.offset[y];
        for (std::uint32_t k = 0; k < wy.count[y]; ++k) {
            const S* s = src + (std::uint64_t(wy.first[y]) + k) * stride;
            const float wk = w[k];
            for (std::uint64_t i = 0; i < stride; ++i) acc[i] += wk * float(s[i]);
        }
        T* o = out + y * stride;
        for (std::uint64_t i = 0; i < stride; ++i) o[i] = to_sample<T>(acc[i]);
    }
}

// The vertical half (or the copy-out when only the width changed) after the
// rows have been filtered horizontally into `mid`.
template <typename T>
void finish_resize(const T* src, const std::vector<float>& mid, Size from, unsigned C, Size to, bool do_x,
                   const AxisWeights& wy, std::vector<T>& out) {
    const std::uint64_t W = from.width, H = from.height, NW = to.width, NH = to.height;
    const bool do_y = H != NH;
    if (do_x && do_y) {
        parallel_rows(NH, NW * C * 8,
                      [&](std::uint64_t a, std::uint64_t b) { vertical_rows<T, float>(mid.data(), NW * C, wy, out.data(), a, b); });
    } else if (do_x) {
        for (std::uint64_t i = 0; i < mid.size(); ++i) out[i] = to_sample<T>(mid[i]);
    } else {
        parallel_rows(NH, W * C * 8,
                      [&](std::uint64_t a, std::uint64_t b) { vertical_rows<T, T>(src, W * C, wy, out.data(), a, b); });
    }
}

template <typename T>
std::vector<T> resize_impl(const T* src, Size from, unsigned C, Size to) {
    const std::uint64_t W = from.width, H = from.height, NW = to.width, NH = to.height;
    std::vector<T> out(NW * NH * C);
    if (W == 0 || H == 0 || NW == 0 || NH == 0) return out;
    if (W == NW && H == NH) {
        std::copy(src, src + W * H * C, out.begin());
        return out;
    }
    const bool do_x = W != NW;
    AxisWeights wx, wy;
    if (do_x) wx = axis_weights(from.width, to.width);
    if (H != NH) wy = axis_weights(from.height, to.height);
    std::vector<float> mid;
    if (do_x) {
        mid.resize(H * NW * C);
        parallel_rows(H, NW * C * 8,
                      [&](std::uint64_t a, std::uint64_t b) { horizontal_rows(src, W, C, wx, mid.data(), NW, a, b); });
    }
    finish_resize(src, mid, from, C, to, do_x, wy, out);
    return out;
}

// Decodes the image strip by strip while worker threads filter the strips
// already decoded horizontally, so the filtering overlaps the (sequential)
// PNG decoding; then filters vertically.
template <typename T>
support::Result<std::vector<T>> resize_streaming(VipsImage* im, Size from, unsigned C, Size to) {
    const std::uint64_t W = from.width, H = from.height, NW = to.width, NH = to.height;
    std::vector<T> src(W * H * C);
    std::vector<T> out(NW * NH * C);
    const bool do_x = W != NW;
    AxisWeights wx, wy;
    if (do_x) wx = axis_weights(from.width, to.width);
    if (H != NH) wy = axis_weights(from.height, to.height);
    std::vector<float> mid;
    if (do_x) mid.resize(H * NW * C);

    constexpr std::uint64_t kStrip = 64;
    const std::uint64_t strips = (H + kStrip - 1) / kStrip;
    std::mutex lock;
    std::condition_variable ready_cv;
    std::uint64_t rows_ready = 0;
    bool failed = false;
    std::atomic<std::uint64_t> next_strip{0};
    auto worker = [&] {
        for (;;) {
            const std::uint64_t strip = next_strip.fetch_add(1);
            if (strip >= strips) return;
            const std::uint64_t y0 = strip * kStrip, y1 = std::min(H, y0 + kStrip);
            {
                std::unique_lock guard(lock);
                ready_cv.wait(guard, [&] { return failed || rows_ready >= y1; });
                if (failed) return;
            }
            horizontal_rows(src.data(), W, C, wx, mid.data(), NW, y0, y1);
        }
    };
    std::vector<std::thread> pool;
    if (do_x) {
        unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
        for (unsigned t = 0; t < threads; ++t) {
            try {
                pool.emplace_back(worker);
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    auto stop_workers = [&](bool fail) {
        {
            std::lock_guard guard(lock);
            failed = fail;
            rows_ready = H;
        }
        ready_cv.notify_all();
        for (auto& th : pool) th.join();
    };

    VipsRegion* region = vips_region_new(im);
    if (!region) {
        stop_workers(true);
        return support::Error(vips_failure("decoding failed"));
    }
    const std::uint64_t row_bytes = W * C * sizeof(T);
    for (std::uint64_t y0 = 0; y0 < H; y0 += kStrip) {
        const std::uint64_t n = std::min(kStrip, H - y0);
        VipsRect rect{0, int(y0), int(W), int(n)};
        if (vips_region_prepare(region, &rect) != 0) {
            g_object_unref(region);
            stop_workers(true);
            return support::Error(vips_failure("decoding failed"));
        }
        for (std::uint64_t r = 0; r < n; ++r)
            std::memcpy(reinterpret_cast<unsigned char*>(src.data()) + (y0 + r) * row_bytes,
                        VIPS_REGION_ADDR(region, 0, int(y0 + r)), row_bytes);
        {
            std::lock_guard guard(lock);
            rows_ready = y0 + n;
        }
        ready_cv.notify_all();
    }
    g_object_unref(region);
    if (pool.empty() && do_x)  // no worker could be started: filter here
        horizontal_rows(src.data(), W, C, wx, mid.data(), NW, 0, H);
    stop_workers(false);
    finish_resize(src.data(), mid, from, C, to, do_x, wy, out);
    return out;
}

}  // namespace

std::vector<std::uint8_t> lanczos3_resize(const std::uint8_t* pixels, Size from, unsigned channels, Size to) {
    return resize_impl(pixels, from, channels, to);
}
std::vector<std::uint16_t> lanczos3_resize(const std::uint16_t* pixels, Size from, unsigned channels, Size to) {
    return resize_impl(pixels, from, channels, to);
}

// ---- decoding and encoding with libvips ------------------------------------

namespace {

void init_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("kq-convert") != 0) vips_error_clear();
        // Never keep decoded images around between calls.
        vips_cache_set_max(0);
        // Failures come back as error values; the library's own console
        // warnings ("Not a PNG file") would only repeat them.
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                          [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    });
}

// The text libvips collected for the last failure, without trailing line ends.
std::string vips_failure(const char* fallback) {
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Several lines: keep them on one line.
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text.empty() ? fallback : text;
}

struct ImageRef {
    VipsImage* image = nullptr;
    ImageRef() = default;
    explicit ImageRef(VipsImage* im) : image(im) {}
    ~ImageRef() {
        if (image) g_object_unref(image);
    }
    ImageRef(const ImageRef&) = delete;
    ImageRef& operator=(const ImageRef&) = delete;
};

struct Encoder {
    const char* extension;
    int (*encode)(VipsImage*, void**, size_t*);
};

// The PNG encoder writes a pHYs chunk from the image's resolution even with
// metadata stripped; the output keeps pixel data only, so that chunk is
// dropped from the encoded stream (chunks are independent; no other byte moves).
void drop_png_chunk(void* buf, size_t* len, const char* type) {
    auto* p = static_cast<unsigned char*>(buf);
    auto length_at = [&](size_t at) {
        return size_t(p[at]) << 24 | size_t(p[at + 1]) << 16 | size_t(p[at + 2]) << 8 | p[at + 3];
    };
    // Only a stream whose chunks tile it exactly is edited.
    size_t at = 8;
    while (at + 12 <= *len && 12 + length_at(at) <= *len - at) at += 12 + length_at(at);
    if (*len < 8 || at != *len) return;
    size_t in = 8, out = 8;
    while (in + 12 <= *len) {
        size_t whole = 12 + length_at(in);
        if (std::memcmp(p + in + 4, type, 4) != 0) {
            if (out != in) std::memmove(p + out, p + in, whole);
            out += whole;
        }
        in += whole;
    }
    *len = out;
}

int save_png(VipsImage* im, void** buf, size_t* len) {
    int rc = vips_pngsave_buffer(im, buf, len, "strip", TRUE, nullptr);
    if (rc == 0) drop_png_chunk(*buf, len, "pHYs");
    return rc;
}
int save_jpeg(VipsImage* im, void** buf, size_t* len) {
    return vips_jpegsave_buffer(im, buf, len, "Q", 75, "strip", TRUE, nullptr);
}
int save_webp(VipsImage* im, void** buf, size_t* len) {
    return vips_webpsave_buffer(im, buf, len, "lossless", TRUE, "strip", TRUE, nullptr);
}
int save_gif(VipsImage* im, void** buf, size_t* len) { return vips_gifsave_buffer(im, buf, len, nullptr); }
int save_tiff(VipsImage* im, void** buf, size_t* len) {
    return vips_tiffsave_buffer(im, buf, len, "strip", TRUE, nullptr);
}
int save_hdr(VipsImage* im, void** buf, size_t* len) { return vips_radsave_buffer(im, buf, len, nullptr); }
int save_ppm(VipsImage* im, void** buf, size_t* len) {
    VipsTarget* target = vips_target_new_to_memory();
    if (!target) return -1;
    int rc = vips_ppmsave_target(im, target, "strip", TRUE, nullptr);
    if (rc == 0) {
        VipsBlob* blob = nullptr;
        g_object_get(target, "blob", &blob, nullptr);
        size_t n = 0;
        const void* data = blob ? vips_blob_get(blob, &n) : nullptr;
        *buf = g_malloc(n ? n : 1);
        if (n) std::memcpy(*buf, data, n);
        *len = n;
        if (blob) vips_area_unref(VIPS_AREA(blob));
    }
    g_object_unref(target);
    return rc;
}

constexpr Encoder kEncoders[] = {
    {"png", save_png},   {"jpg", save_jpeg}, {"jpeg", save_jpeg}, {"webp", save_webp}, {"gif", save_gif},
    {"tif", save_tiff},  {"tiff", save_tiff}, {"hdr", save_hdr},  {"ppm", save_ppm},   {"pgm", save_ppm},
    {"pnm", save_ppm},
};

const Encoder* encoder_for(const std::string& extension) {
    for (const auto& e : kEncoders)
        if (extension == e.extension) return &e;
    return nullptr;
}

support::Error save_error(std::string cause) {
    return support::Error(std::move(cause)).context("Failed to save output image");
}

// Writes the encoded bytes to the output file.
support::Status write_output(const std::filesystem::path& output, const void* data, size_t size, OutputMode mode,
                             bool* created) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    flags |= mode == OutputMode::CreateNew ? (O_EXCL | O_NOFOLLOW) : O_TRUNC;
    int fd = ::open(output.c_str(), flags, 0644);
    if (fd < 0) return save_error(support::os_error_text(errno));
    if (created) *created = true;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    while (left > 0) {
        ssize_t n = ::write(fd, p, std::min<size_t>(left, 1 << 20));
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return save_error(support::os_error_text(err));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return save_error(support::os_error_text(errno));
    return {};
}

// Images whose pixel buffers would pass this many bytes are refused rather
// than attempted (a typo such as --width 4000000000 would otherwise ask for
// terabytes).
constexpr std::uint64_t kMaxImageBytes = std::uint64_t(8) << 30;
// The largest PNG file read.
constexpr std::uint64_t kMaxInputBytes = std::uint64_t(2) << 30;

}  // namespace

bool can_encode(const std::string& extension) { return encoder_for(extension) != nullptr; }

support::Status DodedaviraImage::convert(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                                         const std::filesystem::path& input, const std::filesystem::path& output,
                                         OutputMode mode, bool* created) {
    init_vips();
    auto bytes = support::read_file(input, kMaxInputBytes);
    if (!bytes) return std::move(bytes).error().context("Failed to open input image");

    // The PNG loader alone: the content is never sniffed, so a file named .png
    // that holds another format fails here and reaches no other decoder.
    VipsImage* loaded = nullptr;
    if (vips_pngload_buffer(bytes->data(), bytes->size(), &loaded, "access", VIPS_ACCESS_SEQUENTIAL, nullptr) != 0)
        return support::Error(vips_failure("not a PNG image")).context("Failed to open input image");
    // libvips decodes lazily from the buffer: the bytes stay alive until the
    // image is written out.
    ImageRef source(loaded);

    VipsImage* im = source.image;
    const VipsBandFormat format = vips_image_get_format(im);
    if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT)
        return support::Error("unexpected sample format").context("Failed to open input image");
    const Size from{static_cast<std::uint32_t>(vips_image_get_width(im)),
                    static_cast<std::uint32_t>(vips_image_get_height(im))};
    const unsigned bands = static_cast<unsigned>(vips_image_get_bands(im));
    const Size to = target_size(from, width, height);

    const std::string ext = lower_extension(output);
    const Encoder* encoder = encoder_for(ext);
    if (!encoder) return save_error("no image format is known for the extension \"" + ext + "\"");

    ImageRef resized;
    VipsImage* result = im;
    if (!(to == from)) {
        const std::uint64_t sample = format == VIPS_FORMAT_UCHAR ? 1 : 2;
        const std::uint64_t out_bytes = std::uint64_t(to.width) * to.height * bands * sample;
        const std::uint64_t mid_bytes = std::uint64_t(to.width) * from.height * bands * sizeof(float);
        if (to.width > VIPS_MAX_COORD || to.height > VIPS_MAX_COORD || out_bytes > kMaxImageBytes ||
            mid_bytes > kMaxImageBytes)
            return support::Error("cannot resize to " + std::to_string(to.width) + "x" +
                                  std::to_string(to.height) + ": the image would be too large");
        VipsImage* made = nullptr;
        try {
            if (format == VIPS_FORMAT_UCHAR) {
                auto px = resize_streaming<std::uint8_t>(im, from, bands, to);
                if (!px) return std::move(px).error().context("Failed to open input image");
                made = vips_image_new_from_memory_copy(px->data(), px->size(), int(to.width), int(to.height),
                                                       int(bands), format);
            } else {
                auto px = resize_streaming<std::uint16_t>(im, from, bands, to);
                if (!px) return std::move(px).error().context("Failed to open input image");
                made = vips_image_new_from_memory_copy(px->data(), px->size() * 2, int(to.width),
                                                       int(to.height), int(bands), format);
            }
        } catch (const std::bad_alloc&) {
            return support::Error("cannot resize to " + std::to_string(to.width) + "x" +
                                  std::to_string(to.height) + ": out of memory");
        }
        if (!made) return save_error(vips_failure("cannot build the resized image"));
        // Keep the colour interpretation of the decoded image.
        VipsImage* tagged = nullptr;
        int rc = vips_copy(made, &tagged, "interpretation", vips_image_get_interpretation(im), nullptr);
        g_object_unref(made);
        if (rc != 0) return save_error(vips_failure("cannot build the resized image"));
        if (resized.image) g_object_unref(resized.image);
        resized.image = tagged;
        result = tagged;
    }

    void* encoded = nullptr;
    size_t encoded_size = 0;
    if (encoder->encode(result, &encoded, &encoded_size) != 0) return save_error(vips_failure("encoding failed"));
    auto status = write_output(output, encoded, encoded_size, mode, created);
    g_free(encoded);
    return status;
}

}  // namespace kq::convert
