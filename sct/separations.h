// What a separation count makes of an image, for every reader of it: the probe, the loader and
// the hosts that describe or convert the file.
#pragma once

#include <cstdint>

namespace Tessarine::Kernel::Codecs::Sct {

struct SeparationKind {
    bool valid = false;                 // 1, 3 or 4; for another count the rest is 0 or ""
    std::int32_t infoBitsPerPixel = 0;  // what an information request reports: 8 or 24
    std::int32_t loadBitsPerPixel = 0;  // the bitmap a load sets up: 8, 24 or 32
    std::int32_t channels = 0;          // of the image a load hands over: 1 grey, 3 colour
    const char* colourModel = "";       // "grey", "rgb" or "cmyk"
    const char* description = "";       // "CMYK, converted to 24-bit colour"
};

SeparationKind DescribeSeparations(std::uint8_t count);

}  // namespace Tessarine::Kernel::Codecs::Sct
