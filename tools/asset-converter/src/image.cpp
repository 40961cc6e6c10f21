#include "image.hpp"

#include <vips/vips.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "formats.hpp"
#include "output.hpp"
#include "png_writer.hpp"
#include "support/fs.hpp"
#include "support/parallel.hpp"

namespace kq::convert {

using support::parallel_for;
using support::worker_count;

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

// Four single-precision lanes (one pixel of up to four samples, or four
// neighbouring samples of a row); the arithmetic below works lane by lane,
// so every sample is summed in the same order as plain scalar code would.
typedef float f4 __attribute__((vector_size(16)));

template <typename S>
inline f4 load4(const S* s) {
    return f4{float(s[0]), float(s[1]), float(s[2]), float(s[3])};
}
template <>
inline f4 load4<float>(const float* s) {
    f4 v;
    std::memcpy(&v, s, sizeof v);
    return v;
}

template <typename T>
inline T to_sample(float v) {
    constexpr float top = static_cast<float>(std::numeric_limits<T>::max());
    if (!(v > 0.0f)) return 0;
    if (v >= top) return std::numeric_limits<T>::max();
    return static_cast<T>(v + 0.5f);
}

// Filters one row of W pixels (C samples each) horizontally into `out`
// (NW pixels of C floats). `wide` is scratch space kept between rows.
template <typename T>
void horizontal_row(const T* src, std::uint64_t W, unsigned C, const AxisWeights& wx, float* out,
                    std::vector<f4>& wide) {
    const std::uint64_t NW = wx.first.size();
    const float* weights = wx.weights.data();
    if (C == 1) {
        for (std::uint64_t x = 0; x < NW; ++x) {
            const float* w = weights + wx.offset[x];
            const T* s = src + wx.first[x];
            const std::uint32_t n = wx.count[x];
            float a0 = 0.0f, a1 = 0.0f;
            std::uint32_t k = 0;
            for (; k + 1 < n; k += 2) {
                a0 += w[k] * float(s[k]);
                a1 += w[k + 1] * float(s[k + 1]);
            }
            if (k < n) a0 += w[k] * float(s[k]);
            out[x] = a0 + a1;
        }
        return;
    }
    // Each pixel widened to four lanes once, then every tap is one vector step.
    wide.resize(W);
    if (C == 4) {
        for (std::uint64_t x = 0; x < W; ++x) wide[x] = load4(src + x * 4);
    } else {
        for (std::uint64_t x = 0; x < W; ++x) {
            f4 v = {0.0f, 0.0f, 0.0f, 0.0f};
            for (unsigned c = 0; c < C; ++c) v[c] = float(src[x * C + c]);
            wide[x] = v;
        }
    }
    for (std::uint64_t x = 0; x < NW; ++x) {
        const float* w = weights + wx.offset[x];
        const f4* s = wide.data() + wx.first[x];
        const std::uint32_t n = wx.count[x];
        f4 a0 = {0.0f, 0.0f, 0.0f, 0.0f}, a1 = a0;
        std::uint32_t k = 0;
        for (; k + 1 < n; k += 2) {
            a0 += w[k] * s[k];
            a1 += w[k + 1] * s[k + 1];
        }
        if (k < n) a0 += w[k] * s[k];
        const f4 a = a0 + a1;
        float* o = out + x * C;
        for (unsigned c = 0; c < C; ++c) o[c] = a[c];
    }
}

// Output rows [y0, y1) filtered vertically from `rows` (each `len` samples).
template <typename S, typename T>
void vertical_rows(const S* const* rows, std::uint64_t len, const AxisWeights& wy, T* out, std::uint64_t y0,
                   std::uint64_t y1) {
    constexpr std::uint64_t kLanes = 4, kVectors = 8, kBlock = kLanes * kVectors;
    for (std::uint64_t y = y0; y < y1; ++y) {
        const float* w = wy.weights.data() + wy.offset[y];
        const S* const* src = rows + wy.first[y];
        const std::uint32_t n = wy.count[y];
        T* o = out + y * len;
        std::uint64_t i = 0;
        for (; i + kBlock <= len; i += kBlock) {
            f4 a[kVectors] = {};
            for (std::uint32_t k = 0; k < n; ++k) {
                const float wk = w[k];
                const S* s = src[k] + i;
                for (std::uint64_t j = 0; j < kVectors; ++j) a[j] += wk * load4(s + j * kLanes);
            }
            for (std::uint64_t j = 0; j < kVectors; ++j)
                for (std::uint64_t l = 0; l < kLanes; ++l) o[i + j * kLanes + l] = to_sample<T>(a[j][l]);
        }
        for (; i < len; ++i) {
            float v = 0.0f;
            for (std::uint32_t k = 0; k < n; ++k) v += w[k] * float(src[k][i]);
            o[i] = to_sample<T>(v);
        }
    }
}

// Rows are filtered in strips of this many; decoded rows arrive strip by strip.
constexpr std::uint64_t kStrip = 64;

// Rows stored strip by strip, each strip allocated only once its rows exist,
// so memory follows the data actually decoded, never a size a header claims.
template <typename S>
struct StripRows {
    std::uint64_t stride = 0;  // samples per row
    std::uint64_t height = 0;
    std::vector<std::unique_ptr<S[]>> strips;

    StripRows(std::uint64_t row_samples, std::uint64_t rows)
        : stride(row_samples), height(rows), strips((rows + kStrip - 1) / kStrip) {}
    std::uint64_t rows_in(std::uint64_t strip) const { return std::min(kStrip, height - strip * kStrip); }
    S* make(std::uint64_t strip) {
        strips[strip].reset(new S[rows_in(strip) * stride]);
        return strips[strip].get();
    }
    S* row(std::uint64_t y) const { return strips[y / kStrip].get() + (y % kStrip) * stride; }
    std::vector<const S*> row_table() const {
        std::vector<const S*> table(height);
        for (std::uint64_t y = 0; y < height; ++y) table[y] = row(y);
        return table;
    }
};

// Output rows handed out per task in the vertical pass.
constexpr std::uint64_t kRowsPerTask = 8;

// The horizontal half done, brings `mid` (float rows, NW*C samples each) to
// the target height.
template <typename T, typename S>
void vertical_pass(const std::vector<const S*>& rows, std::uint64_t len, Size from, Size to, T* out, unsigned threads) {
    if (from.height == to.height) {  // only the width changed: round the filtered rows
        parallel_for(to.height, threads, [&](std::size_t y) {
            const S* s = rows[y];
            T* o = out + y * len;
            for (std::uint64_t i = 0; i < len; ++i) o[i] = to_sample<T>(float(s[i]));
        });
        return;
    }
    const AxisWeights wy = axis_weights(from.height, to.height);
    const std::uint64_t tasks = (to.height + kRowsPerTask - 1) / kRowsPerTask;
    parallel_for(tasks, threads, [&](std::size_t t) {
        const std::uint64_t y0 = t * kRowsPerTask, y1 = std::min<std::uint64_t>(to.height, y0 + kRowsPerTask);
        vertical_rows<S, T>(rows.data(), len, wy, out, y0, y1);
    });
}

template <typename T>
std::vector<T> resize_in_memory(const T* src, Size from, unsigned C, Size to) {
    const std::uint64_t W = from.width, H = from.height, NW = to.width, NH = to.height;
    std::vector<T> out(NW * NH * C);
    if (W == 0 || H == 0 || NW == 0 || NH == 0) return out;
    if (W == NW && H == NH) {
        std::copy(src, src + W * H * C, out.begin());
        return out;
    }
    const unsigned threads = worker_count();
    if (W == NW) {
        std::vector<const T*> rows(H);
        for (std::uint64_t y = 0; y < H; ++y) rows[y] = src + y * W * C;
        vertical_pass<T, T>(rows, W * C, from, to, out.data(), threads);
        return out;
    }
    const AxisWeights wx = axis_weights(from.width, to.width);
    std::vector<float> mid(H * NW * C);
    parallel_for(H, threads, [&](std::size_t y) {
        thread_local std::vector<f4> wide;
        horizontal_row(src + y * W * C, W, C, wx, mid.data() + y * NW * C, wide);
    });
    std::vector<const float*> rows(H);
    for (std::uint64_t y = 0; y < H; ++y) rows[y] = mid.data() + y * NW * C;
    vertical_pass<T, float>(rows, NW * C, from, to, out.data(), threads);
    return out;
}

}  // namespace

std::vector<std::uint8_t> lanczos3_resize(const std::uint8_t* pixels, Size from, unsigned channels, Size to) {
    return resize_in_memory(pixels, from, channels, to);
}
std::vector<std::uint16_t> lanczos3_resize(const std::uint16_t* pixels, Size from, unsigned channels, Size to) {
    return resize_in_memory(pixels, from, channels, to);
}

// ---- decoding with libvips -------------------------------------------------

namespace {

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

// The latest warning libvips gave since the last `take_warning`: the PNG
// decoder's own words for what is wrong ("not enough data") arrive as a
// warning just before the failure itself.
std::mutex warning_lock;
std::string last_warning;

std::string take_warning() {
    std::lock_guard guard(warning_lock);
    return std::exchange(last_warning, std::string());
}

void init_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("kq-convert") != 0) vips_error_clear();
        // Never keep decoded images around between calls.
        vips_cache_set_max(0);
        // Failures come back as error values; the library's own console
        // warnings ("Not a PNG file") would only repeat them. The latest one
        // is kept to explain a failure that follows.
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                          [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
                              std::lock_guard guard(warning_lock);
                              if (message) last_warning = message;
                          },
                          nullptr);
    });
}

// A decoding failure: libvips's message over the decoder's warning, if any.
support::Error decode_failure(const char* fallback) {
    std::string text = vips_failure(fallback);
    std::string warning = take_warning();
    if (warning.empty() || warning == text) return support::Error(std::move(text));
    return support::Error(std::move(warning)).context(std::move(text));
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

// The resized pixels, row by row.
template <typename T>
struct Pixels {
    Size size;
    std::unique_ptr<T[]> whole;  // one block holding the image
    std::vector<const T*> rows;
};

// Decodes every row of `im` strip by strip (the PNG decoder runs on this
// thread, in order) and, while later strips decode, filters the strips
// already decoded horizontally on the other cores; then filters vertically
// into the target size (which differs from the source's).
// The first row that cannot be decoded ends it: nothing half-decoded is
// ever passed on.
template <typename T>
support::Result<Pixels<T>> decode_and_resize(VipsImage* im, Size from, unsigned C, Size to) {
    const std::uint64_t W = from.width, H = from.height, NW = to.width;
    const bool do_x = W != NW;
    const unsigned threads = worker_count();
    StripRows<T> src(W * C, H);
    StripRows<float> mid(NW * C, do_x ? H : 0);
    AxisWeights wx;
    if (do_x) wx = axis_weights(from.width, to.width);

    const std::uint64_t strips = src.strips.size();
    std::mutex lock;
    std::condition_variable ready_cv;
    std::uint64_t strips_ready = 0;
    bool failed = false;
    std::optional<support::Error> worker_error;
    std::atomic<std::uint64_t> next_strip{0};
    auto worker = [&] {
        std::vector<f4> wide;
        for (;;) {
            const std::uint64_t strip = next_strip.fetch_add(1);
            if (strip >= strips) return;
            {
                std::unique_lock guard(lock);
                ready_cv.wait(guard, [&] { return failed || strips_ready > strip; });
                if (failed) return;
            }
            try {
                float* out = mid.make(strip);
                const std::uint64_t n = src.rows_in(strip);
                for (std::uint64_t r = 0; r < n; ++r)
                    horizontal_row(src.row(strip * kStrip + r), W, C, wx, out + r * NW * C, wide);
                src.strips[strip].reset();  // the source rows are not needed again
            } catch (const std::bad_alloc&) {
                std::lock_guard guard(lock);
                failed = true;
                if (!worker_error) worker_error = support::Error("out of memory");
                ready_cv.notify_all();
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    if (do_x) {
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
            if (fail) failed = true;
            strips_ready = strips;
        }
        ready_cv.notify_all();
        for (auto& th : pool) th.join();
        pool.clear();
    };

    // Whatever happens below, the workers are stopped before this returns.
    struct Joiner {
        std::function<void()> stop;
        ~Joiner() { stop(); }
    } joiner{[&] { stop_workers(true); }};

    std::optional<support::Error> decode_error;
    VipsRegion* region = vips_region_new(im);
    if (!region) decode_error = decode_failure("decoding failed");
    const std::uint64_t row_bytes = W * C * sizeof(T);
    for (std::uint64_t strip = 0; strip < strips && !decode_error; ++strip) {
        {
            std::lock_guard guard(lock);
            if (failed) break;
        }
        const std::uint64_t y0 = strip * kStrip, n = src.rows_in(strip);
        T* block = nullptr;
        try {
            block = src.make(strip);
        } catch (const std::bad_alloc&) {
            decode_error = support::Error("out of memory");
            break;
        }
        VipsRect rect{0, int(y0), int(W), int(n)};
        if (vips_region_prepare(region, &rect) != 0) {
            decode_error = decode_failure("decoding failed");
            break;
        }
        for (std::uint64_t r = 0; r < n; ++r)
            std::memcpy(reinterpret_cast<unsigned char*>(block) + r * row_bytes,
                        VIPS_REGION_ADDR(region, 0, int(y0 + r)), row_bytes);
        {
            std::lock_guard guard(lock);
            strips_ready = strip + 1;
        }
        ready_cv.notify_all();
    }
    if (region) g_object_unref(region);
    if (decode_error) return std::move(*decode_error);
    if (do_x && pool.empty()) {  // no worker could be started: filter here
        next_strip = 0;
        {
            std::lock_guard guard(lock);
            strips_ready = strips;
        }
        worker();
    }
    stop_workers(false);
    if (worker_error) return std::move(*worker_error);

    Pixels<T> px;
    px.size = to;
    const std::uint64_t len = std::uint64_t(to.width) * C;
    try {
        px.whole.reset(new T[len * to.height]);
        if (do_x)
            vertical_pass<T, float>(mid.row_table(), len, from, to, px.whole.get(), threads);
        else
            vertical_pass<T, T>(src.row_table(), len, from, to, px.whole.get(), threads);
    } catch (const std::bad_alloc&) {
        return support::Error("out of memory");
    }
    px.rows.resize(to.height);
    for (std::uint64_t y = 0; y < to.height; ++y) px.rows[y] = px.whole.get() + y * len;
    return px;
}

// ---- encoding ----------------------------------------------------------------

struct Encoder {
    const char* extension;
    int (*encode)(VipsImage*, void**, size_t*);  // nullptr: the PNG encoder of our own
};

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
    {"png", nullptr},    {"jpg", save_jpeg},  {"jpeg", save_jpeg}, {"webp", save_webp}, {"gif", save_gif},
    {"tif", save_tiff},  {"tiff", save_tiff}, {"hdr", save_hdr},   {"ppm", save_ppm},   {"pgm", save_ppm},
    {"pnm", save_ppm},
};

const Encoder* encoder_for(const std::string& extension) {
    for (const auto& e : kEncoders)
        if (extension == e.extension) return &e;
    return nullptr;
}

support::Error save_error(support::Error cause) { return std::move(cause).context("Failed to save output image"); }
support::Error save_error(std::string cause) { return save_error(support::Error(std::move(cause))); }

// Encodes the pixels in the format `encoder` names, handing the bytes to `sink`.
template <typename T>
support::Status encode(const Pixels<T>& px, unsigned C, VipsInterpretation interpretation, const Encoder& encoder,
                       const std::function<support::Status(std::string_view)>& sink) {
    if (!encoder.encode) {
        PixelRows rows;
        rows.width = px.size.width;
        rows.height = px.size.height;
        rows.channels = C;
        rows.bytes_per_sample = sizeof(T);
        rows.rows.reserve(px.rows.size());
        for (const T* r : px.rows) rows.rows.push_back(reinterpret_cast<const unsigned char*>(r));
        return encode_png(rows, worker_count(), sink);
    }
    // The other formats go through libvips, from one block of memory.
    const std::uint64_t row_bytes = std::uint64_t(px.size.width) * C * sizeof(T);
    const void* data = px.whole.get();
    const VipsBandFormat format = sizeof(T) == 1 ? VIPS_FORMAT_UCHAR : VIPS_FORMAT_USHORT;
    ImageRef made(vips_image_new_from_memory(data, row_bytes * px.size.height, int(px.size.width),
                                             int(px.size.height), int(C), format));
    if (!made.image) return support::Error(vips_failure("cannot build the image to encode"));
    VipsImage* tagged = nullptr;
    if (vips_copy(made.image, &tagged, "interpretation", interpretation, nullptr) != 0)
        return support::Error(vips_failure("cannot build the image to encode"));
    ImageRef result(tagged);
    void* encoded = nullptr;
    size_t encoded_size = 0;
    if (encoder.encode(result.image, &encoded, &encoded_size) != 0) return support::Error(vips_failure("encoding failed"));
    auto st = sink(std::string_view(static_cast<const char*>(encoded), encoded_size));
    g_free(encoded);
    return st;
}

// Images whose pixel buffers would pass this many bytes are refused rather
// than attempted (a typo such as --width 4000000000 would otherwise ask for
// terabytes).
constexpr std::uint64_t kMaxImageBytes = std::uint64_t(8) << 30;
// The largest PNG file read.
constexpr std::uint64_t kMaxInputBytes = std::uint64_t(2) << 30;

// What the PNG decoder leaves unchecked: it stops inflating the image data
// as soon as the rows are complete, so the end of the zlib stream and its
// Adler-32 checksum are never looked at. This inflates the data of the IDAT
// chunks once more, whole, on a thread of its own while the conversion runs
// (the chunks' own CRCs and structure are the decoder's to check).
class ImageDataCheck {
public:
    explicit ImageDataCheck(std::string_view png) : png_(png) {
        try {
            thread_ = std::thread([this] { result_ = run(); });
        } catch (const std::system_error&) {
            // no thread to be had: checked when the result is asked for
        }
    }
    ~ImageDataCheck() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ImageDataCheck(const ImageDataCheck&) = delete;
    ImageDataCheck& operator=(const ImageDataCheck&) = delete;

    // Waits for the check; the error is the input's.
    support::Status result() {
        if (thread_.joinable())
            thread_.join();
        else if (!result_)
            result_ = run();
        if (!*result_) return {};  // nothing wrong
        return support::Error(**result_).context("Failed to open input image");
    }

private:
    // Nothing when the data is whole, else what is wrong with it.
    std::optional<std::string> run() {
        z_stream z{};
        if (inflateInit(&z) != Z_OK) return std::string("cannot check the compressed image data");
        std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[kScratch]);
        if (!scratch) {
            inflateEnd(&z);
            return std::string("out of memory");
        }
        int rc = Z_OK;
        std::size_t at = 8;  // past the signature
        while (rc != Z_STREAM_END && at + 12 <= png_.size() && !stop_) {
            const auto* p = reinterpret_cast<const unsigned char*>(png_.data()) + at;
            const std::uint64_t length = std::uint64_t(p[0]) << 24 | std::uint64_t(p[1]) << 16 | p[2] << 8 | p[3];
            if (length > png_.size() - at - 12) break;  // a cut chunk: the decoder reports it
            const std::string_view type = png_.substr(at + 4, 4);
            at += 12 + length;
            if (type == "IEND") break;
            if (type != "IDAT") continue;
            z.next_in = const_cast<unsigned char*>(p + 8);
            z.avail_in = static_cast<uInt>(length);
            while (z.avail_in > 0 && !stop_) {
                z.next_out = scratch.get();
                z.avail_out = kScratch;
                rc = inflate(&z, Z_NO_FLUSH);
                if (rc == Z_STREAM_END) break;
                if (rc != Z_OK && rc != Z_BUF_ERROR) {
                    std::string why = z.msg ? z.msg : "the compressed image data is damaged";
                    inflateEnd(&z);
                    return why;
                }
            }
        }
        inflateEnd(&z);
        if (rc != Z_STREAM_END && !stop_) return std::string("the compressed image data ends before its checksum");
        return std::nullopt;
    }

    static constexpr uInt kScratch = 256 << 10;
    std::string_view png_;
    std::atomic<bool> stop_{false};
    std::optional<std::optional<std::string>> result_;
    std::thread thread_;
};

using Sink = std::function<support::Status(std::string_view)>;

// Writes what `produce` hands its sink to `output` (through `temporary` when
// given) and replaces the target with it once whole and on disk, and once
// `check` has found the input's image data whole. `produce` returns its
// errors with their context ("Failed to open input image" or "Failed to save
// output image").
support::Status write_output(const std::filesystem::path& output, const std::filesystem::path* temporary,
                             ImageDataCheck& check, const std::function<support::Status(const Sink&)>& produce) {
    auto file = temporary ? OutputFile::create(output, *temporary) : OutputFile::replacing(output);
    if (!file) return save_error(std::move(file).error());
    support::Status written;
    try {
        if (file->writes_directly()) {
            // A device or FIFO gets nothing until the whole output is there.
            std::string whole;
            written = produce([&](std::string_view bytes) -> support::Status {
                whole.append(bytes);
                return {};
            });
            if (written) written = check.result();
            if (written) {
                if (auto st = file->write(whole); !st) written = save_error(std::move(st).error());
            }
        } else {
            written = produce([&](std::string_view bytes) { return file->write(bytes); });
        }
    } catch (const std::bad_alloc&) {
        written = save_error("out of memory");
    }
    if (!written) return written;
    if (auto finished = file->finish(); !finished) return save_error(std::move(finished).error());
    if (auto checked = check.result(); !checked) return checked;
    if (auto replaced = file->replace(); !replaced)
        return std::move(replaced).error().context(temporary ? "Failed to replace original file"
                                                             : "Failed to save output image");
    return {};
}

template <typename T>
support::Status convert_pixels(VipsImage* im, Size from, unsigned C, Size to, const Encoder& encoder,
                               const std::filesystem::path& output, const std::filesystem::path* temporary,
                               ImageDataCheck& check) {
    auto px = decode_and_resize<T>(im, from, C, to);
    if (!px) return std::move(px).error().context("Failed to open input image");

    return write_output(output, temporary, check, [&](const Sink& sink) -> support::Status {
        support::Status written;
        try {
            written = encode(*px, C, vips_image_get_interpretation(im), encoder, sink);
        } catch (const std::bad_alloc&) {
            written = support::Error("out of memory");
        }
        if (!written) return save_error(std::move(written).error());
        return {};
    });
}

// Whether the rows of an image were asked of the PNG decoder and it failed.
int watch_generate(VipsRegion* out, void* seq, void*, void* failed, gboolean*) {
    VipsRegion* in = static_cast<VipsRegion*>(seq);
    const VipsRect* r = &out->valid;
    if (vips_region_prepare(in, r) != 0) {
        static_cast<std::atomic<bool>*>(failed)->store(true);
        return -1;
    }
    return vips_region_region(out, in, r, r->left, r->top);
}

// `im` unchanged, with `failed` set when a row of it cannot be decoded (so
// that an encoder's failure can be told from the decoder's). `im` must
// outlive the result.
VipsImage* watch_decoding(VipsImage* im, std::atomic<bool>* failed) {
    VipsImage* out = vips_image_new();
    if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, im, nullptr) != 0 ||
        vips_image_generate(out, vips_start_one, watch_generate, vips_stop_one, im, failed) != 0) {
        g_object_unref(out);
        return nullptr;
    }
    return out;
}

// The image at its own size in a format libvips encodes: the decoded rows go
// straight to the encoder as they come (sequentially, failing at the first
// damaged row), so the pixels are never all held at once. The encoded bytes
// are complete before the output is opened.
support::Status save_unchanged(VipsImage* im, const Encoder& encoder, const std::filesystem::path& output,
                               const std::filesystem::path* temporary, ImageDataCheck& check) {
    std::atomic<bool> failed{false};
    ImageRef watched(watch_decoding(im, &failed));
    if (!watched.image) return save_error(vips_failure("cannot build the image to encode"));
    void* encoded = nullptr;
    size_t encoded_size = 0;
    const int encoded_rc = encoder.encode(watched.image, &encoded, &encoded_size);
    std::unique_ptr<void, void (*)(gpointer)> hold(encoded, g_free);
    // A row that failed to decode fails the conversion even when the encoder
    // did not pass the failure on (a damaged end found after the last row).
    if (failed) return decode_failure("decoding failed").context("Failed to open input image");
    if (encoded_rc != 0) return save_error(vips_failure("encoding failed"));
    return write_output(output, temporary, check, [&](const Sink& sink) -> support::Status {
        if (auto st = sink(std::string_view(static_cast<const char*>(encoded), encoded_size)); !st)
            return save_error(std::move(st).error());
        return {};
    });
}

// Decoded rows handed to the PNG encoder as they come: the decoder (on the
// thread that converts) keeps at most `keep` rows the encoder has not yet
// released, and waits for the encoder when it is that far ahead.
class DecodedRows final : public RowSource {
public:
    DecodedRows(std::uint64_t row_bytes, std::uint64_t height, std::uint64_t keep)
        : row_bytes_(row_bytes), height_(height), keep_(keep), strips_((height + kStrip - 1) / kStrip) {}

    std::uint64_t strips() const { return strips_.size(); }
    std::uint64_t rows_in(std::uint64_t strip) const { return std::min(kStrip, height_ - strip * kStrip); }

    bool wait_rows(std::uint64_t end) override {
        std::unique_lock guard(lock_);
        cv_.wait(guard, [&] { return decoded_ >= end || failed_ || cancelled_; });
        return decoded_ >= end && !failed_ && !cancelled_;
    }
    const unsigned char* row(std::uint64_t y) override {
        return strips_[y / kStrip].get() + (y % kStrip) * row_bytes_;
    }
    void release_below(std::uint64_t first) override {
        {
            std::lock_guard guard(lock_);
            released_ = std::max(released_, first);
            for (; freed_ < strips_.size() && (freed_ + 1) * kStrip <= released_; ++freed_) strips_[freed_].reset();
        }
        cv_.notify_all();
    }
    void cancel() override {
        {
            std::lock_guard guard(lock_);
            cancelled_ = true;
        }
        cv_.notify_all();
    }

    // For the decoder: room for the rows of `strip`, once the encoder has
    // released enough; nullptr when the encoding has stopped. Throws
    // std::bad_alloc.
    unsigned char* make(std::uint64_t strip) {
        {
            std::unique_lock guard(lock_);
            const std::uint64_t end = strip * kStrip + rows_in(strip);
            cv_.wait(guard, [&] { return cancelled_ || end <= released_ + keep_; });
            if (cancelled_) return nullptr;
        }
        std::unique_ptr<unsigned char[]> block(new unsigned char[rows_in(strip) * row_bytes_]);
        std::lock_guard guard(lock_);
        strips_[strip] = std::move(block);
        return strips_[strip].get();
    }
    // The decoder never waits: every row is kept until released.
    void keep_everything() {
        std::lock_guard guard(lock_);
        keep_ = height_;
    }
    // Rows [0, end) are decoded.
    void publish(std::uint64_t end) {
        {
            std::lock_guard guard(lock_);
            decoded_ = end;
        }
        cv_.notify_all();
    }
    // No further rows will come.
    void fail() {
        {
            std::lock_guard guard(lock_);
            failed_ = true;
        }
        cv_.notify_all();
    }

private:
    const std::uint64_t row_bytes_, height_;
    std::uint64_t keep_;
    std::vector<std::unique_ptr<unsigned char[]>> strips_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::uint64_t decoded_ = 0, released_ = 0, freed_ = 0;
    bool failed_ = false, cancelled_ = false;
};

// The image at its own size as PNG: the rows are decoded strip by strip on
// this thread while the encoder compresses and writes those already there,
// so only a few strips are held at a time. The output is identical to the
// encoding of the whole image at once. The first row that cannot be decoded
// fails the conversion (the output written so far is a temporary, removed).
template <typename T>
support::Status stream_png(VipsImage* im, Size size, unsigned C, const std::filesystem::path& output,
                           const std::filesystem::path* temporary, ImageDataCheck& check) {
    const unsigned threads = worker_count();
    const std::uint64_t row_bytes = std::uint64_t(size.width) * C * sizeof(T), line = row_bytes + 1;
    // Enough for the rows of the pieces every thread compresses, a window
    // of earlier rows before each, and a strip being decoded.
    const std::uint64_t piece_rows = std::max<std::uint64_t>(1, (std::uint64_t(2) << 20) / line);
    const std::uint64_t keep = (threads + 1) * piece_rows + (32768 + line - 1) / line + 2 * kStrip;
    PixelRows shape;
    shape.width = size.width;
    shape.height = size.height;
    shape.channels = C;
    shape.bytes_per_sample = sizeof(T);

    DecodedRows rows(row_bytes, size.height, keep);

    return write_output(output, temporary, check, [&](const Sink& sink) -> support::Status {
        support::Status encoded;
        std::thread encoder;
        try {
            encoder = std::thread([&] {
                encoded = encode_png(shape, rows, threads, sink);
                rows.cancel();  // whatever happened, no further rows are wanted
            });
        } catch (const std::system_error&) {
            rows.keep_everything();  // no thread to be had: decode everything, then encode
        }
        std::optional<support::Error> decode_error;
        VipsRegion* region = vips_region_new(im);
        if (!region) decode_error = decode_failure("decoding failed");
        for (std::uint64_t strip = 0; strip < rows.strips() && !decode_error; ++strip) {
            const std::uint64_t y0 = strip * kStrip, n = rows.rows_in(strip);
            unsigned char* block = nullptr;
            try {
                block = rows.make(strip);
            } catch (const std::bad_alloc&) {
                decode_error = support::Error("out of memory");
                break;
            }
            if (!block) break;  // the encoding failed
            VipsRect rect{0, int(y0), int(size.width), int(n)};
            if (vips_region_prepare(region, &rect) != 0) {
                decode_error = decode_failure("decoding failed");
                break;
            }
            for (std::uint64_t r = 0; r < n; ++r)
                std::memcpy(block + r * row_bytes, VIPS_REGION_ADDR(region, 0, int(y0 + r)), row_bytes);
            rows.publish(y0 + n);
        }
        if (region) g_object_unref(region);
        if (decode_error) rows.fail();
        if (encoder.joinable())
            encoder.join();
        else if (!decode_error)
            encoded = encode_png(shape, rows, threads, sink);
        if (decode_error) return std::move(*decode_error).context("Failed to open input image");
        if (!encoded) return save_error(std::move(encoded).error());
        return {};
    });
}

}  // namespace

support::Status convert_image(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                              const std::filesystem::path& input, const std::filesystem::path& output,
                              const std::filesystem::path* temporary) {
    init_vips();
    auto bytes = support::read_file(input, kMaxInputBytes);
    if (!bytes) return std::move(bytes).error().context("Failed to open input image");

    // The PNG loader alone: the content is never sniffed, so a file named .png
    // that holds another format fails here and reaches no other decoder. Any
    // damage (a stream cut short, bad data, a chunk CRC that does not match)
    // fails the decoding instead of turning into black rows; the zlib
    // stream's Adler-32, which the decoder never reaches, is checked beside it.
    VipsImage* loaded = nullptr;
    take_warning();
    if (vips_pngload_buffer(bytes->data(), bytes->size(), &loaded, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                            VIPS_FAIL_ON_ERROR, nullptr) != 0)
        return decode_failure("not a PNG image").context("Failed to open input image");
    // libvips decodes lazily from the buffer: the bytes stay alive until the
    // image has been decoded.
    ImageRef source(loaded);

    VipsImage* im = source.image;
    const VipsBandFormat format = vips_image_get_format(im);
    if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT)
        return support::Error("unexpected sample format").context("Failed to open input image");
    const Size from{static_cast<std::uint32_t>(vips_image_get_width(im)),
                    static_cast<std::uint32_t>(vips_image_get_height(im))};
    const unsigned bands = static_cast<unsigned>(vips_image_get_bands(im));
    if (bands < 1 || bands > 4) return support::Error("unexpected band count").context("Failed to open input image");
    const Size to = target_size(from, width, height);
    // An output nothing can be written to fails before any work is done.
    const std::string ext = lower_extension(output);
    const Encoder* encoder = encoder_for(ext);
    if (!encoder) return save_error("no image format is known for the extension \"" + ext + "\"");

    if (!(to == from)) {
        const std::uint64_t sample = format == VIPS_FORMAT_UCHAR ? 1 : 2;
        const std::uint64_t out_bytes = std::uint64_t(to.width) * to.height * bands * sample;
        const std::uint64_t mid_bytes = std::uint64_t(to.width) * from.height * bands * sizeof(float);
        if (to.width > VIPS_MAX_COORD || to.height > VIPS_MAX_COORD || out_bytes > kMaxImageBytes ||
            mid_bytes > kMaxImageBytes)
            return support::Error("cannot resize to " + std::to_string(to.width) + "x" +
                                  std::to_string(to.height) + ": the image would be too large");
    }
    ImageDataCheck check(std::string_view(bytes->data(), bytes->size()));
    if (to == from && encoder->encode) return save_unchanged(im, *encoder, output, temporary, check);
    try {
        if (to == from) {
            if (format == VIPS_FORMAT_UCHAR) return stream_png<std::uint8_t>(im, from, bands, output, temporary, check);
            return stream_png<std::uint16_t>(im, from, bands, output, temporary, check);
        }
        if (format == VIPS_FORMAT_UCHAR)
            return convert_pixels<std::uint8_t>(im, from, bands, to, *encoder, output, temporary, check);
        return convert_pixels<std::uint16_t>(im, from, bands, to, *encoder, output, temporary, check);
    } catch (const std::bad_alloc&) {
        return support::Error("cannot convert the image: out of memory");
    }
}

}  // namespace kq::convert
