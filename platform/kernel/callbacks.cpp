// The row callback that fills a bitmap, and the save preparation's row buffer.
#include "platform/kernel/callbacks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/status.h"
#include "platform/kernel/bitmap.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TESSARINE_STREAMING_STORES 1
#else
#define TESSARINE_STREAMING_STORES 0
#endif

namespace Tessarine::Platform {
namespace {

// Rows of a bitmap larger than this go past the caches. Such a bitmap does not stay in them
// anyway, and an ordinary store that misses them first reads in the line it overwrites.
constexpr std::uint64_t kStreamingBitmapBytes = std::uint64_t{8} << 20;

// Whole cache lines go out as streaming stores; the partial lines at either end go through
// the cache, as a streaming store of part of a line would cost a read of it in memory.
void StreamRow(std::uint8_t* target, const std::uint8_t* source, std::size_t bytes) {
#if TESSARINE_STREAMING_STORES
    constexpr std::size_t kLine = 64;
    const auto misalignment = reinterpret_cast<std::uintptr_t>(target) % kLine;
    const std::size_t head = std::min<std::size_t>(bytes, (kLine - misalignment) % kLine);
    std::memcpy(target, source, head);
    std::size_t i = head;
    for (; i + kLine <= bytes; i += kLine) {
        for (std::size_t part = 0; part < kLine; part += 16) {
            const __m128i block =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + part));
            _mm_stream_si128(reinterpret_cast<__m128i*>(target + i + part), block);
        }
    }
    std::memcpy(target + i, source + i, bytes - i);
    // Streaming stores are not ordered with later ones: the row is complete before we return.
    _mm_sfence();
#else
    std::memcpy(target, source, bytes);
#endif
}

}  // namespace

using namespace Kernel::Codecs::Interfaces;
using Kernel::Codecs::RESULT_INVALID_PARAMETER;
using Kernel::Codecs::RESULT_NO_MEMORY;
using Kernel::Codecs::RESULT_OK;

std::int32_t StoreRowCallback(FILEINFO* /*pFileInfo*/, BitmapHandle* pBitmap, std::uint8_t* pBuffer,
                              std::uint32_t /*uFlags*/, std::int32_t nRow, std::int32_t nLines,
                              void* /*pUserData*/) {
    if (pBitmap == nullptr || pBuffer == nullptr || nLines <= 0) return RESULT_INVALID_PARAMETER;
    // Only the rows that lie inside the bitmap, without walking the ones outside.
    const std::int64_t first = std::max<std::int64_t>(nRow, 0);
    const std::int64_t end = std::min<std::int64_t>(std::int64_t(nRow) + nLines, pBitmap->Height);
    const std::size_t stride = pBitmap->BytesPerLine;
    const bool streaming = pBitmap->uBitsSize > kStreamingBitmapBytes;
    bool stored = false;
    for (std::int64_t row = first; row < end; ++row) {
        std::uint8_t* target = BitmapRow(*pBitmap, static_cast<std::int32_t>(row));
        if (target == nullptr) continue;
        const std::uint8_t* source = pBuffer + std::size_t(row - nRow) * stride;
        if (streaming)
            StreamRow(target, source, stride);
        else
            std::memcpy(target, source, stride);
        stored = true;
    }
    return stored ? RESULT_OK : RESULT_INVALID_PARAMETER;
}

std::int32_t SaveFileInit(BitmapHandle* pBitmap, BitmapHandle*& /*pSubstitute*/,
                          std::int32_t /*nBits*/, std::uint32_t& /*uFlags*/,
                          std::uint8_t*& pRowBuffer, std::uint32_t /*uReserved*/,
                          FILESAVECALLBACK /*pfnCallback*/, void* /*pUserData*/,
                          SAVEFILESTRUCT*& /*pSaveFile*/) {
    if (pBitmap == nullptr) return RESULT_INVALID_PARAMETER;
    const std::size_t bytes = std::max<std::size_t>(pBitmap->BytesPerLine, 1);
    auto* buffer = static_cast<std::uint8_t*>(std::calloc(bytes, 1));
    if (buffer == nullptr) return RESULT_NO_MEMORY;
    pRowBuffer = buffer;
    return RESULT_OK;
}

void SaveFileClean(BitmapHandle* /*pBitmap*/, BitmapHandle*& /*pSubstitute*/,
                   std::uint32_t& /*uFlags*/, std::uint8_t*& pRowBuffer,
                   SAVEFILESTRUCT*& /*pSaveFile*/) {
    std::free(pRowBuffer);
    pRowBuffer = nullptr;
}

}  // namespace Tessarine::Platform
