// Lines are read one at a time into buffers sized once from the header, so memory follows
// the width, never the height.
#include "load/loader.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "host/status.h"
#include "kernels/line_kernels.h"
#include "load/cmyk.h"
#include "sct/layout.h"
#include "sct/number_text.h"
#include "sct/stream_io.h"

namespace Tessarine::Kernel::Codecs::Sct {
namespace {

using namespace Interfaces;

// The six working buffers, taken in this order whatever the separation count.
struct LineBuffers {
    Buffer cmykRow;
    Buffer pixelRow;
    Buffer separation[4];
};

// Byte counts for a line of `pixels` samples per run. The pad position is handled as one
// more pixel, so every buffer holds pixels + 1 of its units; the pixel row is also as wide as
// the bitmap's row, which a host may copy whole. Counts are at most 2^31 - 2, so no sum or
// product here comes near 64 bits.
struct LineSizes {
    std::uint64_t run;
    std::uint64_t cmykRow;
    std::uint64_t pixelRow;
};

LineSizes SizesFor(std::uint64_t pixels, std::uint32_t bitmapBytesPerLine) {
    const std::uint64_t row = std::max(5 * pixels, 4 * (pixels + 1));
    return {std::max(2 * pixels, pixels + 1), row,
            std::max<std::uint64_t>(row, bitmapBytesPerLine)};
}

// Pad bytes follow every run exactly when the data area is not lines x pixels x separations.
std::uint64_t PadCount(std::int64_t dataSize, std::int32_t lines, std::int32_t pixels,
                       std::int32_t separations) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(lines), pixels, &product) ||
        __builtin_mul_overflow(product, separations, &product))
        return 1;
    return dataSize == product ? 0 : 1;
}

std::uint32_t RowFlagsFor(std::int32_t row, std::int32_t lines) {
    std::uint32_t flags = RowFlags::Rows | RowFlags::Pixels;
    if (row == 0) flags |= RowFlags::FirstRow;
    if (row == lines - 1) flags |= RowFlags::LastRow;
    return flags;
}

}  // namespace

std::int32_t SctLoad(const LOADDISPATCH& request) {
    auto& io = *request.pRedirects;
    BitmapHandle& bitmap = *request.pBitmap;

    // Declared in reverse order of release: the stream is closed first, then the engine is
    // ended, then the conversion blocks and the line buffers are freed.
    LineBuffers buffers;
    ConversionParameters conversion;
    ColorEngine engine;
    ScopedStream stream(io, io.Open(request.pszFile, OpenMode::OpenExisting, OpenAccess::Read,
                                    OpenSharing::ShareRead));
    if (!stream) return RESULT_OPEN_FAILED;
    const auto fd = stream.get();

    SCTHEADER header;
    io.Seek(fd, kSeparationCount.offset, SeekOrigin::Begin);
    if (!ReadExact(io, fd, &header.SeparationCount, kSeparationCount.length))
        return RESULT_READ_FAILED;
    if (header.SeparationCount == 0) return RESULT_READ_FAILED;
    if (!ReadExact(io, fd, header.SeparationMask, kSeparationMask.length))
        return RESULT_READ_FAILED;
    if (header.SeparationMask[0] != 0 || header.SeparationMask[1] == 0) return RESULT_READ_FAILED;

    std::int32_t bitsPerPixel = 0;
    switch (header.SeparationCount) {
    case 1: bitsPerPixel = 8; break;
    case 3: bitsPerPixel = 24; break;
    case 4: bitsPerPixel = 32; break;
    default: return RESULT_BAD_FORMAT;
    }
    const std::int32_t separations = header.SeparationCount;

    std::uint8_t countText[kCountTextLength];
    io.Seek(fd, TextOffset(kLineCount), SeekOrigin::Begin);
    if (!ReadExact(io, fd, countText, kCountTextLength)) return RESULT_READ_FAILED;
    const std::int64_t lineCount = ParseCountText(countText);
    io.Seek(fd, TextOffset(kPixelsPerLine), SeekOrigin::Begin);
    if (!ReadExact(io, fd, countText, kCountTextLength)) return RESULT_READ_FAILED;
    const std::int64_t pixelsPerLine = ParseCountText(countText);

    // Counts work as signed 32-bit numbers. A padded run is pixels + 1 samples, which must
    // still be a count that one Read and the engine's pixel count can carry.
    constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
    if (lineCount < std::numeric_limits<std::int32_t>::min() || lineCount > kInt32Max)
        return RESULT_BAD_FORMAT;
    if (pixelsPerLine < 0 || pixelsPerLine >= kInt32Max) return RESULT_BAD_FORMAT;
    const auto lines = static_cast<std::int32_t>(lineCount);
    const auto pixels = static_cast<std::int32_t>(pixelsPerLine);
    header.LineCount = static_cast<std::uint32_t>(lines);
    header.PixelsPerLine = static_cast<std::uint32_t>(pixels);

    if (!bitmap.Flags.Allocated) {
        const std::int32_t status =
            KernelMethods::T_InitBitmap(&bitmap, bitmap.uStructSize, pixels, lines, bitsPerPixel);
        if (status != RESULT_OK) return status;
    }
    bitmap.ViewPerspective = 1;
    bitmap.Order = 1;

    const LineSizes sizes = SizesFor(static_cast<std::uint64_t>(pixels), bitmap.BytesPerLine);
    if (!(buffers.cmykRow = AllocateZeroed(sizes.cmykRow))) return RESULT_NO_MEMORY;
    if (!(buffers.pixelRow = AllocateZeroed(sizes.pixelRow))) return RESULT_NO_MEMORY;
    for (Buffer& run : buffers.separation)
        if (!(run = AllocateZeroed(sizes.run))) return RESULT_NO_MEMORY;

    if (const std::int32_t status = PrepareConversion(conversion); status != RESULT_OK)
        return status;

    if (bitsPerPixel == 32) {
        if (const std::int32_t status = engine.Start(conversion); status != RESULT_OK)
            return status;
    } else if (bitsPerPixel == 8) {
        KernelMethods::T_CreateBitmapGrayPalette(&bitmap);
    }

    const std::int64_t dataSize = io.Seek(fd, 0, SeekOrigin::End) - kDataOffset;
    io.Seek(fd, kDataOffset, SeekOrigin::Begin);

    std::uint8_t* const pixelRow = buffers.pixelRow.get();
    const std::uint8_t* const runs[4] = {buffers.separation[0].get(), buffers.separation[1].get(),
                                         buffers.separation[2].get(), buffers.separation[3].get()};
    for (std::int32_t row = 0; row < lines; ++row) {
        // A short read is not an error: the buffer keeps the previous line, or zeros.
        const std::uint64_t runPixels =
            static_cast<std::uint64_t>(pixels) + PadCount(dataSize, lines, pixels, separations);
        if (separations == 1) {
            ReadRun(io, fd, pixelRow, runPixels);
        } else {
            for (std::int32_t s = 0; s < separations; ++s)
                ReadRun(io, fd, buffers.separation[s].get(), runPixels);
            if (separations == 3) {
                // Pixel i is the third run's sample, then the second's, then the first's.
                LineKernels::Interleave3(runs[2], runs[1], runs[0], pixelRow, runPixels);
            } else {
                const std::int32_t status = engine.ConvertLine(
                    runs, buffers.cmykRow.get(), pixelRow, static_cast<std::int32_t>(runPixels));
                if (status != RESULT_OK) return status;
            }
        }
        request.pfnCallback(request.pFileInfo, &bitmap, pixelRow, RowFlagsFor(row, lines), row, 1,
                            request.pUserData);
    }
    return RESULT_OK;
}

}  // namespace Tessarine::Kernel::Codecs::Sct
