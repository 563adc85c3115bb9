// Row-at-a-time readers and writers of the interchange images sctool converts SCT files from
// and to: PNG, PPM (P6), PGM (P5), PAM (P7) and TIFF; PBM (P4) is read only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/memory_budget.h"

namespace Tessarine::ImageIo {

enum class ImageFormat { Png, Ppm, Pgm, Pam, Tiff };

// By the file name's extension, case-insensitive; none for any other name.
std::optional<ImageFormat> FormatFromExtension(std::string_view path);
// By a name given on the command line, case-insensitive: png, ppm, pgm, pam, tif or tiff.
std::optional<ImageFormat> FormatFromName(std::string_view name);
const char* FormatName(ImageFormat format);
// ".png": the extension an output in that format gets.
const char* ExtensionOf(ImageFormat format);
// For messages: the names -f takes, and the extensions a format is told by.
inline constexpr const char* kFormatNames = "png, ppm, pgm, pam or tif";
inline constexpr const char* kExtensionNames = ".png, .ppm, .pgm, .pam, .tif or .tiff";

// Channels: 1 grey, 2 grey and alpha, 3 red, green, blue, 4 red, green, blue, alpha.
struct ImageShape {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    std::uint64_t SamplesPerRow() const { return std::uint64_t{width} * channels; }
};

inline bool HasAlpha(int channels) { return channels == 2 || channels == 4; }

// Reads rows from the top, each as 8-bit samples: 16-bit and other maximum values are scaled
// with rounding, palette and low-bit grey expanded.
class ImageReader {
public:
    virtual ~ImageReader() = default;
    const ImageShape& shape() const { return shape_; }
    // Bits per sample in the file, before scaling.
    int sourceBits() const { return sourceBits_; }
    // A transparency chunk was present and is not kept.
    bool droppedTransparency() const { return droppedTransparency_; }
    // Fills shape().SamplesPerRow() bytes with the next row. False with error() set.
    virtual bool ReadRow(std::uint8_t* samples) = 0;
    const std::string& error() const { return error_; }
    // What the file's library warned of that leaves the pixels as the file means them, for the
    // user to see; more may come as rows are read.
    const std::vector<std::string>& notes() const { return notes_; }

protected:
    ImageShape shape_;
    int sourceBits_ = 8;
    bool droppedTransparency_ = false;
    std::string error_;
    std::vector<std::string> notes_;
};

struct ReaderOptions {
    // Bytes a reader may hold at once beyond a row: an interlaced PNG, or a TIFF's strips, the
    // whole of a TIFF read from a stream or turned a quarter, over it are refused.
    std::uint64_t maxMemory = std::uint64_t{1} << 30;
    // Shared with the other readers of a batch, when given: what a reader holds beyond a row is
    // reserved from it first, waiting for room.
    MemoryBudget* budget = nullptr;
};

// Reads the header of a PNG, PBM, PGM, PPM, PAM or TIFF, told apart by their signatures. The file
// stays the caller's and must outlive the reader. Null with `error` set if it is none of them, its
// header is malformed or it needs more memory than `options` allow.
std::unique_ptr<ImageReader> OpenImageReader(std::FILE* file, std::string& error,
                                             const ReaderOptions& options = {});

enum class TiffCompression { None, Lzw, Deflate };

struct WriteOptions {
    int bits = 8;  // 8, or 16 with big-endian samples
    // Pixels per inch, recorded where the format has a place for it; 0 for none.
    std::int32_t xResolution = 0;
    std::int32_t yResolution = 0;
    // The same, exact, as the source states it; used in place of the integers when above 0.
    double xDpi = 0.0;
    double yDpi = 0.0;
    // LZW is what pre-press software reads everywhere.
    TiffCompression tiffCompression = TiffCompression::Lzw;
    // Recorded where the format has a place for it (PNG: a tEXt chunk); empty for none.
    std::string title;
    // PNG compression, 0 (stored, fastest) to 9 (smallest); -1 for the default.
    int pngLevel = -1;
    // Threads a writer may compress on; 0 leaves it to the writer (PNG: the hardware's).
    int threads = 0;
};

// Writes rows from the top. PPM takes 3 channels only, PGM 1; PNG and PAM take 1 to 4; TIFF
// takes 1 or 3 of 8 bits.
class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    virtual bool Start(const ImageShape& shape, const WriteOptions& options) = 0;
    // shape.SamplesPerRow() samples of options.bits each.
    virtual bool WriteRow(const std::uint8_t* samples) = 0;
    // Ends the image and flushes the file; the caller closes it.
    virtual bool Finish() = 0;
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// The file stays the caller's and must outlive the writer.
std::unique_ptr<ImageWriter> MakeImageWriter(ImageFormat format, std::FILE* file);

// 1.5 GiB, 512 KiB, 100 bytes.
std::string ByteCount(std::uint64_t bytes);

// (v * 255 + max / 2) / max: for max 65535 the 16-to-8-bit rounding (v * 255 + 32767) / 65535.
inline std::uint8_t ScaleSample(std::uint32_t value, std::uint32_t maxValue) {
    return static_cast<std::uint8_t>((value * 255u + maxValue / 2) / maxValue);
}

}  // namespace Tessarine::ImageIo
