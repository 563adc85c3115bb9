// The header and lines of the files the saver cannot write: any separation count, a title and
// the physical size of a resolution, in the same layout and number texts as the saver's.
#pragma once

#include <cstdint>
#include <span>

#include "sct/layout.h"

namespace Tessarine::Kernel::Codecs::Sct {

struct HeaderValues {
    std::int32_t lines = 0;
    std::int32_t pixels = 0;
    std::uint8_t separations = 3;  // 1, 3 or 4
    double xResolution = 0.0;      // pixels per inch; both 0 for the saver's fixed size texts
    double yResolution = 0.0;
    std::uint8_t units = kUnitsInches;    // of the sizes a resolution gives
    std::span<const std::uint8_t> title;  // at most 80 bytes
};

// Bytes 0 to 2047, every one set. False when the values cannot be carried: counts below 0, a
// separation count other than 1, 3 or 4, a title over 80 bytes, a resolution that is not a
// positive finite number (or only one of the two 0), or a size outside the size text's range.
bool MakeHeader(const HeaderValues& values, std::uint8_t (&header)[kHeaderSize]);

// A row of `pixels` pixels of `separations` bytes (grey; red, green, blue; cyan, magenta,
// yellow, black ink amounts) as the line of runs the file stores: red, green, blue runs; for
// CMYK each run 255 minus the amounts.
void MakeLine(const std::uint8_t* row, std::size_t pixels, std::uint8_t separations,
              std::uint8_t* line);

}  // namespace Tessarine::Kernel::Codecs::Sct
