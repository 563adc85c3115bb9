// The stand-in colour engine: ink amounts (yellow, magenta, cyan, black) to blue, green, red
// and an opaque fourth byte, with a check of the parameter record a codec hands in.
#include "host/color_conversion.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "host/kernel.h"
#include "host/status.h"
#include "platform/color/ink_conversion.h"

namespace Tessarine::ColorConversion {
namespace {

using Kernel::Codecs::RESULT_INVALID_PARAMETER;
using Kernel::Codecs::RESULT_NO_MEMORY;
using Kernel::Codecs::RESULT_OK;

// The one source this engine converts: SCT's inks.
constexpr std::int32_t kSctFormat = Kernel::Codecs::Interfaces::FormatNumber::Sct;

struct Engine {
    std::int32_t format = 0;
};

std::int32_t Int32At(const void* address, std::size_t offset) {
    std::int32_t value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(address) + offset, sizeof value);
    return value;
}

bool Understood(const ClrParameters& record) {
    if (record.GetInt32(ClrParameters::kOffsetSize) != std::int32_t(ClrParameters::kSize) ||
        record.GetInt32(ClrParameters::kOffsetVersion) != ClrParameters::kVersion ||
        record.GetInt32(ClrParameters::kOffsetSourceSpace) != ClrParameters::kSourceSpace ||
        record.GetInt32(ClrParameters::kOffsetSourceBits) != ClrParameters::kSourceBits)
        return false;
    const void* first = record.GetAddress(ClrParameters::kOffsetFirstBlock);
    if (first == nullptr ||
        Int32At(first, offsetof(ClrFirstBlock, nValue)) != ClrFirstBlock::kValue)
        return false;
    const void* second = record.GetAddress(ClrParameters::kOffsetSecondBlock);
    return second != nullptr &&
           Int32At(second, offsetof(ClrSecondBlock, nStructSize)) ==
               std::int32_t(sizeof(ClrSecondBlock)) &&
           Int32At(second, offsetof(ClrSecondBlock, nFormat)) == kSctFormat &&
           Int32At(second, offsetof(ClrSecondBlock, nValue)) == ClrSecondBlock::kValue;
}

}  // namespace

std::int32_t ClrInit(ClrHandle* phClr, std::int32_t nMode, std::int32_t nReserved,
                     ClrParameters* pParameters) {
    if (phClr == nullptr) return RESULT_INVALID_PARAMETER;
    *phClr = nullptr;
    if (nMode != kClrInitMode || nReserved != 0 || pParameters == nullptr ||
        !Understood(*pParameters))
        return RESULT_INVALID_PARAMETER;
    auto* engine = new (std::nothrow) Engine{kSctFormat};
    if (engine == nullptr) return RESULT_NO_MEMORY;
    *phClr = engine;
    return RESULT_OK;
}

std::int32_t ClrConvert(ClrHandle hClr, const std::uint8_t* pSource, std::uint8_t* pDestination,
                        std::int32_t nPixels, std::int32_t nRows, std::int32_t nReserved1,
                        std::int32_t nReserved2) {
    if (hClr == nullptr || nPixels < 0 || nRows != 1 || nReserved1 != 0 || nReserved2 != 0)
        return RESULT_INVALID_PARAMETER;
    if (nPixels > 0 && (pSource == nullptr || pDestination == nullptr))
        return RESULT_INVALID_PARAMETER;
    InkConversion::Convert(pSource, pDestination, static_cast<std::size_t>(nPixels));
    return RESULT_OK;
}

std::int32_t ClrFree(ClrHandle hClr) {
    delete static_cast<Engine*>(hClr);
    return RESULT_OK;
}

}  // namespace Tessarine::ColorConversion
