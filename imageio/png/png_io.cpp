// PNG reading through libpng, and a writer of its own: blocks of rows are filtered and deflated
// on worker threads, each block primed with the 32 KiB before it, and joined into one stream.
#include "imageio/png/png_io.h"

#include <png.h>
#include <zlib.h>

// SSE2 is part of every x86-64 processor, so its filter loops need no check at run time.
#if defined(__SSE2__) && defined(__x86_64__)
#define SCT_PNG_SSE2 1
#include <emmintrin.h>
#else
#define SCT_PNG_SSE2 0
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace Tessarine::ImageIo {
namespace {

constexpr int kSignatureBytes = 8;

// libpng reports errors by longjmp. Every libpng call runs inside Guarded, whose frame holds
// nothing with a destructor, so the jump skips no C++ clean-up.
void OnPngError(png_structp png, png_const_charp message) {
    auto* text = static_cast<std::string*>(png_get_error_ptr(png));
    if (text != nullptr) text->assign(message != nullptr ? message : "libpng error");
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

template <typename Body>
bool Guarded(png_structp png, Body&& body) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    body();
    return true;
}

class PngReader final : public ImageReader {
public:
    ~PngReader() override {
        if (png_ != nullptr) png_destroy_read_struct(&png_, &info_, nullptr);
    }

    bool Open(std::FILE* file, std::string& error, const ReaderOptions& options) {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &pngError_, OnPngError, OnPngWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        if (png_ == nullptr || info_ == nullptr) {
            error = "out of memory for the PNG reader";
            return false;
        }
        png_uint_32 width = 0, height = 0;
        int bitDepth = 0, colorType = 0, interlace = 0;
        bool ok = Guarded(png_, [&] {
            png_init_io(png_, file);
            png_set_sig_bytes(png_, kSignatureBytes);
            // Chunks that do not make the pixels are passed over unread, unknown ones as ever
            // and these too, so that one that claims gigabytes of text costs nothing.
            static constexpr char kUnused[] =
                "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0"
                "sPLT\0sRGB\0tEXt\0tIME\0zTXt";
            png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER,
                                        reinterpret_cast<png_const_bytep>(kUnused),
                                        static_cast<int>(sizeof kUnused / 5));
            png_read_info(png_, info_);
            png_get_IHDR(png_, info_, &width, &height, &bitDepth, &colorType, &interlace, nullptr,
                         nullptr);
            if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
            if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8)
                png_set_expand_gray_1_2_4_to_8(png_);
            if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png_);
            png_read_update_info(png_, info_);
        });
        if (!ok) {
            error = "malformed PNG: " + pngError_;
            return false;
        }
        const int channels = png_get_channels(png_, info_);
        if (channels < 1 || channels > 4 || width > std::numeric_limits<std::int32_t>::max() ||
            height > std::numeric_limits<std::int32_t>::max()) {
            error = "unsupported PNG layout";
            return false;
        }
        shape_ = ImageShape{width, height, channels};
        sourceBits_ = bitDepth;
        // A tRNS chunk becomes alpha only for palette images; elsewhere it is simply not kept.
        droppedTransparency_ =
            png_get_valid(png_, info_, PNG_INFO_tRNS) != 0 && !HasAlpha(channels);
        sixteen_ = png_get_bit_depth(png_, info_) == 16;
        interlaced_ = interlace != PNG_INTERLACE_NONE;
        rowBytes_ = png_get_rowbytes(png_, info_);
        if (interlaced_) {
            const std::uint64_t rows = height;
            const bool over = rowBytes_ != 0 && rows > options.maxMemory / rowBytes_;
            if (over) {
                const double whole = static_cast<double>(rows) * static_cast<double>(rowBytes_);
                error = "interlaced PNG of " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels needs " +
                        ByteCount(whole >= 0x1p64 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(whole)) +
                        " to decode, over the limit of " + ByteCount(options.maxMemory) +
                        " (raise it with --max-memory)";
                return false;
            }
            if (options.budget != nullptr &&
                !options.budget->Reserve(rows * rowBytes_, reservation_)) {
                error = "interlaced PNG needs " + ByteCount(rows * rowBytes_) +
                        " to decode, over the shared limit of " +
                        ByteCount(options.budget->total()) + " (raise it with --max-memory)";
                return false;
            }
        }
        return true;
    }

    bool ReadRow(std::uint8_t* samples) override {
        if (next_ >= shape_.height) return Fail("no rows left");
        const std::uint8_t* source = nullptr;
        if (interlaced_) {
            if (whole_ == nullptr && !ReadWhole()) return false;
            source = whole_.get() + next_ * rowBytes_;
        } else {
            // Eight-bit rows go straight into the caller's row.
            std::uint8_t* destination = samples;
            if (sixteen_) {
                if (row_ == nullptr) row_.reset(new (std::nothrow) std::uint8_t[rowBytes_]);
                if (row_ == nullptr) return Fail("out of memory for a row");
                destination = row_.get();
            }
            if (!Guarded(png_, [&] { png_read_row(png_, destination, nullptr); }))
                return Fail(pngError_.c_str());
            source = destination;
        }
        const std::size_t count = static_cast<std::size_t>(shape_.SamplesPerRow());
        if (sixteen_) {
            for (std::size_t i = 0; i < count; ++i)
                samples[i] =
                    ScaleSample(std::uint32_t{source[2 * i]} << 8 | source[2 * i + 1], 65535);
        } else if (source != samples) {
            std::memcpy(samples, source, count);
        }
        ++next_;
        return true;
    }

private:
    bool Fail(const char* what) {
        error_ = "PNG row " + std::to_string(next_) + " of " + std::to_string(shape_.height) +
                 ": " + what;
        return false;
    }

    bool ReadWhole() {
        const std::size_t rows = shape_.height;
        if (rowBytes_ != 0 && rows > std::numeric_limits<std::size_t>::max() / rowBytes_)
            return Fail("interlaced image too large to hold");
        whole_.reset(new (std::nothrow) std::uint8_t[rows * rowBytes_]);
        std::unique_ptr<png_bytep[]> pointers(new (std::nothrow) png_bytep[rows]);
        if (whole_ == nullptr || pointers == nullptr) {
            whole_.reset();
            return Fail("out of memory for the whole interlaced image");
        }
        for (std::size_t r = 0; r < rows; ++r) pointers[r] = whole_.get() + r * rowBytes_;
        png_bytepp list = pointers.get();
        if (!Guarded(png_, [&] { png_read_image(png_, list); })) {
            whole_.reset();
            return Fail(pngError_.c_str());
        }
        return true;
    }

    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::string pngError_;
    bool sixteen_ = false;
    bool interlaced_ = false;
    std::size_t rowBytes_ = 0;
    std::unique_ptr<std::uint8_t[]> row_;
    MemoryBudget::Reservation reservation_;  // for whole_, which goes first
    std::unique_ptr<std::uint8_t[]> whole_;
    std::uint32_t next_ = 0;
};

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// How a level filters and deflates.
struct Method {
    enum Filtering { kUnfiltered, kAbove, kAdaptive } filtering;
    int zlibLevel;
    int strategy;
    bool alsoRunLength;  // deflate each block run-length too and keep the smaller
};

// Photographs carry sensor noise, which leaves LZ77 few matches worth finding: run-length
// deflate is the fastest there and about the smallest. Levels 3 to 9 search for matches as
// well, for drawings and flat areas, and keep the smaller result, so they never lose to 2.
constexpr int kDefaultLevel = 2;

Method MethodOf(int level) {
    if (level == 0) return {Method::kUnfiltered, 0, Z_DEFAULT_STRATEGY, false};
    if (level == 1) return {Method::kAbove, 1, Z_RLE, false};
    if (level == 2) return {Method::kAdaptive, 1, Z_RLE, false};
    return {Method::kAdaptive, level, Z_FILTERED, true};
}

constexpr std::size_t kWindow = 32768;  // deflate's history, primed from the block before
constexpr std::size_t kBlockBytes = 256 * 1024;
constexpr std::size_t kMaxBlockBytes = 64 * 1024 * 1024;  // well inside zlib's 32-bit counts
constexpr int kMaxDefaultThreads = 8;

// The magnitude of a filtered byte read as signed, which the heuristic sums.
inline unsigned Magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

inline std::uint8_t PaethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The rows a row becomes under the four predicting filters, and the magnitude sums of these
// and of the row itself.
struct Filtered {
    std::uint8_t* rows[4];  // Sub, Up, Average, Paeth
    std::uint64_t sums[5] = {};
};

inline void FilterByte(const std::uint8_t* row, const std::uint8_t* above, std::size_t i,
                       unsigned a, unsigned c, Filtered& f) {
    const unsigned x = row[i], b = above[i];
    const std::uint8_t out[4] = {
        static_cast<std::uint8_t>(x - a), static_cast<std::uint8_t>(x - b),
        static_cast<std::uint8_t>(x - ((a + b) >> 1)),
        static_cast<std::uint8_t>(
            x - PaethPredictor(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)))};
    f.sums[0] += Magnitude(static_cast<std::uint8_t>(x));
    for (int k = 0; k < 4; ++k) {
        f.rows[k][i] = out[k];
        f.sums[k + 1] += Magnitude(out[k]);
    }
}

#if SCT_PNG_SSE2
// The magnitudes of sixteen filtered bytes: the smaller of v and -v, taken as unsigned.
inline __m128i Magnitudes(__m128i v) {
    return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
}

inline __m128i Paeth16(__m128i a, __m128i b, __m128i c) {
    const __m128i ac = _mm_sub_epi16(a, c), bc = _mm_sub_epi16(b, c);
    const auto abs16 = [](__m128i v) {
        return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
    };
    const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(ac, bc));
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i useC = _mm_cmpgt_epi16(pb, pc);
    const __m128i bOrC = _mm_or_si128(_mm_and_si128(useC, c), _mm_andnot_si128(useC, b));
    return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
}

// Bytes i to end, which have a pixel to their left: sixteen at a time, then the rest.
void FilterSpan(const std::uint8_t* row, const std::uint8_t* above, std::size_t i, std::size_t end,
                std::size_t bpp, Filtered& f) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sums[5] = {zero, zero, zero, zero, zero};
    for (; i + 16 <= end; i += 16) {
        const auto load = [](const std::uint8_t* p) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        };
        const __m128i x = load(row + i), a = load(row + i - bpp);
        const __m128i b = load(above + i), c = load(above + i - bpp);
        const __m128i floorAverage =
            _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
        const __m128i paeth =
            _mm_packus_epi16(Paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                     _mm_unpacklo_epi8(c, zero)),
                             Paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                     _mm_unpackhi_epi8(c, zero)));
        const __m128i out[4] = {_mm_sub_epi8(x, a), _mm_sub_epi8(x, b),
                                _mm_sub_epi8(x, floorAverage), _mm_sub_epi8(x, paeth)};
        sums[0] = _mm_add_epi64(sums[0], _mm_sad_epu8(Magnitudes(x), zero));
        for (int k = 0; k < 4; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(f.rows[k] + i), out[k]);
            sums[k + 1] = _mm_add_epi64(sums[k + 1], _mm_sad_epu8(Magnitudes(out[k]), zero));
        }
    }
    for (int k = 0; k < 5; ++k) {
        f.sums[k] +=
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums[k])) +
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums[k], sums[k])));
    }
    for (; i < end; ++i) FilterByte(row, above, i, row[i - bpp], above[i - bpp], f);
}
#else
void FilterSpan(const std::uint8_t* row, const std::uint8_t* above, std::size_t i, std::size_t end,
                std::size_t bpp, Filtered& f) {
    for (; i < end; ++i) FilterByte(row, above, i, row[i - bpp], above[i - bpp], f);
}
#endif

// All four filters in one pass over the row. The first pixel has nothing to its left.
void FilterEvery(const std::uint8_t* row, const std::uint8_t* above, std::size_t count,
                 std::size_t bpp, Filtered& f) {
    for (std::size_t i = 0; i < bpp; ++i) FilterByte(row, above, i, 0, 0, f);
    FilterSpan(row, above, bpp, count, bpp, f);
}

void FilterUp(const std::uint8_t* row, const std::uint8_t* above, std::size_t count,
              std::uint8_t* out) {
    std::size_t i = 0;
#if SCT_PNG_SSE2
    for (; i + 16 <= count; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(x, b));
    }
#endif
    for (; i < count; ++i) out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
}

// What every block shares, fixed before any thread starts.
struct Layout {
    std::size_t rowBytes = 0;  // unfiltered
    std::size_t bpp = 0;       // bytes per pixel, the filters' left distance
    Method method{};
    int forcedFilter = -1;
    std::vector<std::uint8_t> zeros;  // the row above the first
    std::size_t FilteredRowBytes() const { return rowBytes + 1; }
};

// A block of rows and what becomes of it. Its raw rows come after the context: the rows just
// above it, from which the filtered bytes before the block, its dictionary, are made again.
struct Block {
    std::uint64_t index = 0;
    bool last = false;
    bool contextFromTop = false;  // the context starts at the image's first row
    std::size_t contextRows = 0;
    std::size_t rows = 0;
    std::vector<std::uint8_t> raw;
    // Filled by the deflater:
    std::vector<std::uint8_t> filtered;
    // Buffers keep their size from block to block, so that they are not cleared each time;
    // the sizes say how much of them is used.
    std::vector<std::uint8_t> deflated;
    std::vector<std::uint8_t> other;  // a second attempt
    std::size_t deflatedSize = 0;
    std::size_t otherSize = 0;
    std::uint32_t adler = 1;  // of the block's own filtered bytes
    std::string error;
    bool done = false;  // under the writer's lock once the block is queued
};

// One per thread: its deflate streams and scratch rows.
class Deflater {
public:
    explicit Deflater(const Layout& layout) : layout_(layout) {}
    ~Deflater() {
        if (mainReady_) deflateEnd(&main_);
        if (runLengthReady_) deflateEnd(&runLength_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Filters and deflates the block; sets block.error if it cannot.
    void Run(Block& block) {
        try {
            RunOrThrow(block);
        } catch (const std::bad_alloc&) {
            block.error = "out of memory for deflating a block of rows";
        }
    }

private:
    void RunOrThrow(Block& block) {
        const Method& method = layout_.method;
        const std::size_t rowBytes = layout_.rowBytes;
        const std::size_t stride = layout_.FilteredRowBytes();
        const std::size_t first = block.contextFromTop ? 0 : 1;
        const std::size_t context = block.contextRows - first;
        const std::size_t total = block.contextRows + block.rows;
        block.filtered.resize((total - first) * stride);
        if (method.filtering == Method::kAdaptive) scratch_.resize(4 * rowBytes);
        for (std::size_t r = first; r < total; ++r) {
            const std::uint8_t* row = block.raw.data() + r * rowBytes;
            const std::uint8_t* above = r == 0 ? layout_.zeros.data() : row - rowBytes;
            std::uint8_t* out = block.filtered.data() + (r - first) * stride;
            switch (method.filtering) {
            case Method::kUnfiltered:
                out[0] = kNone;
                std::memcpy(out + 1, row, rowBytes);
                break;
            case Method::kAbove:
                out[0] = kUp;
                FilterUp(row, above, rowBytes, out + 1);
                break;
            case Method::kAdaptive: FilterAdaptive(row, above, out); break;
            }
        }
        const std::span<const std::uint8_t> before(block.filtered.data(), context * stride);
        const std::span<const std::uint8_t> own(block.filtered.data() + context * stride,
                                                block.rows * stride);
        const auto dictionary = before.last(std::min(before.size(), kWindow));
        block.adler = static_cast<std::uint32_t>(adler32_z(1, own.data(), own.size()));

        if (!Ready(main_, mainReady_, method.zlibLevel, method.strategy) ||
            !Deflate(main_, dictionary, own, block.last, block.deflated, block.deflatedSize)) {
            block.error = "deflate failed";
            return;
        }
        if (method.alsoRunLength) {
            if (!Ready(runLength_, runLengthReady_, 1, Z_RLE) ||
                !Deflate(runLength_, dictionary, own, block.last, block.other, block.otherSize)) {
                block.error = "deflate failed";
                return;
            }
            if (block.otherSize < block.deflatedSize) {
                block.deflated.swap(block.other);
                std::swap(block.deflatedSize, block.otherSize);
            }
        }
    }

    // libpng's heuristic: the filter whose bytes have the least sum of magnitudes, the first
    // of those on a tie.
    void FilterAdaptive(const std::uint8_t* row, const std::uint8_t* above, std::uint8_t* out) {
        const std::size_t n = layout_.rowBytes;
        Filtered f{{scratch_.data(), scratch_.data() + n, scratch_.data() + 2 * n,
                    scratch_.data() + 3 * n}};
        FilterEvery(row, above, n, layout_.bpp, f);
        int kind = layout_.forcedFilter;
        if (kind < 0) {
            kind = kNone;
            for (int k = kSub; k <= kPaeth; ++k)
                if (f.sums[k] < f.sums[kind]) kind = k;
        }
        out[0] = static_cast<std::uint8_t>(kind);
        std::memcpy(out + 1, kind == kNone ? row : f.rows[kind - 1], n);
    }

    static bool Ready(z_stream& stream, bool& ready, int level, int strategy) {
        // Raw deflate: the writer adds the zlib header and the Adler-32 of the whole.
        if (!ready) ready = deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategy) == Z_OK;
        return ready;
    }

    // A block that is not the last ends on a byte boundary without the final bit (a sync
    // flush), so the next block's deflate output can follow it.
    static bool Deflate(z_stream& stream, std::span<const std::uint8_t> dictionary,
                        std::span<const std::uint8_t> input, bool last,
                        std::vector<std::uint8_t>& out, std::size_t& size) {
        if (deflateReset(&stream) != Z_OK) return false;
        if (!dictionary.empty() &&
            deflateSetDictionary(&stream, dictionary.data(),
                                 static_cast<uInt>(dictionary.size())) != Z_OK)
            return false;
        const std::size_t bound = deflateBound(&stream, input.size()) + 16;
        if (out.size() < bound) out.resize(bound);
        stream.next_in = const_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(input.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            const int status = deflate(&stream, flush);
            if (status == Z_STREAM_END) break;
            if (status != Z_OK && status != Z_BUF_ERROR) return false;
            // Room left over means the flush is done; at the end it would mean no progress.
            if (stream.avail_out != 0) {
                if (last) return false;
                break;
            }
            const std::size_t used = out.size() - stream.avail_out;
            out.resize(out.size() * 2);
            stream.next_out = out.data() + used;
            stream.avail_out = static_cast<uInt>(out.size() - used);
        }
        size = out.size() - stream.avail_out;
        return true;
    }

    const Layout& layout_;
    z_stream main_{};
    z_stream runLength_{};
    bool mainReady_ = false;
    bool runLengthReady_ = false;
    std::vector<std::uint8_t> scratch_;
};

// The zlib header: deflate with a 32 KiB window, no preset dictionary, the level's class, and
// the check bits that make the pair a multiple of 31.
void ZlibHeader(int level, std::uint8_t (&out)[2]) {
    const int levelClass = level <= 1 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    const int pair = 0x78 << 8 | levelClass << 6;
    out[0] = 0x78;
    out[1] = static_cast<std::uint8_t>((pair & 0xFF) + (31 - pair % 31) % 31);
}

void PutUint32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// pHYs counts pixels per metre, at most 2^31 - 1: dpi * 10000 / 254, rounded, in integers
// wide enough for any dpi. None for a resolution it cannot hold.
std::optional<std::uint32_t> PixelsPerMetre(std::int32_t perInch) {
    if (perInch <= 0) return std::nullopt;
    const std::int64_t perMetre = (std::int64_t{perInch} * 10000 + 127) / 254;
    if (perMetre > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(perMetre);
}

// An exact resolution to the nearest pixel per metre.
std::optional<std::uint32_t> PixelsPerMetre(double perInch, std::int32_t fallback) {
    if (!(perInch > 0.0)) return PixelsPerMetre(fallback);
    const double perMetre = std::round(perInch * 10000.0 / 254.0);
    if (!(perMetre >= 1.0 && perMetre <= std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return static_cast<std::uint32_t>(perMetre);
}

// tEXt holds Latin-1 without NUL. The title's bytes go in as they are, NULs dropped, cut at
// 32 KiB: far beyond any title, and inside what every libpng reads (chunks up to 8 MB by
// default, and 64 KiB in builds limited to such allocations).
constexpr std::size_t kMaxTitleBytes = 32 * 1024;

std::string TitleText(const std::string& title) {
    std::string text;
    for (const char c : title) {
        if (text.size() == kMaxTitleBytes) break;
        if (c != '\0') text.push_back(c);
    }
    return text;
}

class PngWriter final : public ImageWriter {
public:
    PngWriter(std::FILE* file, const PngWriterTuning& tuning) : file_(file), tuning_(tuning) {}
    ~PngWriter() override { StopWorkers(); }

    bool Start(const ImageShape& shape, const WriteOptions& options) override {
        if (started_) return Fail("the PNG writer was already started");
        if (shape.channels < 1 || shape.channels > 4 || (options.bits != 8 && options.bits != 16))
            return Fail("PNG cannot hold " + std::to_string(shape.channels) + " channels of " +
                        std::to_string(options.bits) + " bits");
        // libpng's own limit, so that what is written can be read by it.
        if (shape.width == 0 || shape.height == 0 || shape.width > PNG_USER_WIDTH_MAX ||
            shape.height > PNG_USER_HEIGHT_MAX)
            return Fail("PNG cannot hold an image of " + std::to_string(shape.width) + " x " +
                        std::to_string(shape.height) + " pixels (1 to " +
                        std::to_string(PNG_USER_WIDTH_MAX) + " a side)");
        const int level = options.pngLevel == -1 ? kDefaultLevel : options.pngLevel;
        if (level < 0 || level > 9)
            return Fail("PNG level " + std::to_string(options.pngLevel) + " is not 0 to 9");
        if (tuning_.filter < -1 || tuning_.filter > kPaeth)
            return Fail("PNG filter type " + std::to_string(tuning_.filter) + " is not 0 to 4");
        started_ = true;
        height_ = shape.height;
        const std::size_t bytesPerSample = static_cast<std::size_t>(options.bits / 8);
        layout_.bpp = static_cast<std::size_t>(shape.channels) * bytesPerSample;
        layout_.rowBytes = shape.width * layout_.bpp;
        layout_.method = MethodOf(level);
        if (tuning_.filter >= 0) {
            layout_.method.filtering = Method::kAdaptive;
            layout_.forcedFilter = tuning_.filter;
        }
        const std::size_t stride = layout_.FilteredRowBytes();
        const std::size_t blockRows =
            tuning_.blockRows != 0 ? tuning_.blockRows : (kBlockBytes + stride - 1) / stride;
        blockRows_ = std::clamp<std::size_t>(blockRows, 1,
                                             std::max<std::size_t>(1, kMaxBlockBytes / stride));
        // The rows whose filtered bytes fill the window, and the one above them.
        maxContextRows_ = (kWindow + stride - 1) / stride + 1;
        try {
            layout_.zeros.assign(layout_.rowBytes, 0);
            current_ = NewBlock(0);
        } catch (const std::bad_alloc&) {
            return Fail("out of memory for the PNG writer's rows");
        }
        if (!WriteHeader(shape, options)) return false;

        const std::uint64_t blocks = (height_ + blockRows_ - 1) / blockRows_;
        int wanted = tuning_.threads > 0 ? tuning_.threads : options.threads;
        if (wanted <= 0)
            wanted = std::min<int>(kMaxDefaultThreads,
                                   std::max(1u, std::thread::hardware_concurrency()));
        const auto workers = std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), blocks);
        // One block, or one thread, is deflated on the caller's thread: no thread is worth it.
        if (workers > 1) StartWorkers(static_cast<int>(workers));
        if (threads_.empty()) inline_.emplace(layout_);
        return true;
    }

    bool WriteRow(const std::uint8_t* samples) override {
        if (!Usable()) return false;
        if (rowsWritten_ == height_)
            return Fail("a row beyond the image's " + std::to_string(height_));
        Block& block = *current_;
        std::memcpy(block.raw.data() + (block.contextRows + block.rows) * layout_.rowBytes, samples,
                    layout_.rowBytes);
        ++block.rows;
        ++rowsWritten_;
        if (block.rows == blockRows_ || rowsWritten_ == height_) return Submit();
        return true;
    }

    bool Finish() override {
        if (!Usable()) return false;
        if (rowsWritten_ != height_)
            return Fail("the image ended after " + std::to_string(rowsWritten_) + " of " +
                        std::to_string(height_) + " rows");
        if (!Drain(true)) return false;
        StopWorkers();
        if (!WriteChunk("IEND", {})) return false;
        if (std::fflush(file_) != 0) return WriteFailed();
        finished_ = true;
        return true;
    }

private:
    bool Usable() {
        if (!error_.empty()) return false;
        if (!started_ || finished_)
            return Fail(started_ ? "the PNG was already finished" : "the PNG was not started");
        return true;
    }

    bool Fail(std::string what) {
        if (error_.empty()) error_ = "PNG: " + std::move(what);
        StopWorkers();
        return false;
    }

    bool WriteFailed() {
        const int code = errno;
        return Fail(std::string("write failed: ") + std::strerror(code != 0 ? code : EIO));
    }

    std::unique_ptr<Block> NewBlock(std::uint64_t index) {
        std::unique_ptr<Block> block;
        if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
        } else {
            block = std::make_unique<Block>();
            block->raw.resize((maxContextRows_ + blockRows_) * layout_.rowBytes);
        }
        block->index = index;
        block->last = false;
        block->contextFromTop = true;  // until the context is carried over
        block->contextRows = 0;
        block->rows = 0;
        block->error.clear();
        block->done = false;
        return block;
    }

    // The next block starts with the rows above it, as many as its context takes.
    void CarryContext(const Block& from, Block& to) {
        const std::size_t available = from.contextRows + from.rows;
        to.contextRows = std::min(maxContextRows_, available);
        to.contextFromTop = from.contextFromTop && to.contextRows == available;
        const std::size_t skip = available - to.contextRows;
        std::memcpy(to.raw.data(), from.raw.data() + skip * layout_.rowBytes,
                    to.contextRows * layout_.rowBytes);
    }

    bool Submit() {
        std::unique_ptr<Block> block = std::move(current_);
        block->last = rowsWritten_ == height_;
        if (!block->last) {
            try {
                current_ = NewBlock(block->index + 1);
            } catch (const std::bad_alloc&) {
                return Fail("out of memory for a block of rows");
            }
            CarryContext(*block, *current_);
        }
        if (threads_.empty()) {
            inline_->Run(*block);
            return WriteBlock(std::move(block));
        }
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(block.get());
            pending_.push_back(std::move(block));
        }
        work_.notify_one();
        return Drain(false);
    }

    // Writes the finished blocks at the front, in order. Waits while more blocks are out than
    // one for each worker and one queued, which bounds the memory; or for all of them.
    bool Drain(bool all) {
        const std::size_t limit = all ? 0 : threads_.size() + 1;
        for (;;) {
            std::unique_ptr<Block> block;
            {
                std::unique_lock lock(mutex_);
                if (pending_.empty()) return true;
                if (pending_.size() > limit)
                    done_.wait(lock, [&] { return pending_.front()->done; });
                else if (!pending_.front()->done)
                    return true;
                block = std::move(pending_.front());
                pending_.pop_front();
            }
            if (!WriteBlock(std::move(block))) return false;
        }
    }

    bool WriteBlock(std::unique_ptr<Block> block) {
        if (!block->error.empty()) return Fail(block->error);
        const std::size_t length = block->rows * layout_.FilteredRowBytes();
        adler_ = block->index == 0 ? block->adler
                                   : static_cast<std::uint32_t>(adler32_combine(
                                         adler_, block->adler, static_cast<z_off_t>(length)));
        std::uint8_t header[2];
        ZlibHeader(layout_.method.zlibLevel, header);
        std::uint8_t trailer[4];
        PutUint32(trailer, adler_);
        const bool ok = WriteChunk(
            "IDAT", {std::span<const std::uint8_t>(header, block->index == 0 ? 2 : 0),
                     std::span<const std::uint8_t>(block->deflated.data(), block->deflatedSize),
                     std::span<const std::uint8_t>(trailer, block->last ? 4 : 0)});
        if (spare_.size() <= threads_.size()) spare_.push_back(std::move(block));
        return ok;
    }

    bool WriteHeader(const ImageShape& shape, const WriteOptions& options) {
        static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        static constexpr std::uint8_t kColorTypes[] = {
            PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
            PNG_COLOR_TYPE_RGB_ALPHA};
        if (std::fwrite(kSignature, 1, sizeof kSignature, file_) != sizeof kSignature)
            return WriteFailed();
        std::uint8_t header[13] = {};
        PutUint32(header, shape.width);
        PutUint32(header + 4, shape.height);
        header[8] = static_cast<std::uint8_t>(options.bits);
        header[9] = kColorTypes[shape.channels - 1];
        // Compression, filter method and interlace are all 0: deflate, adaptive, none.
        if (!WriteChunk("IHDR", {header})) return false;

        const auto x = PixelsPerMetre(options.xDpi, options.xResolution);
        const auto y = PixelsPerMetre(options.yDpi, options.yResolution);
        if (x && y) {
            std::uint8_t physical[9];
            PutUint32(physical, *x);
            PutUint32(physical + 4, *y);
            physical[8] = PNG_RESOLUTION_METER;
            if (!WriteChunk("pHYs", {physical})) return false;
        }
        const std::string title = TitleText(options.title);
        if (!title.empty()) {
            static constexpr std::uint8_t kKeyword[] = {'T', 'i', 't', 'l', 'e', 0};
            const std::span<const std::uint8_t> text(
                reinterpret_cast<const std::uint8_t*>(title.data()), title.size());
            if (!WriteChunk("tEXt", {kKeyword, text})) return false;
        }
        return true;
    }

    bool WriteChunk(const char (&type)[5],
                    std::initializer_list<std::span<const std::uint8_t>> parts) {
        std::size_t length = 0;
        for (const auto& part : parts) length += part.size();
        std::uint8_t head[8];
        PutUint32(head, static_cast<std::uint32_t>(length));
        std::memcpy(head + 4, type, 4);
        uLong crc = crc32_z(0, head + 4, 4);
        bool ok = std::fwrite(head, 1, 8, file_) == 8;
        for (const auto& part : parts) {
            if (part.empty()) continue;
            crc = crc32_z(crc, part.data(), part.size());
            ok = ok && std::fwrite(part.data(), 1, part.size(), file_) == part.size();
        }
        std::uint8_t tail[4];
        PutUint32(tail, static_cast<std::uint32_t>(crc));
        ok = ok && std::fwrite(tail, 1, 4, file_) == 4;
        return ok ? true : WriteFailed();
    }

    void StartWorkers(int count) {
        for (int i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                break;  // as many as the system gives
            }
        }
    }

    void StopWorkers() {
        if (threads_.empty()) return;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
        queue_.clear();
    }

    void Work() {
        Deflater deflater(layout_);
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            Block* block = queue_.front();
            queue_.pop_front();
            lock.unlock();
            deflater.Run(*block);
            lock.lock();
            block->done = true;
            done_.notify_one();
        }
    }

    std::FILE* file_;
    PngWriterTuning tuning_;
    bool started_ = false;
    bool finished_ = false;
    Layout layout_;
    std::uint32_t height_ = 0;
    std::size_t blockRows_ = 0;
    std::size_t maxContextRows_ = 0;
    std::uint32_t rowsWritten_ = 0;
    std::uint32_t adler_ = 1;
    std::unique_ptr<Block> current_;
    std::vector<std::unique_ptr<Block>> spare_;
    std::optional<Deflater> inline_;
    // Shared with the workers:
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Block*> queue_;                    // not yet taken by a worker
    std::deque<std::unique_ptr<Block>> pending_;  // submitted and not yet written, in order
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

bool IsPngSignature(const std::uint8_t* bytes, std::size_t count) {
    return count >= kSignatureBytes && png_sig_cmp(bytes, 0, kSignatureBytes) == 0;
}

std::unique_ptr<ImageReader> OpenPngReader(std::FILE* file, std::string& error,
                                           const ReaderOptions& options) {
    auto reader = std::make_unique<PngReader>();
    if (!reader->Open(file, error, options)) return nullptr;
    return reader;
}

std::unique_ptr<ImageWriter> MakePngWriter(std::FILE* file, const PngWriterTuning& tuning) {
    return std::make_unique<PngWriter>(file, tuning);
}

}  // namespace Tessarine::ImageIo
