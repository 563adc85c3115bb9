// The stand-in kernel's bitmaps: storage, limits, and the pieces a host works with.
// KernelMethods (host/kernel.h) is defined by this library.
#pragma once

#include <cstdint>

#include "host/kernel.h"

namespace Tessarine::Platform {

// Bitmaps T_InitBitmap refuses: a side over maxSide pixels, or pixel storage over maxBytes.
// Set by the host, shared by every thread.
struct BitmapLimits {
    std::int64_t maxSide = 1'000'000;
    std::uint64_t maxBytes = std::uint64_t{16} << 30;
};
void SetBitmapLimits(BitmapLimits limits);
BitmapLimits GetBitmapLimits();

// Bytes of a row of `width` pixels padded to 4 bytes, as device-independent bitmaps are.
// Every int32 pair is safe: the row is computed in 64 bits, where no product of two int32
// can overflow. Returns 0, which no row of a pixel or more takes, for a negative width, a
// depth of 0 or less, and a row over 4,294,967,292 bytes (one that BytesPerLine cannot hold);
// a width of 0 is also 0 bytes.
std::uint32_t BytesPerLineFor(std::int32_t width, std::int32_t bitsPerPixel);

// Releases storage and palette; the bitmap is then unallocated.
void FreeBitmap(Kernel::Codecs::Interfaces::BitmapHandle& bitmap);

// Row `row` of a bitmap with storage, or null.
std::uint8_t* BitmapRow(Kernel::Codecs::Interfaces::BitmapHandle& bitmap, std::int32_t row);
const std::uint8_t* BitmapRow(const Kernel::Codecs::Interfaces::BitmapHandle& bitmap,
                              std::int32_t row);

// Owns a bitmap record and frees it with the scope.
class ScopedBitmap {
public:
    ScopedBitmap() = default;
    ~ScopedBitmap() { FreeBitmap(bitmap_); }
    ScopedBitmap(const ScopedBitmap&) = delete;
    ScopedBitmap& operator=(const ScopedBitmap&) = delete;
    Kernel::Codecs::Interfaces::BitmapHandle* get() { return &bitmap_; }
    Kernel::Codecs::Interfaces::BitmapHandle& operator*() { return bitmap_; }
    Kernel::Codecs::Interfaces::BitmapHandle* operator->() { return &bitmap_; }

private:
    Kernel::Codecs::Interfaces::BitmapHandle bitmap_;
};

}  // namespace Tessarine::Platform
