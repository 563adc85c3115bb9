// png_bench: sctool's PNG writer at each level against a reference writer (libpng, zlib level
// 7, every filter chosen per row by libpng's heuristic), on the same 4096 x 3072 photo-like rows.
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imageio/png/png_io.h"
#include "imageio/registry.h"

namespace ImageIo = Tessarine::ImageIo;

namespace {

constexpr std::uint32_t kWidth = 4096;
constexpr std::uint32_t kHeight = 3072;
constexpr int kChannels = 3;

// A smooth scene, 60 soft-edged shaded ellipses over gradients, plus sensor-like noise of
// about 1.5 levels (a sum of four uniform values per sample). The same bytes on every run.
const std::vector<std::uint8_t>& Scene() {
    // Built once, on the first call. The benchmarks call Scene() ahead of their loops so that this
    // work is not timed.
    static const std::vector<std::uint8_t> scene = [] {
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        const auto uniform = [&] {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            return static_cast<double>((state * 0x2545F4914F6CDD1Dull) >> 11) * 0x1p-53;
        };
        const int w = kWidth, h = kHeight;
        // Kept as floats until every shape is blended, so that rounding does not build up and
        // shaded colours may pass 255 on the way.
        std::vector<float> light(std::size_t{kWidth} * kHeight * kChannels);
        for (int y = 0; y < h; ++y) {
            const double v = static_cast<double>(y) / h;
            for (int x = 0; x < w; ++x) {
                const double u = static_cast<double>(x) / w;
                float* p = &light[(static_cast<std::size_t>(y) * w + x) * kChannels];
                p[0] = static_cast<float>(70 + 90 * v + 20 * u + 8 * std::sin(7 * u + 3 * v));
                p[1] = static_cast<float>(110 + 60 * v - 15 * u + 6 * std::sin(5 * v - 4 * u));
                p[2] = static_cast<float>(200 - 120 * v + 10 * std::cos(6 * u));
            }
        }
        for (int shape = 0; shape < 60; ++shape) {
            const double cx = uniform() * w, cy = uniform() * h;
            // The half-width is 3 to 23 percent of the frame's width, and the half-height 0.5 to
            // 1.5 times that.
            const double rx = (0.03 + 0.2 * uniform()) * w, ry = rx * (0.5 + uniform());
            const double soft = 0.05 + 0.4 * uniform();
            const double colour[3] = {255 * uniform(), 255 * uniform(), 255 * uniform()};
            const double opacity = 0.4 + 0.6 * uniform();
            const double gx = uniform() - 0.5, gy = uniform() - 0.5;
            // The ellipse's bounding box, cut to the frame; x1 and y1 are exclusive, hence the
            // added 1.
            const int x0 = std::max(0, static_cast<int>(cx - rx));
            const int x1 = std::min(w, static_cast<int>(cx + rx) + 1);
            const int y0 = std::max(0, static_cast<int>(cy - ry));
            const int y1 = std::min(h, static_cast<int>(cy + ry) + 1);
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x) {
                    const double dx = (x - cx) / rx, dy = (y - cy) / ry;
                    // Distance scaled so that the rim lies at 1 whatever the radii; the corners of
                    // the box fall outside it.
                    const double d = std::sqrt(dx * dx + dy * dy);
                    if (d >= 1) continue;
                    // Ramps from 0 at the rim to 1 at depth `soft`, then smooths the ramp so it
                    // has no visible crease at either end. With soft 0.25 and d 0.9, t is 0.4,
                    // which smooths to 0.352 before opacity scales it.
                    double t = std::clamp((1 - d) / soft, 0.0, 1.0);
                    t = t * t * (3 - 2 * t) * opacity;
                    // A linear light across the shape; with gx and gy within a half of zero, it
                    // stays between about 0.75 and 1.25.
                    const double shade = 1 + 0.35 * (gx * dx + gy * dy);
                    float* p = &light[(static_cast<std::size_t>(y) * w + x) * kChannels];
                    for (int c = 0; c < kChannels; ++c)
                        p[c] = static_cast<float>(p[c] * (1 - t) + colour[c] * shade * t);
                }
            }
        }
        std::vector<std::uint8_t> bytes(light.size());
        for (std::size_t i = 0; i < light.size(); ++i) {
            // Four uniform values have mean 2 and standard deviation 0.577, so subtracting 2
            // centres the sum, 1.732 brings the deviation to 1 and 1.5 sets the level.
            const double noise = (uniform() + uniform() + uniform() + uniform() - 2) * 1.5 * 1.732;
            // Clamped before the cast, since 258 would otherwise wrap to 2. lround gives a long,
            // so the limits are longs as well.
            bytes[i] =
                static_cast<std::uint8_t>(std::clamp(std::lround(light[i] + noise), 0l, 255l));
        }
        return bytes;
    }();
    return scene;
}

// Points into the shared scene, so it stays valid for the whole run; y must be below kHeight,
// which is not checked.
const std::uint8_t* Row(std::uint32_t y) {
    return Scene().data() + std::size_t{y} * kWidth * kChannels;
}

// A FILE that counts what is written to it and keeps none of it.
struct Sink {
    // Grows over all iterations of a benchmark; Finish divides it by their number.
    std::uint64_t bytes = 0;
};

// Reports the full size as written, because stdio takes a smaller figure for a write error.
ssize_t CountWrite(void* cookie, const char*, std::size_t size) {
    static_cast<Sink*>(cookie)->bytes += size;
    return static_cast<ssize_t>(size);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The stream keeps a pointer to the sink, which must outlive it. stdio buffers the writes, so the
// count is complete only after a flush or close.
std::unique_ptr<std::FILE, FileCloser> OpenSink(Sink& sink) {
    const cookie_io_functions_t functions{nullptr, CountWrite, nullptr, nullptr};
    return std::unique_ptr<std::FILE, FileCloser>(fopencookie(&sink, "w", functions));
}

// libpng requires that an error handler does not return, so this jumps back to the setjmp in
// WriteReference, which then sees 1.
void OnPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// The reference: zlib level 7, all five filters with libpng's heuristic, the default strategy
// (or, with `libpngStrategy`, the one libpng itself picks for filtered rows).
bool WriteReference(std::FILE* file, bool libpngStrategy) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, nullptr);
    png_infop info = png_create_info_struct(png);
    // Volatile because it changes after setjmp and is read after a possible longjmp, when an
    // ordinary local would have no reliable value.
    volatile bool ok = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png, 7);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
        if (!libpngStrategy) png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
        png_write_info(png, info);
        for (std::uint32_t y = 0; y < kHeight; ++y)
            png_write_row(png, const_cast<png_bytep>(Row(y)));
        png_write_end(png, nullptr);
        ok = true;
    }
    // Reached on success and after an error alike. It frees libpng's structures but leaves the
    // file to the caller.
    png_destroy_write_struct(&png, &info);
    return ok && std::fflush(file) == 0;
}

// Two iterations that wrote 40,000,000 bytes in total give bytes 20,000,000 and of_raw 0.53, the
// raw scene being 37,748,736 bytes. Throughput counts raw bytes in, not compressed bytes out, so
// levels compare fairly.
void Finish(benchmark::State& state, const Sink& sink) {
    state.counters["bytes"] = static_cast<double>(sink.bytes) / state.iterations();
    state.counters["of_raw"] =
        static_cast<double>(sink.bytes) / state.iterations() / static_cast<double>(Scene().size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Scene().size()));
}

void BM_Reference(benchmark::State& state) {
    Scene();
    Sink sink;
    for (auto _ : state) {
        // Opened and closed within the iteration, so the final flush is part of the measured time.
        const auto file = OpenSink(sink);
        if (!WriteReference(file.get(), state.range(0) != 0)) state.SkipWithError("libpng failed");
    }
    Finish(state, sink);
}
BENCHMARK(BM_Reference)
    ->ArgName("libpng_strategy")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void WriteThrough(benchmark::State& state, ImageIo::ImageFormat format, int level, int threads) {
    Scene();
    Sink sink;
    ImageIo::WriteOptions options;
    options.pngLevel = level;
    for (auto _ : state) {
        // Declared before the writer, so that it is destroyed after it and the writer never holds
        // a closed file.
        const auto file = OpenSink(sink);
        // Only the PNG branch passes on the thread count; for other formats `threads` has no
        // effect.
        const auto writer = format == *ImageIo::FormatFromName("png")
                                ? ImageIo::MakePngWriter(file.get(), {threads, 0})
                                : ImageIo::MakeImageWriter(format, file.get());
        bool ok = writer->Start({kWidth, kHeight, kChannels}, options);
        // Stops at the first row refused, and Finish is then not called; the message is read while
        // the writer still exists.
        for (std::uint32_t y = 0; ok && y < kHeight; ++y) ok = writer->WriteRow(Row(y));
        if (!ok || !writer->Finish()) state.SkipWithError(writer->error().c_str());
    }
    Finish(state, sink);
}

// Level -1 is the default; threads 0 the writer's own choice.
void BM_Png(benchmark::State& state) {
    WriteThrough(state, *ImageIo::FormatFromName("png"), static_cast<int>(state.range(0)),
                 static_cast<int>(state.range(1)));
}
// Real time, because the CPU time of the calling thread would leave out work done on other
// threads.
BENCHMARK(BM_Png)
    ->ArgNames({"level", "threads"})
    ->Args({-1, 0})
    ->Args({-1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({3, 0})
    ->Args({6, 0})
    ->Args({9, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Ppm(benchmark::State& state) {
    WriteThrough(state, *ImageIo::FormatFromName("ppm"), -1, 0);
}
BENCHMARK(BM_Ppm)->UseRealTime()->Unit(benchmark::kMillisecond);

// After the usual table, each run's time and size over the reference's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps a copy of each run that succeeded; a failed one has no time worth comparing. The times
    // are in each benchmark's own unit, so PrintRatios relies on all of them being registered in
    // milliseconds.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const auto bytes = run.counters.find("bytes");
            results_.push_back({run.benchmark_name(), run.GetAdjustedRealTime(),
                                bytes == run.counters.end() ? 0.0 : double(bytes->second)});
        }
    }

    // The name is matched by prefix because the library appends parts such as the real-time
    // suffix. Of several matches the last one serves, and if the reference was filtered out or
    // failed, nothing is printed.
    void PrintRatios() const {
        const Result* reference = nullptr;
        for (const Result& r : results_)
            if (r.name.starts_with("BM_Reference/libpng_strategy:0")) reference = &r;
        if (reference == nullptr) return;
        std::printf("\nAgainst %s (%.0f ms, %.0f bytes):\n", reference->name.c_str(),
                    reference->time, reference->bytes);
        for (const Result& r : results_) {
            // A run of 200 ms against 800 ms shows 4.0x, and a slower one falls below 1. A size
            // under 1 means a smaller file than the reference; the reference itself shows 1.0x and
            // 1.000.
            std::printf("  %-40s %7.1fx faster, size %.3f\n", r.name.c_str(),
                        reference->time / r.time, r.bytes / reference->bytes);
        }
    }

private:
    struct Result {
        std::string name;
        double time;
        double bytes;
    };
    std::vector<Result> results_;
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so whatever the next check still finds is unknown
    // and ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
