// The header's two fixed-width number texts: the 11-character count text and the
// 13-character size text, in both directions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "sct/layout.h"

namespace Tessarine::Kernel::Codecs::Sct {

using CountText = std::array<char, kCountTextLength>;
using SizeText = std::array<char, kSizeTextLength>;

// Reads a count text as "%d" would over exactly its 11 characters: leading white space, an
// optional sign, then decimal digits up to the first other character. Leading zeros are
// decimal. Eleven characters cannot overflow 64 bits; a text without digits reads as 0.
std::int64_t ParseCountText(std::span<const std::uint8_t, kCountTextLength> text);

// Whether a count text holds only a count: decimal digits up to its last character, behind any
// spaces that right-align them. The readers take more ("+5", "12ab", no digits at all as 0);
// an audit need not.
bool IsWellFormedCountText(std::span<const std::uint8_t, kCountTextLength> text);

// Writes value as "%d" does, left-padded with "0" to 11 characters; a value whose text is
// longer keeps its first 11 characters.
CountText FormatCountText(std::int32_t value);

// Reads a size text as "%lf" would in the C locale, whatever the process locale, over exactly
// its 13 characters. A text without a number reads as 0; one too large for a double reads as
// infinity, one too small as 0.
double ParseSizeText(std::span<const std::uint8_t, kSizeTextLength> text);

// How the eight digits of a size text meet the value: the nearest text, or the nearest whose
// value as ParseSizeText reads it is not above the value (so that a count over the size is never
// less than the resolution the size was made from).
enum class SizeRounding : std::uint8_t { Nearest, NotAbove };

// Writes a positive size as the saver's texts have it: a point, eight significant digits, "E"
// and a signed two-digit exponent, ".66700000E+01" for 6.67. None for a value that is not a
// positive finite number, or whose exponent needs more than two digits.
std::optional<SizeText> FormatSizeText(double value, SizeRounding rounding = SizeRounding::Nearest);

// Whether a size text is a mantissa and an exponent up to its last character, as ".26666666E+01":
// digits with at most one point (a digit at least), "E" or "e", an optional sign and digits;
// spaces may lead.
bool IsWellFormedSizeText(std::span<const std::uint8_t, kSizeTextLength> text);

}  // namespace Tessarine::Kernel::Codecs::Sct
