// TIFF written through libtiff a strip at a time; a file that cannot seek gets it through a
// temporary file.
#include <sys/types.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "imageio/tiff/libtiff_glue.h"
#include "imageio/tiff/tiff_io.h"

namespace Tessarine::ImageIo {
namespace {

using namespace Tiff;

// Written strips of about this size: a few for a typical row, each big enough for the
// compressor to find its runs.
constexpr std::uint64_t kStripBytes = 64 * 1024;

// ---- Writing

// Classic TIFF addresses 4 GiB. An image whose file could pass that, at the worst its
// compression can do (LZW: 12-bit codes for single bytes, and clear codes), is BigTIFF.
bool NeedsBigTiff(std::uint64_t rowBytes, std::uint32_t height, TiffCompression compression) {
    constexpr std::uint64_t kClassicLimit = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint64_t kTagsAndStripTables = 1 << 20;
    // The division comes first so that the product below fits; height must not be zero here, which
    // Start has already ruled out.
    if (rowBytes > kClassicLimit / height) return true;
    const std::uint64_t image = rowBytes * height;
    // 16 bytes a row cover the strip tables even when every row is a strip of its own. An RGB
    // image of 33000 x 33000 has 3,267,000,000 bytes of samples: uncompressed it stays classic at
    // about 3.27 GB, while with LZW the worst case is about 4.9 GB and it becomes BigTIFF.
    std::uint64_t worst = image + kTagsAndStripTables + std::uint64_t{height} * 16;
    if (compression == TiffCompression::Lzw) worst += image / 2 + image / 1024;
    if (compression == TiffCompression::Deflate) worst += image / 256;
    return worst > kClassicLimit;
}

// The calls go Start, then WriteRow once per row, then Finish. Rows gather in strip_, full strips
// go to libtiff, and libtiff reaches the output or the temporary file through file_.
class TiffWriter final : public ImageWriter {
public:
    explicit TiffWriter(std::FILE* file) : out_(file) {}
    // tiff_ is still set only if Finish never got as far as closing it. TIFFClose would write out
    // what is pending, so the discard flag has to be set before it. out_ is left open for its
    // owner.
    ~TiffWriter() override {
        if (tiff_ != nullptr) {
            Listening listening(messages_);
            file_.discard = true;  // an unfinished image leaves nothing more behind
            TIFFClose(tiff_);
        }
        if (spool_ != nullptr) std::fclose(spool_);
    }

    bool Start(const ImageShape& shape, const WriteOptions& options) override {
        const bool cmyk = shape.cmyk;
        // Four channels are taken only when the shape says CMYK, so RGB with a fourth channel is
        // refused.
        const bool takes = cmyk ? shape.channels == 4 : shape.channels == 1 || shape.channels == 3;
        if (!takes || options.bits != 8) {
            error_ = "TIFF is written with 8-bit grey, RGB or CMYK only, not " +
                     std::to_string(shape.channels) + " channels of " +
                     std::to_string(options.bits) + " bits";
            return false;
        }
        // Later steps rely on this: rowBytes_ and the height are both divisors, and the clamp
        // below needs a height of at least 1.
        if (shape.width == 0 || shape.height == 0) {
            error_ = "TIFF cannot hold an image of " + std::to_string(shape.width) + " x " +
                     std::to_string(shape.height) + " pixels";
            return false;
        }
        // The tag takes its length as 32 bits, so the cast further down would cut a longer profile
        // short.
        if (options.iccProfile.size() > std::numeric_limits<std::uint32_t>::max()) {
            error_ = "TIFF cannot hold an ICC profile of " + ByteCount(options.iccProfile.size());
            return false;
        }
        if (tiff_ != nullptr) {
            error_ = "TIFF: the image has already been started";
            return false;
        }
        Listening listening(messages_);
        // A pipe fails one of these two calls. Seeking to the current position tests the stream
        // without moving it, and that position becomes the base of the TIFF, which need not be the
        // start of the file.
        const off_t at = ftello(out_);
        if (at >= 0 && fseeko(out_, at, SEEK_SET) == 0) {
            file_.file = out_;
            file_.base = at;
        } else {
            // libtiff goes back to fill in offsets, which a pipe cannot.
            spool_ = std::tmpfile();
            if (spool_ == nullptr) {
                error_ = std::string("cannot create a temporary file for the TIFF: ") +
                         std::strerror(errno);
                return false;
            }
            file_.file = spool_;
        }
        shape_ = shape;
        rowBytes_ = shape.SamplesPerRow();
        // Rows of 3000 bytes give 65536 / 3000 = 21 rows a strip. A row longer than 64 KiB gives
        // 0, raised to 1, and a short image gets a single strip of its full height.
        rowsPerStrip_ = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(kStripBytes / rowBytes_, 1, shape.height));
        // The non-throwing new gives null on failure, so that a lack of memory is reported through
        // error_ like other failures.
        strip_.reset(new (std::nothrow) std::uint8_t[rowBytes_ * rowsPerStrip_]);
        if (strip_ == nullptr) {
            error_ = "out of memory for a TIFF strip of " + std::to_string(rowBytes_) + " bytes";
            return false;
        }

        const OpenOptions open(messages_, 0);
        if (open.options == nullptr) {
            error_ = "out of memory for the TIFF writer";
            return false;
        }
        // In libtiff's mode string, 8 asks for BigTIFF and l for little-endian byte order,
        // whatever the machine.
        const char* mode =
            NeedsBigTiff(rowBytes_, shape.height, options.tiffCompression) ? "w8l" : "wl";
        // libtiff keeps the pointer to file_ and hands it to the callbacks until TIFFClose, so
        // this object must not move while tiff_ is open.
        tiff_ = TIFFClientOpenExt("TIFF", mode, &file_, FileRead, FileWrite, FileSeek, CloseNothing,
                                  FileSize, MapNothing, UnmapNothing, open.options);
        if (tiff_ == nullptr) return Check(false, "libtiff cannot start the file");

        const std::uint16_t photometric = cmyk                  ? PHOTOMETRIC_SEPARATED
                                          : shape.channels == 1 ? PHOTOMETRIC_MINISBLACK
                                                                : PHOTOMETRIC_RGB;
        std::uint16_t compression = COMPRESSION_NONE;
        if (options.tiffCompression == TiffCompression::Lzw) compression = COMPRESSION_LZW;
        if (options.tiffCompression == TiffCompression::Deflate)
            compression = COMPRESSION_ADOBE_DEFLATE;
        // The chain stops at the first tag refused. The compression has to be set before the
        // predictor, because libtiff knows the predictor tag only once a codec that uses it is in
        // place.
        bool ok = TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, shape.width) &&
                  TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, shape.height) &&
                  TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, 8) &&
                  TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, shape.channels) &&
                  TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, photometric) &&
                  TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, rowsPerStrip_) &&
                  TIFFSetField(tiff_, TIFFTAG_COMPRESSION, compression);
        // Differences of neighbouring samples compress better than the samples of a scan.
        if (ok && compression != COMPRESSION_NONE)
            ok = TIFFSetField(tiff_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        // A rational: libtiff keeps the exact value as near as its fraction can.
        const double xDpi = options.xDpi > 0.0 ? options.xDpi : options.xResolution;
        // Each axis falls back by itself to the general resolution when its own dpi is not
        // positive.
        const double yDpi = options.yDpi > 0.0 ? options.yDpi : options.yResolution;
        // Unless both values are positive and finite, no resolution tag is written at all.
        if (ok && xDpi > 0.0 && yDpi > 0.0 && std::isfinite(xDpi) && std::isfinite(yDpi)) {
            // Dots per inch become dots per centimetre: 300 / 2.54 is about 118.11.
            const double per = options.metric ? 2.54 : 1.0;
            ok = TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, xDpi / per) &&
                 TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, yDpi / per) &&
                 TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT,
                              options.metric ? RESUNIT_CENTIMETER : RESUNIT_INCH);
        }
        if (ok && cmyk) ok = TIFFSetField(tiff_, TIFFTAG_INKSET, INKSET_CMYK);
        if (ok && !options.iccProfile.empty()) {
            // TIFFSetField is variadic, so the count must be passed with exactly the 32-bit type
            // that libtiff reads back.
            ok = TIFFSetField(tiff_, TIFFTAG_ICCPROFILE,
                              static_cast<std::uint32_t>(options.iccProfile.size()),
                              options.iccProfile.data());
        }
        if (ok && !options.title.empty())
            ok = TIFFSetField(tiff_, TIFFTAG_IMAGEDESCRIPTION, options.title.c_str());
        return Check(ok, "libtiff refused a tag");
    }

    // The row is copied, so the caller may reuse its buffer at once; samples must hold rowBytes_
    // bytes.
    bool WriteRow(const std::uint8_t* samples) override {
        if (tiff_ == nullptr || rows_ == shape_.height) {
            error_ = "TIFF: a row beyond the image";
            return false;
        }
        std::memcpy(strip_.get() + rowsInStrip_ * rowBytes_, samples, rowBytes_);
        ++rows_;
        // A strip goes out when it is full or the image ends. With 50 rows and 21 to a strip, that
        // is after rows 21, 42 and 50, the last strip holding 8.
        if (++rowsInStrip_ < rowsPerStrip_ && rows_ < shape_.height) return true;
        Listening listening(messages_);
        const auto bytes = static_cast<tmsize_t>(rowsInStrip_ * rowBytes_);
        // libtiff returns the number of bytes it took, or -1 on an error.
        const bool ok = TIFFWriteEncodedStrip(tiff_, strips_, strip_.get(), bytes) == bytes;
        ++strips_;
        rowsInStrip_ = 0;
        // strips_ has already moved on, so the message subtracts one to name the strip just tried,
        // counted from 0.
        return Check(ok, "cannot write strip " + std::to_string(strips_ - 1));
    }

    bool Finish() override {
        if (tiff_ == nullptr || rows_ != shape_.height) {
            error_ = "TIFF: " + std::to_string(rows_) + " of " + std::to_string(shape_.height) +
                     " rows were written";
            return false;
        }
        {
            Listening listening(messages_);
            const bool ok = TIFFWriteDirectory(tiff_) != 0;
            TIFFClose(tiff_);
            tiff_ = nullptr;
            // TIFFClose returns nothing, so a write that fails during it shows only in
            // file_.error; hence the check after closing.
            if (!Check(ok && file_.error == 0, "cannot write the directory")) return false;
        }
        // The copy waits for TIFFClose, which may still write to the temporary file.
        if (spool_ != nullptr && !CopySpool()) return false;
        // stdio buffers its output, so a full disk may not show until this flush.
        if (std::fflush(out_) != 0) {
            error_ = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

private:
    // Passes a success through, and turns a failure into error_ and false, so that callers can
    // return its result directly.
    bool Check(bool ok, const std::string& otherwise) {
        if (ok) return true;
        // libtiff takes a short write for its own size limit; the output's errno is the cause.
        if (file_.error != 0) {
            error_ = "TIFF: " + otherwise + ": " + std::strerror(file_.error);
        } else {
            error_ = "TIFF: " + messages_.Say(otherwise);
        }
        return false;
    }

    bool CopySpool() {
        // A stream that was written must be flushed or repositioned before it is read.
        if (std::fflush(spool_) != 0 || std::fseek(spool_, 0, SEEK_SET) != 0) {
            error_ = std::string("cannot read back the temporary TIFF: ") + std::strerror(errno);
            return false;
        }
        char buffer[1 << 15];
        for (;;) {
            const std::size_t got = std::fread(buffer, 1, sizeof buffer, spool_);
            // fread gives 0 both at the end and on an error; ferror after the loop tells them
            // apart.
            if (got == 0) break;
            if (std::fwrite(buffer, 1, got, out_) != got) {
                error_ = std::string("write failed: ") + std::strerror(errno);
                return false;
            }
        }
        if (std::ferror(spool_)) {
            error_ = std::string("cannot read back the temporary TIFF: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    std::FILE* out_;
    std::FILE* spool_ = nullptr;  // where the image goes first when out_ cannot seek
    FileHandle file_;
    Messages messages_;
    // Set from a successful open in Start until Finish closes it; null makes WriteRow and Finish
    // refuse.
    TIFF* tiff_ = nullptr;
    ImageShape shape_;
    std::uint64_t rowBytes_ = 0;
    std::uint32_t rowsPerStrip_ = 0;
    std::unique_ptr<std::uint8_t[]> strip_;
    // Rows waiting in strip_, and so also where the next one goes.
    std::uint32_t rowsInStrip_ = 0;
    // Strips handed to libtiff so far, which is the index of the next one.
    std::uint32_t strips_ = 0;
    // Rows accepted so far, including those still waiting in strip_.
    std::uint32_t rows_ = 0;
};

}  // namespace

// The file stays the caller's to close, and must remain open as long as the writer uses it. Its
// position is read in Start, not here.
std::unique_ptr<ImageWriter> MakeTiffWriter(std::FILE* file) {
    return std::make_unique<TiffWriter>(file);
}

}  // namespace Tessarine::ImageIo
