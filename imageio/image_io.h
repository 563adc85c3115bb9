// Row-at-a-time readers and writers of interchange images: what every format's reader and
// writer is. The formats themselves are the rows of registry.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "imageio/memory_budget.h"

namespace Tessarine::ImageIo {

// Channels: 1 grey, 2 grey and alpha, 3 red, green, blue, 4 red, green, blue, alpha; or, with
// cmyk, 4 cyan, magenta, yellow, black ink amounts, 0 for no ink.
struct ImageShape {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    bool cmyk = false;
    std::uint64_t SamplesPerRow() const { return std::uint64_t{width} * channels; }
};

inline bool HasAlpha(int channels) { return channels == 2 || channels == 4; }
inline bool HasAlpha(const ImageShape& shape) { return !shape.cmyk && HasAlpha(shape.channels); }

// What a file says of itself besides its pixels; empty and 0 where it says nothing.
struct ImageMetadata {
    std::string title;
    // Pixels per inch, only where the file's unit is a length.
    double xDpi = 0;
    double yDpi = 0;
    // An ICC profile is embedded (it is not applied); its description, when cheap to get.
    bool iccProfile = false;
    std::string iccDescription;
    // The file states its resolution per centimetre (TIFF), where it had the choice.
    bool metric = false;
};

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
    const ImageMetadata& metadata() const { return metadata_; }

protected:
    ImageShape shape_;
    ImageMetadata metadata_;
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

enum class TiffCompression { None, Lzw, Deflate };

struct WriteOptions {
    int bits = 8;  // 8, or 16 with big-endian samples
    // Pixels per inch, recorded where the format has a place for it; 0 for none.
    std::int32_t xResolution = 0;
    std::int32_t yResolution = 0;
    // The same, exact, as the source states it; used in place of the integers when above 0.
    double xDpi = 0.0;
    double yDpi = 0.0;
    // State the resolution per centimetre where the format has the choice (TIFF).
    bool metric = false;
    // LZW is what pre-press software reads everywhere.
    TiffCompression tiffCompression = TiffCompression::Lzw;
    // Recorded where the format has a place for it (PNG: a tEXt chunk); empty for none.
    std::string title;
    // PNG compression, 0 (stored, fastest) to 9 (smallest); -1 for the default.
    int pngLevel = -1;
    // Threads a writer may compress on; 0 leaves it to the writer (PNG: the hardware's).
    int threads = 0;
    // An ICC profile's bytes (TIFF: its ICC profile tag); empty for none.
    std::vector<std::uint8_t> iccProfile;
    // The pixels are sRGB (PNG: an sRGB chunk, perceptual intent).
    bool srgb = false;
};

// Writes rows from the top, of the channels its format's row says it writes, and CMYK where
// its row says so (TIFF: of 8 bits only).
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

// 1.5 GiB, 512 KiB, 100 bytes.
std::string ByteCount(std::uint64_t bytes);

// (v * 255 + max / 2) / max: for max 65535 the 16-to-8-bit rounding (v * 255 + 32767) / 65535.
inline std::uint8_t ScaleSample(std::uint32_t value, std::uint32_t maxValue) {
    return static_cast<std::uint8_t>((value * 255u + maxValue / 2) / maxValue);
}

}  // namespace Tessarine::ImageIo
