// The stand-in kernel's row callback and save preparation.
#pragma once

#include <cstdint>

#include "host/kernel.h"

namespace Tessarine::Platform {

// FILEREADCALLBACK that stores each delivered row in the bitmap: at most BytesPerLine bytes
// a row, rows outside the bitmap (or a bitmap without storage) ignored with a failure status.
std::int32_t StoreRowCallback(Kernel::Codecs::Interfaces::FILEINFO* pFileInfo,
                              Kernel::Codecs::Interfaces::BitmapHandle* pBitmap,
                              std::uint8_t* pBuffer, std::uint32_t uFlags, std::int32_t nRow,
                              std::int32_t nLines, void* pUserData);

// SAVEFILEINIT: hands out a row buffer of BytesPerLine bytes (RESULT_NO_MEMORY if it
// cannot). SAVEFILECLEAN releases it and empties the pointer.
std::int32_t SaveFileInit(Kernel::Codecs::Interfaces::BitmapHandle* pBitmap,
                          Kernel::Codecs::Interfaces::BitmapHandle*& pSubstitute,
                          std::int32_t nBits, std::uint32_t& uFlags, std::uint8_t*& pRowBuffer,
                          std::uint32_t uReserved,
                          Kernel::Codecs::Interfaces::FILESAVECALLBACK pfnCallback, void* pUserData,
                          Kernel::Codecs::Interfaces::SAVEFILESTRUCT*& pSaveFile);
void SaveFileClean(Kernel::Codecs::Interfaces::BitmapHandle* pBitmap,
                   Kernel::Codecs::Interfaces::BitmapHandle*& pSubstitute, std::uint32_t& uFlags,
                   std::uint8_t*& pRowBuffer,
                   Kernel::Codecs::Interfaces::SAVEFILESTRUCT*& pSaveFile);

}  // namespace Tessarine::Platform
