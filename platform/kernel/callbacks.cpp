// The row callback that fills a bitmap, and the save preparation's row buffer.
#include "platform/kernel/callbacks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/status.h"
#include "platform/kernel/bitmap.h"

namespace Tessarine::Platform {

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
    bool stored = false;
    for (std::int64_t row = first; row < end; ++row) {
        std::uint8_t* target = BitmapRow(*pBitmap, static_cast<std::int32_t>(row));
        if (target == nullptr) continue;
        std::memcpy(target, pBuffer + std::size_t(row - nRow) * stride, stride);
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
