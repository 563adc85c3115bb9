// The colour conversion engine (module Tessarine.ColorConversion) as codecs call it.
// Declarations only; the engine library defines the operations.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/export.h"

namespace Tessarine::ColorConversion {

// Opaque; ClrInit stores it, ClrConvert and ClrFree take it back.
using ClrHandle = void*;

// The mode ClrInit is given for a codec's source image.
inline constexpr std::int32_t kClrInitMode = 2;

// The conversion parameter record: 1600 bytes at fixed offsets. Addresses are stored at
// their offsets whatever the build's pointer width; the record is read and written through
// the accessors, so no offset depends on the compiler's layout.
struct ClrParameters {
    static constexpr std::size_t kSize = 1600;
    static constexpr std::size_t kOffsetSize = 0;
    static constexpr std::size_t kOffsetVersion = 4;
    static constexpr std::size_t kOffsetFirstBlock = 8;
    static constexpr std::size_t kOffsetSecondBlock = 1580;
    static constexpr std::size_t kOffsetSourceSpace = 1592;
    static constexpr std::size_t kOffsetSourceBits = 1596;
    static_assert(kOffsetSecondBlock + sizeof(void*) <= kOffsetSourceSpace);

    // The values a codec stores at those offsets.
    static constexpr std::int32_t kVersion = 2;
    static constexpr std::int32_t kSourceSpace = 2;
    static constexpr std::int32_t kSourceBits = 8;

    alignas(8) std::uint8_t Bytes[kSize] = {};

    void SetInt32(std::size_t offset, std::int32_t value) {
        std::memcpy(Bytes + offset, &value, sizeof value);
    }
    std::int32_t GetInt32(std::size_t offset) const {
        std::int32_t value;
        std::memcpy(&value, Bytes + offset, sizeof value);
        return value;
    }
    void SetAddress(std::size_t offset, const void* value) {
        std::memcpy(Bytes + offset, &value, sizeof value);
    }
    const void* GetAddress(std::size_t offset) const {
        const void* value;
        std::memcpy(&value, Bytes + offset, sizeof value);
        return value;
    }
};

// The two blocks the record points to; only their leading fields are set.
struct ClrFirstBlock {
    static constexpr std::int32_t kValue = 50;
    std::int32_t nValue = 0;  // kValue
    std::uint8_t Reserved[20] = {};
};
static_assert(sizeof(ClrFirstBlock) == 24);

struct ClrSecondBlock {
    static constexpr std::int32_t kValue = 1;
    std::int32_t nStructSize = 0;  // its own size, 12
    std::int32_t nFormat = 0;      // the host's format number of the source
    std::int32_t nValue = 0;       // kValue
};
static_assert(sizeof(ClrSecondBlock) == 12);

// Each returns 1 on success; any other value is a failure.
TESSARINE_COLOR_API std::int32_t ClrInit(ClrHandle* phClr, std::int32_t nMode,
                                         std::int32_t nReserved, ClrParameters* pParameters);
TESSARINE_COLOR_API std::int32_t ClrConvert(ClrHandle hClr, const std::uint8_t* pSource,
                                            std::uint8_t* pDestination, std::int32_t nPixels,
                                            std::int32_t nRows, std::int32_t nReserved1,
                                            std::int32_t nReserved2);
TESSARINE_COLOR_API std::int32_t ClrFree(ClrHandle hClr);

}  // namespace Tessarine::ColorConversion
