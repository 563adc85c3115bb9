// A load reads the header, sets up the bitmap, takes its working buffers and then hands the
// lines over one at a time, so memory follows the width, never the height.
#include "load/loader.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "host/status.h"
#include "kernels/line_kernels.h"
#include "load/cmyk.h"
#include "sct/data_area.h"
#include "sct/header_reader.h"
#include "sct/layout.h"
#include "sct/separations.h"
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

// Everything a load holds, released on every exit, an error raised by a host operation
// included: the stream is closed first. After a success the line buffers follow in the order
// separation 1 to 4, CMYK row, pixel row, then the engine handle and the conversion blocks.
// After a failure the engine handle and the conversion blocks go first, then the line buffers,
// the most recent first.
class LoadHoldings {
public:
    explicit LoadHoldings(KernelCodecsRedirects& io) : io_(io) {}
    LoadHoldings(const LoadHoldings&) = delete;
    LoadHoldings& operator=(const LoadHoldings&) = delete;
    ~LoadHoldings() noexcept(false) {
        CloseThenRelease(io_, stream, uncaught_,
                         [this](ReleaseSteps& steps) { ReleaseAfterClose(steps); });
    }

    StreamHandle stream = nullptr;
    LineBuffers buffers;
    ConversionParameters conversion;
    ColorEngine engine;
    bool succeeded = false;

private:
    void ReleaseAfterClose(ReleaseSteps& steps) {
        if (succeeded) {
            for (Buffer& run : buffers.separation) run.reset();
            buffers.cmykRow.reset();
            buffers.pixelRow.reset();
            steps([this] { engine.End(); });
            conversion.Release();
            return;
        }
        steps([this] { engine.End(); });
        conversion.Release();
        for (int s = 3; s >= 0; --s) buffers.separation[s].reset();
        buffers.pixelRow.reset();
        buffers.cmykRow.reset();
    }

    KernelCodecsRedirects& io_;
    const int uncaught_ = std::uncaught_exceptions();
};

// A bitmap without data is set up with the file's size and the load's depth; one that has its
// data is used as it is. Either way row k is line k and 24-bit pixels are kept in Order 1.
std::int32_t PrepareBitmap(BitmapHandle& bitmap, const SCTHEADER& header,
                           std::int32_t bitsPerPixel) {
    if (!bitmap.Flags.Allocated) {
        const std::int32_t status = KernelMethods::T_InitBitmap(
            &bitmap, bitmap.uStructSize, Pixels(header), Lines(header), bitsPerPixel);
        if (status != RESULT_OK) return status;
    }
    bitmap.ViewPerspective = 1;
    bitmap.Order = 1;
    return RESULT_OK;
}

// The pad position is handled as one more pixel, so every buffer holds pixels + 1 of its units;
// the pixel row is also as wide as the bitmap's row, which a host may copy whole. Counts are
// below 2^31, so no size here comes near 64 bits.
std::int32_t TakeLineBuffers(LineBuffers& buffers, std::int32_t pixels,
                             std::uint32_t bitmapBytesPerLine) {
    const auto count = static_cast<std::uint64_t>(pixels);
    const std::uint64_t row = std::max(5 * count, 4 * (count + 1));
    const std::uint64_t run = std::max(2 * count, count + 1);
    if (!(buffers.cmykRow = AllocateZeroed(row))) return RESULT_NO_MEMORY;
    if (!(buffers.pixelRow = AllocateZeroed(std::max<std::uint64_t>(row, bitmapBytesPerLine))))
        return RESULT_NO_MEMORY;
    for (Buffer& separation : buffers.separation)
        if (!(separation = AllocateZeroed(run))) return RESULT_NO_MEMORY;
    return RESULT_OK;
}

// Four separations start the colour engine; grey gets the host's grey palette.
std::int32_t PrepareRows(LoadHoldings& load, BitmapHandle& bitmap, std::int32_t bitsPerPixel) {
    if (bitsPerPixel == 32) return load.engine.Start(load.conversion);
    if (bitsPerPixel == 8) KernelMethods::T_CreateBitmapGrayPalette(&bitmap);
    return RESULT_OK;
}

// The stream's length decides the pad bytes; the lines start at the data area.
DataArea MeasureDataArea(KernelCodecsRedirects& io, StreamHandle stream, const SCTHEADER& header) {
    const std::int64_t dataBytes = io.Seek(stream, 0, SeekOrigin::End) - kDataOffset;
    io.Seek(stream, kDataOffset, SeekOrigin::Begin);
    return DescribeDataArea(dataBytes, Lines(header), Pixels(header), header.SeparationCount);
}

std::uint32_t RowFlagsFor(std::int32_t row, std::int32_t lines) {
    std::uint32_t flags = RowFlags::Rows | RowFlags::Pixels;
    if (row == 0) flags |= RowFlags::FirstRow;
    if (row == lines - 1) flags |= RowFlags::LastRow;
    return flags;
}

// Reads every line and hands it over as one row. A short read is not an error: the buffer keeps
// the previous line's bytes, or zeros.
std::int32_t DeliverLines(const LOADDISPATCH& request, LoadHoldings& load, const SCTHEADER& header,
                          const DataArea& area) {
    KernelCodecsRedirects& io = *request.pRedirects;
    const std::int32_t lines = Lines(header);
    const std::int32_t separations = header.SeparationCount;
    const std::uint64_t run = area.runBytes;
    std::uint8_t* const pixelRow = load.buffers.pixelRow.get();
    std::uint8_t* const runs[4] = {
        load.buffers.separation[0].get(), load.buffers.separation[1].get(),
        load.buffers.separation[2].get(), load.buffers.separation[3].get()};
    for (std::int32_t row = 0; row < lines; ++row) {
        if (separations == 1) {
            ReadRun(io, load.stream, pixelRow, run);
        } else {
            for (std::int32_t s = 0; s < separations; ++s) ReadRun(io, load.stream, runs[s], run);
            if (separations == 3) {
                // Pixel i is the third run's sample, then the second's, then the first's.
                LineKernels::Interleave3(runs[2], runs[1], runs[0], pixelRow, run);
            } else {
                const std::int32_t status = load.engine.ConvertLine(
                    runs, load.buffers.cmykRow.get(), pixelRow, static_cast<std::int32_t>(run));
                if (status != RESULT_OK) return status;
            }
        }
        request.pfnCallback(request.pFileInfo, request.pBitmap, pixelRow, RowFlagsFor(row, lines),
                            row, 1, request.pUserData);
    }
    return RESULT_OK;
}

}  // namespace

std::int32_t SctLoad(const LOADDISPATCH& request) {
    if (request.pszFile == nullptr || request.pRedirects == nullptr || request.pBitmap == nullptr ||
        request.pfnCallback == nullptr)
        return RESULT_INVALID_PARAMETER;
    KernelCodecsRedirects& io = *request.pRedirects;
    BitmapHandle& bitmap = *request.pBitmap;

    LoadHoldings load(io);
    load.stream =
        io.Open(request.pszFile, OpenMode::OpenExisting, OpenAccess::Read, OpenSharing::ShareRead);
    if (load.stream == nullptr) return RESULT_OPEN_FAILED;

    SCTHEADER header;
    if (const std::int32_t status = ReadLoaderHeader(io, load.stream, header); status != RESULT_OK)
        return status;
    const std::int32_t bitsPerPixel = DescribeSeparations(header.SeparationCount).loadBitsPerPixel;
    if (const std::int32_t status = PrepareBitmap(bitmap, header, bitsPerPixel);
        status != RESULT_OK)
        return status;
    if (const std::int32_t status =
            TakeLineBuffers(load.buffers, Pixels(header), bitmap.BytesPerLine);
        status != RESULT_OK)
        return status;
    if (const std::int32_t status = PrepareConversion(load.conversion); status != RESULT_OK)
        return status;
    if (const std::int32_t status = PrepareRows(load, bitmap, bitsPerPixel); status != RESULT_OK)
        return status;
    const DataArea area = MeasureDataArea(io, load.stream, header);
    if (const std::int32_t status = DeliverLines(request, load, header, area); status != RESULT_OK)
        return status;
    load.succeeded = true;
    return RESULT_OK;
}

}  // namespace Tessarine::Kernel::Codecs::Sct
