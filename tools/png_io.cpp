// libpng reports errors by longjmp. Every libpng call runs inside Guarded, whose frame holds
// nothing with a destructor, so the jump skips no C++ clean-up.
#include "tools/png_io.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace Sctool {
namespace {

constexpr int kSignatureBytes = 8;

// Stores the message through the error pointer given at creation, which is the owner's pngError_,
// then jumps to the setjmp in Guarded. libpng requires that an error handler never return, and the
// text is copied because the jump abandons the frames that made it.
void OnPngError(png_structp png, png_const_charp message) {
    auto* text = static_cast<std::string*>(png_get_error_ptr(png));
    if (text != nullptr) text->assign(message != nullptr ? message : "libpng error");
    png_longjmp(png, 1);
}

// Takes the place of libpng's default handler, which would print warnings to stderr.
void OnPngWarning(png_structp, png_const_charp) {}

// Arms the jump buffer anew for each call, because a jump is valid only while the frame that
// called setjmp is still active. False means OnPngError ran; whatever the body has to hand back
// goes through references into the caller's frame.
template <typename Body>
bool Guarded(png_structp png, Body&& body) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    body();
    return true;
}

class PngReader final : public ImageReader {
public:
    ~PngReader() override {
        // libpng accepts a null info_ here, so a reader whose info struct could not be created is
        // released too.
        if (png_ != nullptr) png_destroy_read_struct(&png_, &info_, nullptr);
    }

    // Reads everything up to the image data and fixes the layout that ReadRow delivers. libpng
    // keeps the address of pngError_, so the reader must stay where it is in memory afterwards.
    bool Open(std::FILE* file, std::string& error) {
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
            // Without this libpng would look for the signature in the bytes that follow it and
            // reject the file.
            png_set_sig_bytes(png_, kSignatureBytes);
            png_read_info(png_, info_);
            png_get_IHDR(png_, info_, &width, &height, &bitDepth, &colorType, &interlace, nullptr,
                         nullptr);
            // Palette entries become RGB, or RGBA if there is a tRNS chunk, and grey of 1, 2 or 4
            // bits grows to 8, so that a sample takes either one or two whole bytes.
            if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
            if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8)
                png_set_expand_gray_1_2_4_to_8(png_);
            if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png_);
            // Makes the getters below describe rows after the conversions: a 4-bit palette image
            // without tRNS then reports 3 channels of 8 bits, while bitDepth keeps the 4 that the
            // file states.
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
        return true;
    }

    // Delivers the next row as 8-bit samples. next_ advances only on success, so an error names
    // the zero-based row that failed.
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
                // Reused from row to row. A 16-bit row takes two bytes per sample and would
                // overrun the caller's 8-bit row.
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
            // PNG stores 16-bit samples high byte first: the bytes 0x12 0x34 make 0x1234, which is
            // 4660 out of 65535.
            for (std::size_t i = 0; i < count; ++i)
                samples[i] =
                    ScaleSample(std::uint32_t{source[2 * i]} << 8 | source[2 * i + 1], 65535);
        } else if (source != samples) {
            // Only 8-bit interlaced images get here; other 8-bit rows were decoded in place.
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
        // Dividing keeps the test itself from overflowing, and the zero test guards the division.
        if (rowBytes_ != 0 && rows > std::numeric_limits<std::size_t>::max() / rowBytes_)
            return Fail("interlaced image too large to hold");
        whole_.reset(new (std::nothrow) std::uint8_t[rows * rowBytes_]);
        // Owned out here rather than in the guarded body, so that the array is freed even when
        // libpng jumps. It is needed only while png_read_image runs, since the pixels themselves
        // lie in whole_.
        std::unique_ptr<png_bytep[]> pointers(new (std::nothrow) png_bytep[rows]);
        if (whole_ == nullptr || pointers == nullptr) {
            whole_.reset();
            return Fail("out of memory for the whole interlaced image");
        }
        for (std::size_t r = 0; r < rows; ++r) pointers[r] = whole_.get() + r * rowBytes_;
        png_bytepp list = pointers.get();
        if (!Guarded(png_, [&] { png_read_image(png_, list); })) {
            // A partly decoded image must not stay, since ReadRow takes a non-null whole_ for a
            // complete one.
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
    std::unique_ptr<std::uint8_t[]> whole_;
    std::uint32_t next_ = 0;
};

// Writes to a stream it flushes but does not close. Start comes first and once, then WriteRow for
// each row from the top, then Finish; a failure at any of these leaves its text in error_.
class PngWriter final : public ImageWriter {
public:
    explicit PngWriter(std::FILE* file) : file_(file) {}
    ~PngWriter() override {
        if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
    }

    bool Start(const ImageShape& shape, const WriteOptions& options) override {
        if (shape.channels < 1 || shape.channels > 4 || (options.bits != 8 && options.bits != 16)) {
            error_ = "PNG cannot hold " + std::to_string(shape.channels) + " channels of " +
                     std::to_string(options.bits) + " bits";
            return false;
        }
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &pngError_, OnPngError, OnPngWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        if (png_ == nullptr || info_ == nullptr) {
            error_ = "out of memory for the PNG writer";
            return false;
        }
        // Tested ahead of png_set_IHDR, which would refuse the size too, but without the numbers
        // in its message.
        if (shape.width > png_get_user_width_max(png_) ||
            shape.height > png_get_user_height_max(png_)) {
            error_ = "PNG cannot hold an image of " + std::to_string(shape.width) + " x " +
                     std::to_string(shape.height) + " pixels (libpng's limit is " +
                     std::to_string(png_get_user_width_max(png_)) + " a side)";
            return false;
        }
        static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                         PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
        // The channel test above keeps the index within 0 to 3; 3 channels pick entry 2, RGB.
        const int type = kTypes[shape.channels - 1];
        // pHYs counts pixels per metre.
        const auto perMetre = [](std::int32_t perInch) {
            // An inch is 0.0254 m, and adding 0.5 rounds to nearest: 300 per inch gives 11811.02
            // and is stored as 11811.
            return static_cast<png_uint_32>(perInch / 0.0254 + 0.5);
        };
        const bool resolution = options.xResolution > 0 && options.yResolution > 0;
        return Check(Guarded(png_, [&] {
            png_init_io(png_, file_);
            png_set_IHDR(png_, info_, shape.width, shape.height, options.bits, type,
                         PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            if (resolution) {
                png_set_pHYs(png_, info_, perMetre(options.xResolution),
                             perMetre(options.yResolution), PNG_RESOLUTION_METER);
            }
            png_write_info(png_, info_);
        }));
    }

    // No byte swapping is set up, so 16-bit samples must arrive high byte first.
    bool WriteRow(const std::uint8_t* samples) override {
        return Check(Guarded(png_, [&] { png_write_row(png_, samples); }));
    }

    bool Finish() override {
        if (!Check(Guarded(png_, [&] { png_write_end(png_, nullptr); }))) return false;
        // Bytes may still sit in the stdio buffer, so a full disk can first show up here.
        if (std::fflush(file_) != 0) {
            error_ = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

private:
    bool Check(bool ok) {
        if (!ok) error_ = "PNG: " + pngError_;
        return ok;
    }

    std::FILE* file_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::string pngError_;
};

}  // namespace

std::unique_ptr<ImageReader> OpenPngReader(std::FILE* file, std::string& error) {
    auto reader = std::make_unique<PngReader>();
    if (!reader->Open(file, error)) return nullptr;
    return reader;
}

std::unique_ptr<ImageWriter> MakePngWriter(std::FILE* file) {
    return std::make_unique<PngWriter>(file);
}

}  // namespace Sctool
