/*
 * Builds a 2048-byte SCT header in memory from checked values, and turns rows of interleaved
 * pixels into the separation runs stored behind it. The header builder first rejects values it
 * cannot carry and formats the size texts, and only then writes to the buffer, so a false return
 * leaves the caller's bytes untouched. The line builder is independent of it and tests nothing:
 * the caller must pass the same pixel and separation counts to both.
 */
#include "sct/header_writer.h"

#include <cmath>
#include <cstring>

#include "kernels/line_kernels.h"
#include "sct/number_text.h"

namespace Tessarine::Kernel::Codecs::Sct {
namespace {

// The mask of the separations present: one bit each.
constexpr std::uint8_t MaskFor(std::uint8_t separations) {
    // Sets the lowest bits, one for each separation: 1 gives 1, 3 gives 7 and 4 gives 15.
    return static_cast<std::uint8_t>((1u << separations) - 1);
}

// A count of 0 has no size of its own; one unit keeps the header readable.
constexpr SizeText kOneInch = {'.', '1', '0', '0', '0', '0', '0', '0', '0', 'E', '+', '0', '1'};

void PutSigned(std::uint8_t (&header)[kHeaderSize], Field field, const char* text,
               std::size_t length) {
    header[field.offset] = static_cast<std::uint8_t>(kPlusSign);
    std::memcpy(header + TextOffset(field), text, length);
}

}  // namespace

bool MakeHeader(const HeaderValues& values, std::uint8_t (&header)[kHeaderSize]) {
    if (values.lines < 0 || values.pixels < 0) return false;
    if (values.separations != 1 && values.separations != 3 && values.separations != 4) return false;
    if (values.title.size() > static_cast<std::size_t>(kTitle.length)) return false;
    if (values.units != kUnitsInches && values.units != kUnitsMillimetres) return false;
    // Exactly one resolution of 0 is not this case; it goes on to the size test below and fails
    // there.
    const bool fixedSizes = values.xResolution == 0.0 && values.yResolution == 0.0;
    SizeText height = kOneInch, width = kOneInch;
    if (!fixedSizes) {
        const double perInch = values.units == kUnitsMillimetres ? kMillimetresPerInch : 1.0;
        const auto size = [&](std::int32_t count, double resolution, SizeText& text) {
            // Written as a negated comparison so that NaN fails too; it precedes the zero-count
            // exit, so even an empty image needs valid resolutions.
            if (!(resolution > 0.0) || !std::isfinite(resolution)) return false;
            if (count == 0) return true;
            // Not above the exact size, so that the probe's truncated resolution is not one short.
            const auto formatted =
                FormatSizeText(count / resolution * perInch, SizeRounding::NotAbove);
            if (!formatted) return false;
            text = *formatted;
            return true;
        };
        if (!size(values.lines, values.yResolution, height) ||
            !size(values.pixels, values.xResolution, width))
            return false;
    }

    // The zeros also supply the title's padding, the reserved areas and the first mask byte, which
    // nothing below writes.
    std::memset(header, 0, sizeof header);
    if (!values.title.empty()) std::memcpy(header, values.title.data(), values.title.size());
    std::memcpy(header + kSignature.offset, kSignatureText, sizeof kSignatureText);
    // The fixed texts are in millimetres, so they override the requested units.
    header[kUnits.offset] = fixedSizes ? kUnitsMillimetres : values.units;
    header[kSeparationCount.offset] = values.separations;
    header[kSeparationMaskBits] = MaskFor(values.separations);
    if (fixedSizes) {
        std::memcpy(header + kHeightUnits.offset, kSavedHeightUnits, kHeightUnits.length);
        std::memcpy(header + kWidthUnits.offset, kSavedWidthUnits, kWidthUnits.length);
    } else {
        PutSigned(header, kHeightUnits, height.data(), height.size());
        PutSigned(header, kWidthUnits, width.data(), width.size());
    }
    const CountText lines = FormatCountText(values.lines);
    const CountText pixels = FormatCountText(values.pixels);
    PutSigned(header, kLineCount, lines.data(), lines.size());
    PutSigned(header, kPixelsPerLine, pixels.data(), pixels.size());
    return true;
}

// `line` must hold pixels x separations bytes and not overlap `row`. With 2 CMYK pixels, the
// magenta run fills line[2] and line[3] from row[1] and row[5].
void MakeLine(const std::uint8_t* row, std::size_t pixels, std::uint8_t separations,
              std::uint8_t* line) {
    switch (separations) {
    case 1: std::memcpy(line, row, pixels); break;
    case 3: LineKernels::Deinterleave3(row, line, line + pixels, line + 2 * pixels, pixels); break;
    default:
        for (std::size_t s = 0; s < 4; ++s) {
            std::uint8_t* run = line + s * pixels;
            for (std::size_t i = 0; i < pixels; ++i)
                run[i] = static_cast<std::uint8_t>(255 - row[4 * i + s]);
        }
    }
}

}  // namespace Tessarine::Kernel::Codecs::Sct
