// The SCT file layout, defined once: a 2048-byte header of single bytes and fixed-width
// ASCII texts, then 8-bit samples line by line, separation run by separation run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

namespace Tessarine::Kernel::Codecs::Sct {

struct Field {
    std::int64_t offset;
    std::int32_t length;
    constexpr std::int64_t end() const { return offset + length; }
};

// Name block, 0 to 1023.
inline constexpr Field kTitle{0, 80};      // 8-bit text, NUL-padded
inline constexpr Field kSignature{80, 2};  // "CT"
inline constexpr Field kNameReserved{82, 942};
// Parameter block, 1024 to 2047.
inline constexpr Field kUnits{1024, 1};  // 0 millimetres, 1 inches
inline constexpr Field kSeparationCount{1025, 1};
inline constexpr Field kSeparationMask{1026, 2};  // 0, then a non-zero mask
inline constexpr std::int64_t kSeparationMaskBits = kSeparationMask.offset + 1;  // the mask
inline constexpr Field kHeightUnits{1028, 14};  // "+" and a size text
inline constexpr Field kWidthUnits{1042, 14};
inline constexpr Field kLineCount{1056, 12};  // "+" and a count text
inline constexpr Field kPixelsPerLine{1068, 12};
inline constexpr Field kParameterReserved{1080, 968};

inline constexpr std::int64_t kNameBlockSize = 1024;
inline constexpr std::int64_t kHeaderSize = 2048;
inline constexpr std::int64_t kDataOffset = kHeaderSize;

// A signed field is a sign byte followed by its text.
inline constexpr std::int32_t kSignLength = 1;
inline constexpr std::int32_t kCountTextLength = 11;
inline constexpr std::int32_t kSizeTextLength = 13;
inline constexpr char kPlusSign = '+';

constexpr std::int64_t TextOffset(Field signedField) { return signedField.offset + kSignLength; }

inline constexpr char kSignatureText[2] = {'C', 'T'};
inline constexpr std::uint8_t kUnitsMillimetres = 0;
inline constexpr std::uint8_t kUnitsInches = 1;
inline constexpr double kMillimetresPerInch = 25.4;

// What the saver writes whatever the image: three separations of a 24-bit bitmap, and fixed
// physical sizes (in millimetres, as Units stays 0), signs included.
inline constexpr std::uint8_t kSavedSeparationCount = 3;
inline constexpr std::uint8_t kSavedSeparationMask = 7;
inline constexpr char kSavedHeightUnits[] = "+.26666666E+01";
inline constexpr char kSavedWidthUnits[] = "+.34133333E+01";

// The host's format number for SCT.
inline constexpr std::int32_t kFormatNumber = Interfaces::FormatNumber::Sct;

static_assert(kTitle.end() == kSignature.offset);
static_assert(kSignature.end() == kNameReserved.offset);
static_assert(kNameReserved.end() == kNameBlockSize);
static_assert(kUnits.offset == kNameBlockSize);
static_assert(kUnits.end() == kSeparationCount.offset);
static_assert(kSeparationCount.end() == kSeparationMask.offset);
static_assert(kSeparationMask.end() == kHeightUnits.offset);
static_assert(kHeightUnits.end() == kWidthUnits.offset);
static_assert(kWidthUnits.end() == kLineCount.offset);
static_assert(kLineCount.end() == kPixelsPerLine.offset);
static_assert(kPixelsPerLine.end() == kParameterReserved.offset);
static_assert(kParameterReserved.end() == kHeaderSize);
static_assert(kHeightUnits.length == kSignLength + kSizeTextLength);
static_assert(kLineCount.length == kSignLength + kCountTextLength);
static_assert(sizeof kSavedHeightUnits - 1 == kHeightUnits.length);
static_assert(sizeof kSavedWidthUnits - 1 == kWidthUnits.length);

// The parsed parameter block. Each reader fills the fields it reads.
struct SCTHEADER {
    std::uint8_t Signature[2] = {};
    std::uint32_t LineCount = 0;
    std::uint32_t PixelsPerLine = 0;
    std::uint8_t SeparationCount = 0;
    std::uint8_t SeparationMask[2] = {};
    double HeightUnits = 0.0;
    double WidthUnits = 0.0;
};

}  // namespace Tessarine::Kernel::Codecs::Sct
