// PNG read a row at a time through libpng.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "imageio/icc.h"
#include "imageio/png/png_io.h"

namespace Tessarine::ImageIo {
namespace {

// Decodes a PNG through libpng into rows of eight-bit samples, one to four to a pixel.
// OpenPngReader builds a PngReader, whose Open reads the chunks before the pixels, chooses the
// conversions and checks the memory an interlaced image would take; ReadRow then delivers the rows
// from top to bottom. A title arrives during Open through the OnTextChunk callback, and
// ReadMetadata adds resolution and colour profile afterwards. An error inside libpng jumps back to
// Guarded, which turns it into a false result with the message in pngError_.
constexpr int kSignatureBytes = 8;
constexpr png_alloc_size_t kMostChunkBytes = 8000000;  // libpng's default
// Bounds a title after inflation. The chunk limit counts compressed bytes only, and deflate can
// expand those about a thousandfold.
constexpr std::size_t kMostTitleBytes = 1 << 20;

// `bytes` inflated into `text`; false for a stream that is broken or inflates past the limit.
bool Inflate(const std::uint8_t* bytes, std::size_t count, std::string& text) {
    // Zeroed, so that zlib uses its own allocator and sees no input before next_in is set.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(bytes);
    stream.avail_in = static_cast<uInt>(count);
    char chunk[4096];
    int status = Z_OK;
    // The limit is tested before each pass, so text can overshoot it by at most one 4096-byte
    // chunk; the test at the end then refuses it.
    while (status == Z_OK && text.size() <= kMostTitleBytes) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        text.append(chunk, sizeof chunk - stream.avail_out);
        if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // cut short
    }
    inflateEnd(&stream);
    // Only a stream that reached its end counts. Input cut short may have left text behind, but
    // the caller drops it.
    return status == Z_STREAM_END && text.size() <= kMostTitleBytes;
}

// tEXt, zTXt and iTXt: keyword, NUL, and the text as each lays it out. The first "Title"
// (the keyword is case-sensitive) is the title.
int OnTextChunk(png_structp png, png_unknown_chunkp chunk) {
    auto& metadata = *static_cast<ImageMetadata*>(png_get_user_chunk_ptr(png));
    const std::uint8_t* data = chunk->data;
    const std::size_t size = chunk->size;
    if (data == nullptr || size == 0) return 1;  // libpng hands an empty chunk no buffer
    // A keyword has at most 79 bytes and its NUL, so no more than 80 are searched. For "Title" the
    // NUL is at offset 5, and the text, or the fields before it, starts at 6.
    const auto* end =
        static_cast<const std::uint8_t*>(std::memchr(data, 0, std::min<std::size_t>(size, 80)));
    // Returning 1 tells libpng that the chunk is dealt with, so it is not stored. An empty title
    // does not count as the first: a later one can still fill it.
    if (end == nullptr ||
        std::string_view(reinterpret_cast<const char*>(data), end - data) != "Title" ||
        !metadata.title.empty())
        return 1;
    std::size_t at = static_cast<std::size_t>(end - data) + 1;
    const std::string_view type(reinterpret_cast<const char*>(chunk->name), 4);
    bool compressed = type == "zTXt";
    if (type == "zTXt") {
        ++at;  // the compression method, deflate
    } else if (type == "iTXt") {
        // iTXt has a compression flag and a method byte here; both must be present before the flag
        // is read.
        if (size < at + 2) return 1;
        compressed = data[at] != 0;
        at += 2;
        for (int field = 0; field < 2; ++field) {  // the language tag, the translated keyword
            const void* nul = std::memchr(data + at, 0, size - at);
            if (nul == nullptr) return 1;
            at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) + 1;
        }
    }
    // A zTXt chunk that ends at the keyword's NUL has size 6 but `at` 7, and size - at would wrap
    // round. When `at` equals size the text is merely empty.
    if (at > size) return 1;
    std::string text;
    if (!compressed) {
        text.assign(reinterpret_cast<const char*>(data + at), size - at);
    } else if (!Inflate(data + at, size - at, text)) {
        return 1;
    }
    metadata.title = std::move(text);
    return 1;
}

// libpng reports errors by longjmp. Every libpng call runs inside Guarded, whose frame holds
// nothing with a destructor, so the jump skips no C++ clean-up.
void OnPngError(png_structp png, png_const_charp message) {
    auto* text = static_cast<std::string*>(png_get_error_ptr(png));
    // Copied before the jump, because libpng may have built the message in a stack frame that the
    // jump abandons.
    if (text != nullptr) text->assign(message != nullptr ? message : "libpng error");
    png_longjmp(png, 1);
}

// Given to libpng because a null handler would make it print warnings to stderr.
void OnPngWarning(png_structp, png_const_charp) {}

// setjmp returns 0 at first and non-zero when OnPngError jumps back, so a failing body is
// abandoned in the middle. The jump target is this frame, which is gone after the return, so a
// later call that may fail needs a Guarded of its own.
template <typename Body>
bool Guarded(png_structp png, Body&& body) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    body();
    return true;
}

// One decode: Open must succeed before ReadRow is called. libpng holds the addresses of pngError_
// and metadata_, so the object must stay where it was built. The file is not closed here.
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
            // Without this libpng would look for the signature in the bytes of the first chunk.
            png_set_sig_bytes(png_, kSignatureBytes);
            // Chunks that do not make the pixels or the metadata are passed over unread,
            // unknown ones as ever and these too, so that one that claims gigabytes costs
            // nothing.
            static constexpr char kUnused[] =
                "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0oFFs\0pCAL\0sBIT\0sCAL\0sPLT\0sRGB\0tIME";
            // The names are packed as four letters and a NUL, the literal's own NUL ending the
            // last: 60 bytes / 5 = 12 names.
            png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER,
                                        reinterpret_cast<png_const_bytep>(kUnused),
                                        static_cast<int>(sizeof kUnused / 5));
            // libpng's own text handling takes whatever a chunk claims before reading it, and
            // keeps every text: here a text is read within the limit of a chunk and dropped at
            // once unless it is the title.
            static constexpr char kTexts[] = "iTXt\0tEXt\0zTXt";
            png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_ALWAYS,
                                        reinterpret_cast<png_const_bytep>(kTexts),
                                        static_cast<int>(sizeof kTexts / 5));
            png_set_read_user_chunk_fn(png_, &metadata_, OnTextChunk);
            png_set_chunk_malloc_max(png_, kMostChunkBytes);
            png_read_info(png_, info_);
            // Taken before the conversions are applied, so bitDepth is the depth in the file: a
            // 4-bit palette image gives 4 here, though its rows come out with 8 bits a sample.
            png_get_IHDR(png_, info_, &width, &height, &bitDepth, &colorType, &interlace, nullptr,
                         nullptr);
            // These requests must precede png_read_update_info, which fixes the row layout.
            // Palette indexes become RGB, or RGBA with a tRNS chunk, and small grey samples are
            // spread over 0 to 255.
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
        // Counts the channels after conversion, so a palette image reports 3 or 4.
        const int channels = png_get_channels(png_, info_);
        if (channels < 1 || channels > 4 || width > std::numeric_limits<std::int32_t>::max() ||
            height > std::numeric_limits<std::int32_t>::max()) {
            error = "unsupported PNG layout";
            return false;
        }
        shape_ = ImageShape{width, height, channels};
        ReadMetadata();
        sourceBits_ = bitDepth;
        // A tRNS chunk becomes alpha only for palette images; elsewhere it is simply not kept.
        droppedTransparency_ =
            png_get_valid(png_, info_, PNG_INFO_tRNS) != 0 && !HasAlpha(channels);
        sixteen_ = png_get_bit_depth(png_, info_) == 16;
        interlaced_ = interlace != PNG_INTERLACE_NONE;
        rowBytes_ = png_get_rowbytes(png_, info_);
        if (interlaced_) {
            const std::uint64_t rows = height;
            // Divides instead of multiplying, so the test cannot overflow. With 60000-byte rows
            // and a limit of 1000000000, 16666 rows fit and 20000 are refused. Past this test the
            // product is within maxMemory.
            const bool over = rowBytes_ != 0 && rows > options.maxMemory / rowBytes_;
            if (over) {
                // The product may exceed 64 bits here, so the message works it out in floating
                // point and caps it before the conversion back, which is undefined out of range.
                const double whole = static_cast<double>(rows) * static_cast<double>(rowBytes_);
                error = "interlaced PNG of " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels needs " +
                        ByteCount(whole >= 0x1p64 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(whole)) +
                        " to decode, over the limit of " + ByteCount(options.maxMemory) +
                        " (raise it with --max-memory)";
                return false;
            }
            // Reserved while opening, although the buffer is only allocated at the first ReadRow,
            // so a lack of budget shows before any row is asked for.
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
            // A 16-bit row is twice as long as the caller's, so it is decoded into row_ and then
            // reduced. The buffer is kept for the following rows.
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
            // PNG stores the high byte first: 0x12, 0x34 is 0x1234, scaled down from a range of 0
            // to 65535.
            for (std::size_t i = 0; i < count; ++i)
                samples[i] =
                    ScaleSample(std::uint32_t{source[2 * i]} << 8 | source[2 * i + 1], 65535);
        } else if (source != samples) {
            std::memcpy(samples, source, count);
        }
        // Advanced only once the row is delivered, so Fail names the row that went wrong.
        ++next_;
        return true;
    }

private:
    // From the chunks before the pixels, which is where writers put them for a reader that
    // streams.
    void ReadMetadata() {
        png_uint_32 x = 0, y = 0;
        int unit = PNG_RESOLUTION_UNKNOWN;
        // Without the metre the numbers are only an aspect ratio.
        if (png_get_pHYs(png_, info_, &x, &y, &unit) != 0 && unit == PNG_RESOLUTION_METER &&
            x > 0 && y > 0) {
            // A metre is 1 / 0.0254 inches: 11811 pixels per metre gives 299.9994 dpi.
            metadata_.xDpi = x * 0.0254;
            metadata_.yDpi = y * 0.0254;
        }
        png_charp name = nullptr;
        png_bytep profile = nullptr;
        png_uint_32 bytes = 0;
        int compression = 0;
        if (png_get_iCCP(png_, info_, &name, &compression, &profile, &bytes) != 0) {
            metadata_.iccProfile = true;
            metadata_.iccDescription = IccDescription(profile, bytes);
        }
        // The profile can be large and only its description is kept, so libpng's copy is freed
        // before decoding starts.
        png_free_data(png_, info_, PNG_FREE_ICCP, -1);
    }

    bool Fail(const char* what) {
        error_ = "PNG row " + std::to_string(next_) + " of " + std::to_string(shape_.height) +
                 ": " + what;
        return false;
    }

    // Decodes all passes into whole_ in one go. On failure whole_ is emptied again, so a non-null
    // whole_ means a complete image.
    bool ReadWhole() {
        const std::size_t rows = shape_.height;
        if (rowBytes_ != 0 && rows > std::numeric_limits<std::size_t>::max() / rowBytes_)
            return Fail("interlaced image too large to hold");
        whole_.reset(new (std::nothrow) std::uint8_t[rows * rowBytes_]);
        // Held in this frame and not in the guarded one, so it is released even when libpng jumps.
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
    // Length of a row as libpng delivers it, after conversion; for 16-bit images twice the samples
    // in a row.
    std::size_t rowBytes_ = 0;
    std::unique_ptr<std::uint8_t[]> row_;
    MemoryBudget::Reservation reservation_;  // for whole_, which goes first
    std::unique_ptr<std::uint8_t[]> whole_;
    std::uint32_t next_ = 0;
};

}  // namespace

// The count is tested first, so a short buffer is not read past its end.
bool IsPngSignature(const std::uint8_t* bytes, std::size_t count) {
    return count >= kSignatureBytes && png_sig_cmp(bytes, 0, kSignatureBytes) == 0;
}

// The signature goes unused, since libpng is told that it was consumed. On failure the result is
// null and `error` says why.
std::unique_ptr<ImageReader> OpenPngReader(std::FILE* file, std::span<const std::uint8_t>,
                                           std::string& error, const ReaderOptions& options) {
    auto reader = std::make_unique<PngReader>();
    if (!reader->Open(file, error, options)) return nullptr;
    return reader;
}

}  // namespace Tessarine::ImageIo
