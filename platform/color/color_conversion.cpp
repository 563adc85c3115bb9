// The stand-in colour engine: ink amounts (yellow, magenta, cyan, black) to blue, green, red
// and an opaque fourth byte, with a check of the parameter record a codec hands in.
#include "host/color_conversion.h"

#include "platform/color/stand_in_engine.h"

namespace Tessarine::ColorConversion {

std::int32_t ClrInit(ClrHandle* phClr, std::int32_t nMode, std::int32_t nReserved,
                     ClrParameters* pParameters) {
    return StandIn::Init(phClr, nMode, nReserved, pParameters);
}

std::int32_t ClrConvert(ClrHandle hClr, const std::uint8_t* pSource, std::uint8_t* pDestination,
                        std::int32_t nPixels, std::int32_t nRows, std::int32_t nReserved1,
                        std::int32_t nReserved2) {
    return StandIn::Convert(hClr, pSource, pDestination, nPixels, nRows, nReserved1, nReserved2);
}

std::int32_t ClrFree(ClrHandle hClr) { return StandIn::Free(hClr); }

}  // namespace Tessarine::ColorConversion
