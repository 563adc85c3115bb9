// Four separations are reported and handed over as the colour image the engine makes of them;
// only the loader's bitmap is 32 bits deep, the engine's output row.
#include "sct/separations.h"

namespace Tessarine::Kernel::Codecs::Sct {

SeparationKind DescribeSeparations(std::uint8_t count) {
    switch (count) {
    case 1: return {true, 8, 8, 1, "grey", "grey, 8 bits per pixel"};
    case 3: return {true, 24, 24, 3, "rgb", "RGB, 24 bits per pixel"};
    case 4: return {true, 24, 32, 3, "cmyk", "CMYK, converted to 24-bit colour"};
    default: return {};
    }
}

}  // namespace Tessarine::Kernel::Codecs::Sct
