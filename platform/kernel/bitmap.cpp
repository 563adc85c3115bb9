// Bitmaps of the stand-in kernel and the kernel functions codecs call on them.
#include "platform/kernel/bitmap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "host/status.h"

namespace Tessarine::Platform {
namespace {

using Kernel::Codecs::RESULT_INVALID_PARAMETER;
using Kernel::Codecs::RESULT_NO_MEMORY;
using Kernel::Codecs::RESULT_OK;
using Kernel::Codecs::Interfaces::BitmapHandle;

// Each limit is atomic by itself, but the two are not updated as a pair: a reader running
// alongside SetBitmapLimits can get one new value and one old. Relaxed order is enough because no
// other data is published through them.
std::atomic<std::int64_t> gMaxSide{BitmapLimits{}.maxSide};
std::atomic<std::uint64_t> gMaxBytes{BitmapLimits{}.maxBytes};

// T_InitBitmap refuses other depths. BytesPerLineFor does not ask this and computes a size for any
// positive depth.
bool SupportedDepth(std::int32_t bitsPerPixel) {
    return bitsPerPixel == 1 || bitsPerPixel == 8 || bitsPerPixel == 24 || bitsPerPixel == 32;
}

// Bytes of a row padded to 4 bytes; 0 for a negative width or depth. Both factors are below
// 2^31, so the bits are below 2^62 and nothing here wraps.
std::uint64_t PaddedRowBytes(std::int32_t width, std::int32_t bitsPerPixel) {
    if (width < 0 || bitsPerPixel <= 0) return 0;
    // The factors are widened before multiplying. A width of 10 at 24 bits gives 240 bits; (240 +
    // 31) / 32 is 8 words, so the row takes 32 bytes, two of them padding.
    const std::uint64_t bits = std::uint64_t(width) * std::uint64_t(bitsPerPixel);
    return (bits + 31) / 32 * 4;
}

// Where row `row` starts in the storage, or -1 when the record has no such row.
std::int64_t RowOffset(const BitmapHandle& bitmap, std::int32_t row) {
    if (bitmap.pBits == nullptr || row < 0 || row >= bitmap.Height) return -1;
    // The product is taken in 64 bits, so a large row number cannot wrap to a small offset. The
    // next test wants the whole row inside uBitsSize, not just its start, so a record whose Height
    // promises more than its storage holds still gives -1.
    const std::uint64_t start = std::uint64_t(row) * bitmap.BytesPerLine;
    if (start + bitmap.BytesPerLine > bitmap.uBitsSize) return -1;
    return static_cast<std::int64_t>(start);
}

}  // namespace

// New limits apply to later T_InitBitmap calls; bitmaps that already exist keep their storage.
void SetBitmapLimits(BitmapLimits limits) {
    gMaxSide.store(limits.maxSide, std::memory_order_relaxed);
    gMaxBytes.store(limits.maxBytes, std::memory_order_relaxed);
}

BitmapLimits GetBitmapLimits() {
    return {gMaxSide.load(std::memory_order_relaxed), gMaxBytes.load(std::memory_order_relaxed)};
}

// Zero means either an empty row or one too long for 32 bits. A width of 2147483647 at 32 bits
// needs 8589934588 bytes, so it returns 0.
std::uint32_t BytesPerLineFor(std::int32_t width, std::int32_t bitsPerPixel) {
    const std::uint64_t bytes = PaddedRowBytes(width, bitsPerPixel);
    return bytes > std::numeric_limits<std::uint32_t>::max() ? 0 : std::uint32_t(bytes);
}

// Storage must come from the malloc family, as T_InitBitmap's does. Clearing pBits makes a second
// call harmless. NoStorage, ViewPerspective and the row source are left alone, so they survive
// when T_InitBitmap calls this on a record being reused.
void FreeBitmap(BitmapHandle& bitmap) {
    std::free(bitmap.pBits);
    bitmap.pBits = nullptr;
    bitmap.uBitsSize = 0;
    bitmap.nPaletteEntries = 0;
    std::fill(std::begin(bitmap.Palette), std::end(bitmap.Palette), 0u);
    bitmap.Width = 0;
    bitmap.Height = 0;
    bitmap.BitsPerPixel = 0;
    bitmap.BytesPerLine = 0;
    bitmap.Flags.Allocated = false;
}

// The pointer is good until the bitmap is freed or successfully initialised again. Null covers
// both a row out of range and a bitmap without storage.
std::uint8_t* BitmapRow(BitmapHandle& bitmap, std::int32_t row) {
    const std::int64_t offset = RowOffset(bitmap, row);
    return offset < 0 ? nullptr : bitmap.pBits + offset;
}

const std::uint8_t* BitmapRow(const BitmapHandle& bitmap, std::int32_t row) {
    const std::int64_t offset = RowOffset(bitmap, row);
    return offset < 0 ? nullptr : bitmap.pBits + offset;
}

}  // namespace Tessarine::Platform

namespace Tessarine::Kernel::Codecs::Interfaces {

// The record must already hold meaningful values, because NoStorage is read from it and its old
// pBits is freed. Zero width or height is allowed.
std::int32_t KernelMethods::T_InitBitmap(BitmapHandle* pBitmap, std::uint32_t uStructSize,
                                         std::int32_t nWidth, std::int32_t nHeight,
                                         std::int32_t nBitsPerPixel) {
    if (pBitmap == nullptr || uStructSize != sizeof(BitmapHandle)) return RESULT_INVALID_PARAMETER;
    if (nWidth < 0 || nHeight < 0 || !Platform::SupportedDepth(nBitsPerPixel))
        return RESULT_INVALID_PARAMETER;

    // Everything is checked and allocated before the record changes, so a refusal leaves it
    // as it was.
    const Platform::BitmapLimits limits = Platform::GetBitmapLimits();
    // A size over the limits is reported as lack of memory, unlike a negative size or unsupported
    // depth, which is an invalid parameter.
    if (nWidth > limits.maxSide || nHeight > limits.maxSide) return RESULT_NO_MEMORY;
    const std::uint64_t rowBytes = Platform::PaddedRowBytes(nWidth, nBitsPerPixel);
    std::uint64_t totalBytes = 0;
    // The order matters: the multiplication fills totalBytes before the later tests read it. The
    // first test also keeps the row size within the 32 bits of BytesPerLine.
    if (rowBytes > std::numeric_limits<std::uint32_t>::max() ||
        __builtin_mul_overflow(rowBytes, std::uint64_t(nHeight), &totalBytes) ||
        totalBytes > limits.maxBytes || totalBytes > std::numeric_limits<std::size_t>::max())
        return RESULT_NO_MEMORY;

    std::uint8_t* bits = nullptr;
    if (!pBitmap->Flags.NoStorage) {
        // calloc leaves fresh zero pages untouched, so a large bitmap costs what is written.
        bits = static_cast<std::uint8_t*>(
            std::calloc(std::max<std::size_t>(std::size_t(totalBytes), 1), 1));
        // At least one byte is requested above, because calloc may return null for zero bytes and
        // an empty bitmap would then look like a failed allocation.
        if (bits == nullptr) return RESULT_NO_MEMORY;
    }

    // The old storage goes only now, so old and new exist together for a moment. This also clears
    // the palette, so a gray palette has to be created after initialising.
    Platform::FreeBitmap(*pBitmap);
    pBitmap->pBits = bits;
    // Without storage the size is 0, though Width, Height and BytesPerLine still describe the full
    // image for a row source to supply.
    pBitmap->uBitsSize = bits != nullptr ? totalBytes : 0;
    pBitmap->Width = nWidth;
    pBitmap->Height = nHeight;
    pBitmap->BitsPerPixel = nBitsPerPixel;
    pBitmap->BytesPerLine = static_cast<std::uint32_t>(rowBytes);
    if (pBitmap->ViewPerspective == 0) pBitmap->ViewPerspective = 1;
    pBitmap->Flags.Allocated = true;
    return RESULT_OK;
}

std::int32_t KernelMethods::T_CreateBitmapGrayPalette(BitmapHandle* pBitmap) {
    if (pBitmap == nullptr || pBitmap->BitsPerPixel != 8) return RESULT_INVALID_PARAMETER;
    // Equal colour bytes make each entry a gray: index 128 becomes 0x808080. The top byte stays 0.
    for (std::uint32_t i = 0; i < 256; ++i) pBitmap->Palette[i] = i << 16 | i << 8 | i;
    pBitmap->nPaletteEntries = 256;
    return RESULT_OK;
}

std::int32_t KernelMethods::T_GetBitmapRow(const BitmapHandle* pBitmap, std::uint8_t* pBuffer,
                                           std::int32_t nRow, std::uint32_t uBytes) {
    if (pBitmap == nullptr || pBuffer == nullptr || nRow < 0 || nRow >= pBitmap->Height)
        return RESULT_INVALID_PARAMETER;
    // A short buffer gets the start of the row. A longer one is filled only up to BytesPerLine,
    // padding included, and the rest is left untouched.
    const std::uint32_t count = std::min(uBytes, pBitmap->BytesPerLine);
    // Stored pixels take precedence; the row source is asked only when there are none, and its
    // status is passed on unchanged.
    if (pBitmap->pBits == nullptr && pBitmap->pfnRowSource != nullptr)
        return pBitmap->pfnRowSource(pBitmap->pRowSourceContext, nRow, pBuffer, count);
    const std::uint8_t* row = Platform::BitmapRow(*pBitmap, nRow);
    // Reached with no storage and no row source, or when the row would run past uBitsSize.
    if (row == nullptr) return RESULT_INVALID_PARAMETER;
    std::memcpy(pBuffer, row, count);
    return RESULT_OK;
}

}  // namespace Tessarine::Kernel::Codecs::Interfaces
