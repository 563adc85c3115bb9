// The host imaging kernel's contract with its codec plug-ins: request records, stream
// operations, bitmaps, kernel functions and callbacks. Declarations only; the host defines them.
#pragma once

#include <cstdint>

#include "host/export.h"

namespace Tessarine::Kernel::Codecs::Interfaces {

// The host's numbers for the file formats its codecs read and write.
namespace FormatNumber {
inline constexpr std::int32_t Sct = 250;
}  // namespace FormatNumber

// An open stream of the host; null means none.
using StreamHandle = void*;

// Numbers of the stream operations.
namespace OpenMode {
inline constexpr std::int32_t CreateOrTruncate = 2;
inline constexpr std::int32_t OpenExisting = 3;
}  // namespace OpenMode
namespace OpenAccess {
inline constexpr std::int32_t Read = 1;
inline constexpr std::int32_t ReadWrite = 3;
}  // namespace OpenAccess
namespace OpenSharing {
inline constexpr std::int32_t ShareRead = 1;
inline constexpr std::int32_t ShareWrite = 2;
}  // namespace OpenSharing
namespace SeekOrigin {
inline constexpr std::int32_t Begin = 0;
inline constexpr std::int32_t Current = 1;
inline constexpr std::int32_t End = 2;
}  // namespace SeekOrigin

// The host's file access. File names are NUL-terminated UTF-16.
class TESSARINE_KERNEL_API KernelCodecsRedirects {
public:
    virtual ~KernelCodecsRedirects() = default;

    // Returns null when the file cannot be opened or created.
    virtual StreamHandle Open(const char16_t* pszFile, std::int32_t nMode, std::int32_t nAccess,
                              std::int32_t nSharing) = 0;
    // Returns the number of bytes delivered.
    virtual std::uint32_t Read(StreamHandle hStream, void* pDestination, std::int32_t nCount) = 0;
    // Returns the number of bytes stored.
    virtual std::uint32_t Write(StreamHandle hStream, const void* pSource, std::int32_t nCount) = 0;
    // Returns the new position; offset 0 from the end gives the length.
    virtual std::int64_t Seek(StreamHandle hStream, std::int64_t nOffset, std::int32_t nOrigin) = 0;
    virtual void Close(StreamHandle hStream) = 0;
};

struct FILEINFO {
    std::int32_t Format = 0;
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int32_t BitsPerPixel = 0;
    std::int32_t XResolution = 0;
    std::int32_t YResolution = 0;
};

struct BitmapFlags {
    bool Allocated = false;  // the bitmap has been set up and has its size and depth
    bool NoStorage = false;  // host's choice: rows go to the host's callback, no pixels kept
};

// A host bitmap. Rows are BytesPerLine apart in pBits. Order 1 keeps a 24-bit pixel as
// blue, green, red; ViewPerspective 1 puts row 0 at the top.
struct BitmapHandle {
    BitmapFlags Flags;
    std::uint32_t uStructSize = sizeof(BitmapHandle);
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int32_t BitsPerPixel = 0;
    std::uint32_t BytesPerLine = 0;
    std::int32_t ViewPerspective = 0;
    std::int32_t Order = 0;

    // The host's own: pixel storage and palette, owned and released by the kernel.
    std::uint8_t* pBits = nullptr;
    std::uint64_t uBitsSize = 0;
    std::int32_t nPaletteEntries = 0;
    std::uint32_t Palette[256] = {};  // 0x00RRGGBB
    // A bitmap without storage may produce its rows on demand: T_GetBitmapRow asks this.
    std::int32_t (*pfnRowSource)(void* pContext, std::int32_t nRow, std::uint8_t* pBuffer,
                                 std::uint32_t uBytes) = nullptr;
    void* pRowSourceContext = nullptr;
};

// The host's save preparation record; the plug-in never looks inside.
struct SAVEFILESTRUCT;

using FILEREADCALLBACK = std::int32_t (*)(FILEINFO* pFileInfo, BitmapHandle* pBitmap,
                                          std::uint8_t* pBuffer, std::uint32_t uFlags,
                                          std::int32_t nRow, std::int32_t nLines, void* pUserData);

using FILESAVECALLBACK = std::int32_t (*)(BitmapHandle* pBitmap, std::uint8_t* pBuffer,
                                          std::int32_t nRow, std::int32_t nLines, void* pUserData);

// Returns 1 or more on success, with ppRowBuffer set to at least BytesPerLine bytes.
using SAVEFILEINIT = std::int32_t (*)(BitmapHandle* pBitmap, BitmapHandle*& pSubstitute,
                                      std::int32_t nBits, std::uint32_t& uFlags,
                                      std::uint8_t*& pRowBuffer, std::uint32_t uReserved,
                                      FILESAVECALLBACK pfnCallback, void* pUserData,
                                      SAVEFILESTRUCT*& pSaveFile);

// Releases whatever SaveFileInit prepared, also after a failed SaveFileInit.
using SAVEFILECLEAN = void (*)(BitmapHandle* pBitmap, BitmapHandle*& pSubstitute,
                               std::uint32_t& uFlags, std::uint8_t*& pRowBuffer,
                               SAVEFILESTRUCT*& pSaveFile);

// Row flags handed to FILEREADCALLBACK.
namespace RowFlags {
inline constexpr std::uint32_t Rows = 1;    // the buffer holds image rows
inline constexpr std::uint32_t Pixels = 2;  // the rows hold pixel data
inline constexpr std::uint32_t FirstRow = 4;
inline constexpr std::uint32_t LastRow = 8;
}  // namespace RowFlags

// Base of the request records; entry points receive it and test the actual type.
struct TESSARINE_KERNEL_API DISPATCH {
    virtual ~DISPATCH() = default;
};

struct TESSARINE_KERNEL_API INFODISPATCH : DISPATCH {
    StreamHandle fd = nullptr;
    KernelCodecsRedirects* pRedirects = nullptr;
    FILEINFO* pInfo = nullptr;
};

struct TESSARINE_KERNEL_API LOADDISPATCH : DISPATCH {
    const char16_t* pszFile = nullptr;
    KernelCodecsRedirects* pRedirects = nullptr;
    BitmapHandle* pBitmap = nullptr;
    FILEINFO* pFileInfo = nullptr;
    FILEREADCALLBACK pfnCallback = nullptr;
    void* pUserData = nullptr;
};

struct TESSARINE_KERNEL_API SAVEDISPATCH : DISPATCH {
    const char16_t* pszFile = nullptr;
    KernelCodecsRedirects* pRedirects = nullptr;
    BitmapHandle* pBitmap = nullptr;
    std::int32_t nBits = 0;
    std::uint32_t uFlags = 0;
    FILESAVECALLBACK pfnCallback = nullptr;
    void* pUserData = nullptr;
    SAVEFILEINIT SaveFileInit = nullptr;
    SAVEFILECLEAN SaveFileClean = nullptr;
};

// Kernel functions; their int32 results are statuses, 1 meaning success.
class TESSARINE_KERNEL_API KernelMethods {
public:
    static std::int32_t T_InitBitmap(BitmapHandle* pBitmap, std::uint32_t uStructSize,
                                     std::int32_t nWidth, std::int32_t nHeight,
                                     std::int32_t nBitsPerPixel);
    static std::int32_t T_CreateBitmapGrayPalette(BitmapHandle* pBitmap);
    static std::int32_t T_GetBitmapRow(const BitmapHandle* pBitmap, std::uint8_t* pBuffer,
                                       std::int32_t nRow, std::uint32_t uBytes);
};

// The kernel's codec base class.
class TESSARINE_KERNEL_API DefaultCodec {
public:
    DefaultCodec() = default;
    virtual ~DefaultCodec() = default;
    DefaultCodec(const DefaultCodec&) = default;
    DefaultCodec& operator=(const DefaultCodec&) = default;

    virtual std::int32_t fltInfo(const DISPATCH* pDispatch) = 0;
    virtual std::int32_t fltLoad(const DISPATCH* pDispatch) = 0;
    virtual std::int32_t fltSave(const DISPATCH* pDispatch) = 0;
};

}  // namespace Tessarine::Kernel::Codecs::Interfaces
