// TIFF read through libtiff, a strip (or a row of tiles) at a time, over the caller's FILE*
// whether or not it can seek.
#include <sys/types.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "imageio/icc.h"
#include "imageio/tiff/libtiff_glue.h"
#include "imageio/tiff/tiff_io.h"

namespace Tessarine::ImageIo {
namespace {

using namespace Tiff;

constexpr std::uint32_t kMaxSide = std::numeric_limits<std::int32_t>::max();

// libtiff's words for an allocation over the limit that OpenOptions sets.
bool IsOverTheLimit(const std::string& said) {
    return said.find("byte limit defined in open options") != std::string::npos;
}

// libtiff's warnings that mean it reads the pixels otherwise than the file means them: a tag
// that shapes them ignored, trimmed, guessed or out of range, or data it found corrupt. Any
// other warning leaves the pixels as they are meant.
bool SpoilsPixels(const std::string& warning) {
    std::string text;
    for (const char c : warning)
        text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (text.find("corrupt") != std::string::npos) return true;
    static constexpr const char* kPixelTags[] = {
        "colormap",     "bitspersample", "samplesperpixel", "photometric",
        "planarconfig", "extrasamples",  "sampleformat",    "orientation",
        "fillorder",    "predictor",     "imagewidth",      "imagelength",
    };
    static constexpr const char* kOverruled[] = {"ignor", "assum", "trimmed", "bad value"};
    const auto has = [&text](const char* word) { return text.find(word) != std::string::npos; };
    return std::any_of(std::begin(kPixelTags), std::end(kPixelTags), has) &&
           std::any_of(std::begin(kOverruled), std::end(kOverruled), has);
}

struct MemoryFree {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};

// A whole file in memory, which libtiff maps instead of copying from.
struct MemoryHandle {
    std::unique_ptr<std::uint8_t, MemoryFree> bytes;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
};

tmsize_t MemoryRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto& h = *static_cast<MemoryHandle*>(handle);
    if (size <= 0 || h.position >= h.size) return 0;
    const std::uint64_t count = std::min(static_cast<std::uint64_t>(size), h.size - h.position);
    std::memcpy(buffer, h.bytes.get() + h.position, count);
    h.position += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t MemoryWrite(thandle_t, void*, tmsize_t) { return 0; }

toff_t MemorySeek(thandle_t handle, toff_t offset, int whence) {
    auto& h = *static_cast<MemoryHandle*>(handle);
    std::uint64_t to = offset;
    if (whence == SEEK_CUR || whence == SEEK_END) {
        const std::uint64_t from = whence == SEEK_CUR ? h.position : h.size;
        const auto move = static_cast<std::int64_t>(offset);  // below 0: back
        const bool outside = move < 0 ? from < 0 - offset
                                      : offset > std::numeric_limits<std::uint64_t>::max() - from;
        if (outside) return kBadOffset;
        to = from + offset;  // wraps round for a move back
    }
    h.position = to;
    return to;
}

toff_t MemorySize(thandle_t handle) { return static_cast<MemoryHandle*>(handle)->size; }

int MemoryMap(thandle_t handle, void** base, toff_t* size) {
    auto& h = *static_cast<MemoryHandle*>(handle);
    *base = h.bytes.get();
    *size = h.size;
    return 1;
}

// ---- Memory

// A reader's share of --max-memory. Every buffer it makes is reserved here first, so that
// together they stay within the limit, and one over it fails with the one message a user can
// act on.
class MemoryShare {
public:
    explicit MemoryShare(std::uint64_t limit) : limit_(limit) {}

    // False with `error` set when `bytes` more would pass the limit; `what` says what needs
    // them.
    bool Reserve(std::uint64_t bytes, const std::string& what, std::string& error) {
        if (bytes <= limit_ - held_) {
            held_ += bytes;
            return true;
        }
        error = OverTheLimit(what);
        return false;
    }
    void Release(std::uint64_t bytes) { held_ -= std::min(bytes, held_); }
    // "" or " beside the 1.2 KiB held", for what a reservation's `what` may say.
    std::string Beside() const {
        return held_ == 0 ? "" : " beside the " + ByteCount(held_) + " held";
    }
    std::uint64_t left() const { return limit_ - held_; }
    std::string OverTheLimit(const std::string& what) const {
        return what + ", over the limit of " + ByteCount(limit_) + " (raise it with --max-memory)";
    }

private:
    std::uint64_t limit_;
    std::uint64_t held_ = 0;
};

// ---- Reading

// a * b when it is at most `limit`.
bool ProductWithin(std::uint64_t a, std::uint64_t b, std::uint64_t limit, std::uint64_t& product) {
    if (b != 0 && a > limit / b) return false;
    product = a * b;
    return product <= limit;
}

std::string PhotometricName(std::uint16_t photometric) {
    switch (photometric) {
    case PHOTOMETRIC_MASK: return "transparency mask";
    case PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
    case PHOTOMETRIC_ICCLAB: return "ICC L*a*b*";
    case PHOTOMETRIC_ITULAB: return "ITU L*a*b*";
    case PHOTOMETRIC_CFA: return "colour filter array";
    case PHOTOMETRIC_LOGL: return "LogL";
    case PHOTOMETRIC_LOGLUV: return "LogLuv";
    }
    return "number " + std::to_string(photometric);
}

std::string SampleFormatName(std::uint16_t format) {
    switch (format) {
    case SAMPLEFORMAT_INT: return "signed integers";
    case SAMPLEFORMAT_IEEEFP: return "floating point";
    case SAMPLEFORMAT_COMPLEXINT: return "complex integers";
    case SAMPLEFORMAT_COMPLEXIEEEFP: return "complex floating point";
    }
    return "sample format " + std::to_string(format);
}

// How the file's samples become 8-bit ones.
enum class SampleKind {
    Eight,
    Sixteen,  // in the machine's byte order, as libtiff hands them out
    LowBits,  // 1, 2 or 4 bits of grey, packed from the high bit
    Palette,  // 1, 2, 4 or 8-bit indexes into the colour map
};

// Sample `x` of a row of packed `bits`-bit samples.
inline unsigned Packed(const std::uint8_t* row, std::uint32_t x, unsigned bits) {
    const std::uint64_t bit = std::uint64_t{x} * bits;
    return (row[bit >> 3] >> (8 - bits - (bit & 7))) & ((1u << bits) - 1);
}

// Reads the first image (directory) of the file only; later ones, pages or thumbnails, are
// not looked at. Decodes a strip, or a row of tiles, at a time into `band_`: `bandBytes_`
// for each plane that is kept, in strips or tiles of `segmentBytes_`. Rows are handed out as
// the Orientation tag says a viewer shows them: a mirror within the row, bands from the bottom
// up, or, for a quarter turn, columns of the whole image, which is held for it.
class TiffReader final : public ImageReader {
public:
    // `shared`, when given, is a batch's budget, which the reader's buffers are taken from too.
    TiffReader(std::uint64_t memoryLimit, MemoryBudget* shared)
        : budget_(memoryLimit), shared_(shared) {}
    ~TiffReader() override {
        if (tiff_ != nullptr) {
            Listening listening(messages_);
            TIFFClose(tiff_);
        }
    }

    bool Open(std::FILE* file, const std::uint8_t* consumed, std::size_t count,
              std::string& error) {
        Listening listening(messages_);
        // A file that can seek is read in place, from where its first byte was.
        const off_t at = ftello(file);
        const bool seekable = at >= static_cast<off_t>(count) &&
                              fseeko(file, at - static_cast<off_t>(count), SEEK_SET) == 0;
        if (!seekable && !ReadWhole(file, consumed, count, error)) return false;
        libtiffLimit_ = std::max<std::uint64_t>(budget_.left(), 1);  // 0 would be no limit
        const OpenOptions options(messages_, libtiffLimit_);
        if (options.options == nullptr) {
            error = "out of memory for the TIFF reader";
            return false;
        }
        if (seekable) {
            file_.file = file;
            file_.base = at - static_cast<off_t>(count);
            tiff_ =
                TIFFClientOpenExt("TIFF", "r", &file_, FileRead, FileWrite, FileSeek, CloseNothing,
                                  FileSize, MapNothing, UnmapNothing, options.options);
        } else {
            tiff_ = TIFFClientOpenExt("TIFF", "r", &memory_, MemoryRead, MemoryWrite, MemorySeek,
                                      CloseNothing, MemorySize, MemoryMap, UnmapNothing,
                                      options.options);
        }
        size_ = seekable ? FileSize(&file_) : memory_.size;
        if (tiff_ == nullptr) {
            const std::string said = Said("libtiff cannot read its first directory");
            error = IsOverTheLimit(messages_.error) ? said : "malformed TIFF: " + said;
            if (file_.error != 0) error += std::string(" (") + std::strerror(file_.error) + ")";
            return false;
        }
        if (!ReadLayout(error)) return false;
        ReadMetadata();
        std::string spoilt;
        if (!TakeWarnings(spoilt)) {
            error = "TIFF: " + spoilt;
            return false;
        }
        return true;
    }

    bool ReadRow(std::uint8_t* samples) override {
        if (next_ >= shape_.height) return Fail("no rows left");
        Listening listening(messages_);
        const std::uint32_t last = height_ - 1;
        switch (orientation_) {
        case ORIENTATION_TOPLEFT:
            if (!ReadStoredRow(next_, samples)) return false;
            break;
        case ORIENTATION_TOPRIGHT:
            if (!ReadStoredRow(next_, samples)) return false;
            Mirror(samples);
            break;
        case ORIENTATION_BOTRIGHT:
            if (!ReadStoredRow(last - next_, samples)) return false;
            Mirror(samples);
            break;
        case ORIENTATION_BOTLEFT:
            if (!ReadStoredRow(last - next_, samples)) return false;
            break;
        default:
            if (!ReadTurnedRow(samples)) return false;
            break;
        }
        ++next_;
        return true;
    }

private:
    static constexpr std::uint32_t kNoBand = std::numeric_limits<std::uint32_t>::max();

    bool Fail(const std::string& what) { return Fail("", what); }
    // `where`: the strip or tile that failed, if one did. Rows are counted as stored.
    bool Fail(const std::string& where, const std::string& what) {
        error_ = "TIFF row " + std::to_string(row_) + " of " + std::to_string(height_) +
                 (where.empty() ? "" : ", " + where) + ": " + what;
        return false;
    }

    // libtiff's message, or for an allocation libtiff refused, the limit's.
    std::string Said(const std::string& otherwise) const {
        if (!IsOverTheLimit(messages_.error)) return messages_.Say(otherwise);
        // "[module: ]Memory allocation of N bytes is beyond the M byte limit ..."
        const std::size_t at = messages_.error.find("Memory allocation of ");
        unsigned long long bytes = 0;
        const bool known =
            at != std::string::npos && std::sscanf(messages_.error.c_str() + at,
                                                   "Memory allocation of %llu bytes", &bytes) == 1;
        return budget_.OverTheLimit(
            "libtiff needs " +
            (known ? ByteCount(bytes) : "more than " + ByteCount(libtiffLimit_)) +
            " at once for this TIFF" + budget_.Beside());
    }

    // libtiff's warnings since they were last taken become notes; false, with the warning in
    // `spoilt`, if one of them means the pixels would not be what the file means.
    bool TakeWarnings(std::string& spoilt) {
        // An error in a call that succeeded is one libtiff got over, as it does a warning.
        if (!messages_.error.empty()) messages_.Warn(messages_.error);
        for (std::string& warning : messages_.warnings) {
            if (SpoilsPixels(warning)) {
                spoilt = warning + ": the pixels would not be what the file means";
                messages_.warnings.clear();
                return false;
            }
            if (std::find(notes_.begin(), notes_.end(), "TIFF: " + warning) == notes_.end())
                notes_.push_back("TIFF: " + warning);
        }
        messages_.warnings.clear();
        return true;
    }

    // Stored row `row`, left to right as stored.
    bool ReadStoredRow(std::uint32_t row, std::uint8_t* samples) {
        row_ = row;
        const std::uint32_t band = row / bandHeight_;
        if (band != loadedBand_ && !LoadBand(band)) return false;
        const std::uint64_t rowInBand = row - std::uint64_t{band} * bandHeight_;
        for (int plane = 0; plane < planes_; ++plane) {
            const std::uint8_t* segment =
                band_.get() + plane * bandBytes_ + rowInBand * segmentRowBytes_;
            for (std::uint32_t x = 0; x < width_; x += segmentWidth_) {
                const std::uint32_t pixels = std::min(segmentWidth_, width_ - x);
                Convert(segment, pixels, plane,
                        samples + std::uint64_t{x} * shape_.channels + plane);
                segment += segmentBytes_;
            }
        }
        return true;
    }

    void Mirror(std::uint8_t* samples) const {
        const std::size_t channels = static_cast<std::size_t>(shape_.channels);
        for (std::size_t left = 0, right = width_ - 1; left < right; ++left, --right)
            std::swap_ranges(samples + left * channels, samples + (left + 1) * channels,
                             samples + right * channels);
    }

    // Row next_ of an image a quarter turn from how it is stored: a stored column, the
    // stored rows' order reversed or not, read from the whole image.
    bool ReadTurnedRow(std::uint8_t* samples) {
        const std::size_t channels = static_cast<std::size_t>(shape_.channels);
        const std::uint64_t storedRow = std::uint64_t{width_} * channels;
        if (whole_ == nullptr) {
            whole_.reset(new (std::nothrow) std::uint8_t[storedRow * height_]);
            if (whole_ == nullptr)
                return Fail("out of memory for the " + ByteCount(storedRow * height_) + " image");
            for (std::uint32_t row = 0; row < height_; ++row)
                if (!ReadStoredRow(row, whole_.get() + row * storedRow)) return false;
            band_.reset();  // every strip is in the image now
            budget_.Release(bandTotal_);
        }
        // Orientation 5 and 8: the stored rows run left to right; 6 and 7: right to left.
        // 5 and 6: the stored columns run top to bottom; 7 and 8: bottom to top.
        const bool rowsReversed =
            orientation_ == ORIENTATION_RIGHTTOP || orientation_ == ORIENTATION_RIGHTBOT;
        const bool columnsReversed =
            orientation_ == ORIENTATION_RIGHTBOT || orientation_ == ORIENTATION_LEFTBOT;
        const std::uint32_t column = columnsReversed ? width_ - 1 - next_ : next_;
        for (std::uint32_t x = 0; x < height_; ++x) {
            const std::uint32_t row = rowsReversed ? height_ - 1 - x : x;
            std::memcpy(samples + std::uint64_t{x} * channels,
                        whole_.get() + row * storedRow + std::uint64_t{column} * channels,
                        channels);
        }
        return true;
    }

    // libtiff needs to seek; a stream that cannot is held whole, behind the bytes the caller
    // consumed.
    bool ReadWhole(std::FILE* file, const std::uint8_t* consumed, std::size_t count,
                   std::string& error) {
        std::uint64_t capacity = 0;
        for (;;) {
            if (memory_.size == capacity) {
                const std::uint64_t more = std::min(std::max<std::uint64_t>(capacity, 1 << 16),
                                                    std::max<std::uint64_t>(budget_.left(), 1));
                // A stream that ends just as the limit is reached still fits.
                if (budget_.left() == 0 && capacity != 0) {
                    const int next = std::getc(file);
                    if (next == EOF && !std::ferror(file)) break;
                    if (next != EOF) std::ungetc(next, file);
                }
                if (!budget_.Reserve(std::max<std::uint64_t>(more, count),
                                     "a TIFF that is read from a stream is held whole (a file "
                                     "is read a strip at a time), and this one is over " +
                                         ByteCount(capacity),
                                     error))
                    return false;
                capacity += std::max<std::uint64_t>(more, count);
                auto* grown =
                    static_cast<std::uint8_t*>(std::realloc(memory_.bytes.get(), capacity));
                if (grown == nullptr) {
                    error = "out of memory for a TIFF of over " + std::to_string(memory_.size) +
                            " bytes";
                    return false;
                }
                memory_.bytes.release();  // realloc has moved or freed the old block
                memory_.bytes.reset(grown);
                if (memory_.size == 0) {
                    std::memcpy(memory_.bytes.get(), consumed, count);
                    memory_.size = count;
                }
            }
            const std::size_t got =
                std::fread(memory_.bytes.get() + memory_.size, 1, capacity - memory_.size, file);
            memory_.size += got;
            if (got == 0) break;
        }
        if (std::ferror(file)) {
            error = std::string("read failed: ") + std::strerror(errno);
            return false;
        }
        // What the file does not fill is given back for the reader's buffers.
        if (auto* shrunk =
                static_cast<std::uint8_t*>(std::realloc(memory_.bytes.get(), memory_.size))) {
            memory_.bytes.release();
            memory_.bytes.reset(shrunk);
            budget_.Release(capacity - memory_.size);
        }
        return true;
    }

    void ReadMetadata() {
        const char* description = nullptr;
        if (TIFFGetField(tiff_, TIFFTAG_IMAGEDESCRIPTION, &description) && description != nullptr)
            metadata_.title = description;
        // Without a unit the numbers are only an aspect ratio.
        std::uint16_t unit = RESUNIT_INCH;
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_RESOLUTIONUNIT, &unit);
        const double perInch = unit == RESUNIT_INCH ? 1.0 : unit == RESUNIT_CENTIMETER ? 2.54 : 0.0;
        float x = 0, y = 0;
        if (perInch > 0 && TIFFGetField(tiff_, TIFFTAG_XRESOLUTION, &x) &&
            TIFFGetField(tiff_, TIFFTAG_YRESOLUTION, &y) && std::isfinite(x) && std::isfinite(y) &&
            x > 0 && y > 0) {
            metadata_.xDpi = x * perInch;
            metadata_.yDpi = y * perInch;
            metadata_.metric = unit == RESUNIT_CENTIMETER;
        }
        std::uint32_t bytes = 0;
        const void* profile = nullptr;
        if (TIFFGetField(tiff_, TIFFTAG_ICCPROFILE, &bytes, &profile) && profile != nullptr) {
            metadata_.iccProfile = true;
            metadata_.iccDescription =
                IccDescription(static_cast<const std::uint8_t*>(profile), bytes);
        }
    }

    bool ReadLayout(std::string& error) {
        std::uint32_t width = 0, height = 0;
        std::uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
        std::uint16_t format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
        if (!TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width) ||
            !TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height)) {
            error = "malformed TIFF: no image width or length";
            return false;
        }
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLEFORMAT, &format);
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_COMPRESSION, &compression);
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_ORIENTATION, &orientation_);
        if (!TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric)) {
            error =
                "malformed TIFF: no photometric interpretation, so grey cannot be told "
                "from colour";
            return false;
        }
        if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
            error = "TIFF image of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels: sides must be 1 to " + std::to_string(kMaxSide);
            return false;
        }
        if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
            error = "TIFF samples in " + SampleFormatName(format) +
                    " are not supported, only unsigned integers";
            return false;
        }

        int colour = 0;
        bool palette = false;
        bool cmyk = false;
        switch (photometric) {
        case PHOTOMETRIC_MINISWHITE: invert_ = true; [[fallthrough]];
        case PHOTOMETRIC_MINISBLACK: colour = 1; break;
        case PHOTOMETRIC_RGB: colour = 3; break;
        case PHOTOMETRIC_PALETTE:
            colour = 1;
            palette = true;
            break;
        case PHOTOMETRIC_YCBCR:
            // The JPEG decoder can hand out RGB; other YCbCr data would need resampling.
            if (compression != COMPRESSION_JPEG ||
                !TIFFSetField(tiff_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
                error = "YCbCr TIFF images are supported only JPEG-compressed";
                return false;
            }
            colour = 3;
            break;
        case PHOTOMETRIC_SEPARATED: {
            // Inks other than CMYK, or more of them, have no place in a CMYK shape.
            std::uint16_t inks = INKSET_CMYK;
            TIFFGetField(tiff_, TIFFTAG_INKSET, &inks);
            if (inks != INKSET_CMYK) {
                error = "TIFF separations of ink set " + std::to_string(inks) +
                        " are not supported, only CMYK";
                return false;
            }
            std::uint16_t inkCount = 4;
            TIFFGetField(tiff_, TIFFTAG_NUMBEROFINKS, &inkCount);
            if (samples != 4 || inkCount != 4) {
                error = "separated TIFF images of " + std::to_string(samples) +
                        " samples per pixel and " + std::to_string(inkCount) +
                        " inks are not supported, only CMYK's 4";
                return false;
            }
            // A dot range other than the whole range of samples would need scaling.
            std::uint16_t noInk = 0, fullInk = 0;
            const std::uint32_t most = bits >= 16 ? 65535u : (1u << bits) - 1;
            if (TIFFGetField(tiff_, TIFFTAG_DOTRANGE, &noInk, &fullInk) &&
                (noInk != 0 || fullInk != most)) {
                error = "separated TIFF images with a dot range of " + std::to_string(noInk) +
                        " to " + std::to_string(fullInk) + " are not supported, only 0 to " +
                        std::to_string(most);
                return false;
            }
            colour = 4;
            cmyk = true;
            break;
        }
        default:
            error = "TIFF images in " + PhotometricName(photometric) +
                    " are not supported, only grey, RGB, CMYK and palette images";
            return false;
        }
        if (samples < colour) {
            error = "malformed TIFF: " + std::to_string(samples) + " samples per pixel for " +
                    (colour == 3 ? "RGB" : "grey");
            return false;
        }
        // Extra samples are dropped, alpha or not; the first is handed out as alpha so that
        // the caller can say so. Associated alpha leaves colours composed over black.
        const bool extra = samples > colour;
        if (palette) {
            if (samples != 1 || (bits != 1 && bits != 2 && bits != 4 && bits != 8)) {
                error = "TIFF palette images of " + std::to_string(bits) + " bits and " +
                        std::to_string(samples) +
                        " samples per pixel are not supported, only 1, 2, 4 or 8 bits and one";
                return false;
            }
            kind_ = SampleKind::Palette;
        } else if (bits == 8) {
            kind_ = SampleKind::Eight;
        } else if (bits == 16 && photometric != PHOTOMETRIC_YCBCR) {
            kind_ = SampleKind::Sixteen;
        } else if ((bits == 1 || bits == 2 || bits == 4) && samples == 1) {
            kind_ = SampleKind::LowBits;
        } else {
            error = "TIFF images of " + std::to_string(bits) + " bits per sample with " +
                    std::to_string(samples) +
                    " samples per pixel are not supported, only 8 or 16 bits (1, 2 or 4 for "
                    "grey alone)";
            return false;
        }
        width_ = width;
        height_ = height;
        // Orientations 5 to 8 turn the image a quarter: its stored columns are shown as rows.
        const bool turned = orientation_ >= ORIENTATION_LEFTTOP;
        shape_ = ImageShape{turned ? height : width, turned ? width : height,
                            (palette ? 3 : colour) + (extra ? 1 : 0), cmyk};
        sourceBits_ = bits;
        bits_ = bits;
        colour_ = colour;
        const bool separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
        planes_ = separate ? shape_.channels : 1;
        stride_ = separate ? 1 : samples;
        take_ = separate ? 1 : shape_.channels;
        MakeTables(palette);
        if (palette && !ReadPalette(error)) return false;
        if (!PlanBands(separate, error)) return false;
        std::uint64_t whole = 0;
        if (turned) {
            constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
            if (!ProductWithin(shape_.SamplesPerRow(), shape_.height, kMost, whole)) whole = kMost;
            if (!budget_.Reserve(whole,
                                 "a TIFF whose Orientation turns it a quarter is held whole, "
                                 "which takes " +
                                     ByteCount(whole) + budget_.Beside(),
                                 error))
                return false;
        }
        return ReserveShared(bandTotal_ + whole, error);
    }

    // A batch's conversions wait for room in its one budget: all the buffers at once, so that
    // no reader holds part of the budget while it waits for more.
    bool ReserveShared(std::uint64_t bytes, std::string& error) {
        if (shared_ == nullptr || shared_->Reserve(bytes, reservation_)) return true;
        error = "this TIFF's buffers need " + ByteCount(bytes) + ", over the shared limit of " +
                ByteCount(shared_->total()) + " (raise it with --max-memory)";
        return false;
    }

    void MakeTables(bool palette) {
        if (palette) return;
        const unsigned max = kind_ == SampleKind::LowBits ? (1u << bits_) - 1 : 255;
        for (unsigned v = 0; v <= max; ++v) level_[v] = ScaleSample(invert_ ? max - v : v, max);
    }

    bool ReadPalette(std::string& error) {
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tiff_, TIFFTAG_COLORMAP, &red, &green, &blue)) {
            error = "malformed TIFF: a palette image without a colour map";
            return false;
        }
        const std::size_t entries = std::size_t{1} << bits_;
        // Some writers store levels of 0 to 255 rather than 0 to 65535; where no entry is
        // above 255, that is what the map holds, as libtiff's own RGBA reader decides too.
        bool eightBit = true;
        for (std::size_t i = 0; i < entries; ++i)
            eightBit = eightBit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
        const auto level = [eightBit](std::uint16_t v) {
            return eightBit ? static_cast<std::uint8_t>(v) : ScaleSample(v, 65535);
        };
        for (std::size_t i = 0; i < entries; ++i) {
            palette_[3 * i] = level(red[i]);
            palette_[3 * i + 1] = level(green[i]);
            palette_[3 * i + 2] = level(blue[i]);
        }
        return true;
    }

    // Sizes the band buffer by what the header claims, which may be anything: every product
    // is checked, and the whole is reserved from the memory share.
    bool PlanBands(bool separate, std::string& error) {
        std::uint32_t bandHeight = 0, segmentWidth = 0;
        tiled_ = TIFFIsTiled(tiff_) != 0;
        if (tiled_) {
            TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &segmentWidth);
            TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &bandHeight);
        } else {
            segmentWidth = width_;
            TIFFGetFieldDefaulted(tiff_, TIFFTAG_ROWSPERSTRIP, &bandHeight);
            bandHeight = std::min(bandHeight, height_);
        }
        if (segmentWidth == 0 || bandHeight == 0) {
            error = std::string("malformed TIFF: ") +
                    (tiled_ ? "a tile width or length of 0" : "0 rows per strip");
            return false;
        }
        const std::uint64_t samplesInPlane = separate ? 1 : stride_;
        const std::uint64_t rowBits = std::uint64_t{segmentWidth} * samplesInPlane * bits_;
        segmentRowBytes_ = (rowBits + 7) / 8;
        const std::uint64_t segments = (std::uint64_t{width_} + segmentWidth - 1) / segmentWidth;
        const std::string what = std::string("TIFF ") + (tiled_ ? "tiles" : "strips") + " of " +
                                 std::to_string(segmentWidth) + " x " + std::to_string(bandHeight) +
                                 " pixels";
        constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t total = kMost;  // what the header claims, which may be anything
        if (!ProductWithin(segmentRowBytes_, bandHeight, kMost, segmentBytes_) ||
            !ProductWithin(segmentBytes_, segments, kMost, bandBytes_) ||
            !ProductWithin(bandBytes_, static_cast<std::uint64_t>(planes_), kMost, total))
            total = kMost;
        if (!budget_.Reserve(total, what + " need " + ByteCount(total) + budget_.Beside(), error))
            return false;
        bandTotal_ = total;
        // libtiff's own measure must agree, or the rows would be cut in the wrong places.
        const std::uint64_t theirs =
            tiled_ ? TIFFTileSize64(tiff_) : TIFFVStripSize64(tiff_, bandHeight);
        if (theirs != segmentBytes_) {
            error = "unsupported TIFF layout: " + std::to_string(theirs) + " bytes a " +
                    (tiled_ ? "tile" : "strip") + " where " + std::to_string(segmentBytes_) +
                    " were expected";
            return false;
        }
        bandHeight_ = bandHeight;
        segmentWidth_ = segmentWidth;
        return true;
    }

    bool LoadBand(std::uint32_t band) {
        if (band_ == nullptr) {
            band_.reset(new (std::nothrow) std::uint8_t[bandTotal_]);
            if (band_ == nullptr) {
                return Fail("out of memory for " + std::to_string(bandTotal_) + " bytes of " +
                            (tiled_ ? "tiles" : "strips"));
            }
        }
        loadedBand_ = kNoBand;
        const std::uint32_t top = band * bandHeight_;
        const std::uint64_t rows = std::min(bandHeight_, height_ - top);
        for (int plane = 0; plane < planes_; ++plane) {
            std::uint8_t* buffer = band_.get() + plane * bandBytes_;
            const auto sample = static_cast<std::uint16_t>(plane);
            if (!tiled_) {
                const auto want = static_cast<tmsize_t>(rows * segmentRowBytes_);
                const std::uint32_t strip = TIFFComputeStrip(tiff_, top, sample);
                if (!Within(strip) || TIFFReadEncodedStrip(tiff_, strip, buffer, want) < want)
                    return Fail("strip " + std::to_string(strip), Said("short"));
                continue;
            }
            const auto want = static_cast<tmsize_t>(segmentBytes_);
            for (std::uint32_t x = 0; x < width_; x += segmentWidth_) {
                const std::uint32_t tile = TIFFComputeTile(tiff_, x, top, 0, sample);
                if (!Within(tile) || TIFFReadEncodedTile(tiff_, tile, buffer, want) < want)
                    return Fail("tile " + std::to_string(tile), Said("short"));
                buffer += segmentBytes_;
            }
        }
        std::string spoilt;
        if (!TakeWarnings(spoilt)) return Fail(spoilt);
        loadedBand_ = band;
        return true;
    }

    // Whether strip or tile `index` has bytes, all within the file. libtiff hands out zeros
    // for one without (a sparse file, or a short list of offsets), which would pass off
    // made-up pixels, and its word for one past the end is about a scanline, not the file.
    bool Within(std::uint32_t index) {
        const std::uint64_t offset = TIFFGetStrileOffset(tiff_, index);
        const std::uint64_t bytes = TIFFGetStrileByteCount(tiff_, index);
        if (bytes != 0 && bytes <= size_ && offset <= size_ - bytes) return true;
        messages_.error = bytes == 0 ? "it has no bytes in the file"
                                     : "its " + std::to_string(bytes) + " bytes at " +
                                           std::to_string(offset) +
                                           " run past the end of the file, which is cut short "
                                           "or damaged";
        return false;
    }

    // `pixels` pixels of one strip or tile row to 8-bit samples from `out` on, a pixel every
    // shape().channels samples; `plane` is the first channel they hold.
    void Convert(const std::uint8_t* in, std::uint32_t pixels, int plane, std::uint8_t* out) const {
        const std::size_t channels = static_cast<std::size_t>(shape_.channels);
        switch (kind_) {
        case SampleKind::Eight:
            if (!invert_ && take_ == stride_ && take_ == shape_.channels) {
                std::memcpy(out, in, pixels * channels);
                return;
            }
            for (std::size_t x = 0; x < pixels; ++x) {
                for (int k = 0; k < take_; ++k) {
                    const std::uint8_t v = in[x * stride_ + k];
                    out[x * channels + k] = plane + k < colour_ ? level_[v] : v;
                }
            }
            return;
        case SampleKind::Sixteen:
            for (std::size_t x = 0; x < pixels; ++x) {
                for (int k = 0; k < take_; ++k) {
                    std::uint16_t v;
                    std::memcpy(&v, in + 2 * (x * stride_ + k), 2);
                    if (invert_ && plane + k < colour_) v = static_cast<std::uint16_t>(65535 - v);
                    out[x * channels + k] = ScaleSample(v, 65535);
                }
            }
            return;
        case SampleKind::LowBits:
            for (std::uint32_t x = 0; x < pixels; ++x) out[x] = level_[Packed(in, x, bits_)];
            return;
        case SampleKind::Palette:
            for (std::uint32_t x = 0; x < pixels; ++x) {
                const unsigned index = bits_ == 8 ? in[x] : Packed(in, x, bits_);
                std::memcpy(out + 3 * x, palette_ + 3 * index, 3);
            }
            return;
        }
    }

    TIFF* tiff_ = nullptr;
    FileHandle file_;
    MemoryHandle memory_;
    std::uint64_t size_ = 0;  // of the file from the TIFF's first byte on
    Messages messages_;
    MemoryShare budget_;                     // its buffers, and a file read whole
    MemoryBudget* shared_;                   // a batch's, or null
    MemoryBudget::Reservation reservation_;  // what the buffers take of it, once for all
    std::uint64_t libtiffLimit_ = 0;         // the most libtiff may take at once
    std::uint32_t width_ = 0;                // as stored; shape_ is as shown
    std::uint32_t height_ = 0;
    std::uint16_t orientation_ = ORIENTATION_TOPLEFT;

    SampleKind kind_ = SampleKind::Eight;
    unsigned bits_ = 8;
    bool invert_ = false;  // min-is-white: the colour samples count down
    int colour_ = 1;       // channels before the extra one
    int planes_ = 1;       // planes read: one if contiguous, else one a channel
    int stride_ = 1;       // samples a pixel in a plane
    int take_ = 1;         // of which the first `take_` are kept
    std::uint8_t level_[256] = {};
    std::uint8_t palette_[3 * 256] = {};

    bool tiled_ = false;
    std::uint32_t bandHeight_ = 0;    // rows a strip, or a tile's length
    std::uint32_t segmentWidth_ = 0;  // the image's width for strips, else a tile's
    std::uint64_t segmentRowBytes_ = 0;
    std::uint64_t segmentBytes_ = 0;  // a strip, or a tile
    std::uint64_t bandBytes_ = 0;     // a plane's strip or row of tiles
    std::uint64_t bandTotal_ = 0;
    std::unique_ptr<std::uint8_t[]> band_;
    std::uint32_t loadedBand_ = kNoBand;
    std::unique_ptr<std::uint8_t[]> whole_;  // the image as stored, for a quarter turn
    std::uint32_t next_ = 0;                 // as shown
    std::uint32_t row_ = 0;                  // as stored, being read
};

}  // namespace

bool IsTiffSignature(const std::uint8_t* bytes, std::size_t count) {
    if (count < 4) return false;
    // 42 marks classic TIFF, 43 BigTIFF, in the byte order the first two letters name.
    if (bytes[0] == 'I' && bytes[1] == 'I') return (bytes[2] == 42 || bytes[2] == 43) && !bytes[3];
    if (bytes[0] == 'M' && bytes[1] == 'M') return !bytes[2] && (bytes[3] == 42 || bytes[3] == 43);
    return false;
}

std::unique_ptr<ImageReader> OpenTiffReader(std::FILE* file,
                                            std::span<const std::uint8_t> signature,
                                            std::string& error, const ReaderOptions& options) {
    auto reader = std::make_unique<TiffReader>(options.maxMemory, options.budget);
    if (!reader->Open(file, signature.data(), signature.size(), error)) return nullptr;
    return reader;
}

}  // namespace Tessarine::ImageIo
