// Four-separation lines through the colour conversion engine: the parameter record and its
// two blocks, the engine's start and end, and the inverted CMYK row it converts.
#pragma once

#include <cstdint>
#include <memory>

#include "host/color_conversion.h"

namespace Tessarine::Kernel::Codecs::Sct {

// The record and the two heap blocks it points to; they stay put from ClrInit to ClrFree.
struct ConversionParameters {
    ColorConversion::ClrParameters record;
    std::unique_ptr<ColorConversion::ClrFirstBlock> first;
    std::unique_ptr<ColorConversion::ClrSecondBlock> second;

    // Frees the first block, then the second.
    void Release() {
        first.reset();
        second.reset();
    }
};

// Fills the record and takes both blocks: RESULT_OK, or RESULT_NO_MEMORY with the blocks taken
// so far left for the caller to release once its stream is closed.
std::int32_t PrepareConversion(ConversionParameters& parameters);

// One engine handle for one load. Its owner ends it at the point of release its exit calls for;
// the destructor only ends a handle still held, and drops what ClrFree raises there, as it may
// run while another error is on its way out.
class ColorEngine {
public:
    ColorEngine() = default;
    ColorEngine(const ColorEngine&) = delete;
    ColorEngine& operator=(const ColorEngine&) = delete;
    ~ColorEngine() {
        try {
            End();
        } catch (...) {
        }
    }

    // ClrInit's status; the handle is held only when it is 1.
    std::int32_t Start(ConversionParameters& parameters);
    // Builds the CMYK row from the four runs and converts `pixels` of it into pixelRow. Pixel i
    // of the CMYK row is 255 - s3[i], 255 - s2[i], 255 - s1[i], 255 - s4[i]: ink amounts in the
    // engine's yellow, magenta, cyan, black order.
    std::int32_t ConvertLine(const std::uint8_t* const separations[4], std::uint8_t* cmykRow,
                             std::uint8_t* pixelRow, std::int32_t pixels);
    // ClrFree, once, if the engine was started.
    void End();

private:
    ColorConversion::ClrHandle handle_ = nullptr;
    bool started_ = false;
};

}  // namespace Tessarine::Kernel::Codecs::Sct
