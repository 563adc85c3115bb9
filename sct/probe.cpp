// The probe's order of seeks, reads and checks decides which status a damaged file yields,
// so it follows the header from the signature to the physical sizes step by step.
#include "sct/probe.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "host/status.h"
#include "sct/layout.h"
#include "sct/number_text.h"
#include "sct/stream_io.h"

namespace Tessarine::Kernel::Codecs::Sct {
namespace {

using Interfaces::SeekOrigin::Begin;

// Pixels per inch, truncated toward zero and held to the 32-bit range.
std::int32_t Resolution(std::uint32_t count, double inches) {
    const double quotient = std::trunc(static_cast<double>(count) / inches);
    if (quotient >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (quotient <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(quotient);
}

// A count that FILEINFO can carry: 0 to 2^31 - 1.
bool CountFits(std::int64_t value) {
    return value >= 0 && value <= std::numeric_limits<std::int32_t>::max();
}

// A physical size in inches that gives a resolution: finite and not 0.
bool SizeUsable(double inches) { return std::isfinite(inches) && inches != 0.0; }

// A sign byte and a size text, converted to inches. The sign's read count is not tested: a
// sign that cannot be read is no "+".
std::int32_t ReadSize(Interfaces::KernelCodecsRedirects& io, Interfaces::StreamHandle fd,
                      Field field, double unitsPerInch, double& inches) {
    std::uint8_t sign = 0;
    io.Seek(fd, field.offset, Begin);
    io.Read(fd, &sign, kSignLength);
    if (sign != kPlusSign) return RESULT_BAD_FORMAT;
    std::uint8_t text[kSizeTextLength];
    if (!ReadExact(io, fd, text, kSizeTextLength)) return RESULT_READ_FAILED;
    inches = ParseSizeText(text) / unitsPerInch;
    return SizeUsable(inches) ? RESULT_OK : RESULT_BAD_FORMAT;
}

}  // namespace

std::int32_t SctInfo(const Interfaces::INFODISPATCH& request) {
    auto& io = *request.pRedirects;
    const auto fd = request.fd;
    auto& info = *request.pInfo;
    SCTHEADER header;

    io.Seek(fd, kSignature.offset, Begin);
    if (!ReadExact(io, fd, header.Signature, kSignature.length)) return RESULT_READ_FAILED;
    if (header.Signature[0] != kSignatureText[0] || header.Signature[1] != kSignatureText[1])
        return RESULT_BAD_FORMAT;

    std::uint8_t units = 0;
    io.Seek(fd, kUnits.offset, Begin);
    if (!ReadExact(io, fd, &units, kUnits.length)) return RESULT_READ_FAILED;
    if (units != kUnitsMillimetres && units != kUnitsInches) return RESULT_BAD_FORMAT;

    if (!ReadExact(io, fd, &header.SeparationCount, kSeparationCount.length))
        return RESULT_READ_FAILED;
    if (header.SeparationCount == 0) return RESULT_BAD_FORMAT;

    if (!ReadExact(io, fd, header.SeparationMask, kSeparationMask.length))
        return RESULT_READ_FAILED;
    if (header.SeparationMask[0] != 0 || header.SeparationMask[1] == 0) return RESULT_BAD_FORMAT;

    switch (header.SeparationCount) {
    case 1: info.BitsPerPixel = 8; break;
    // Four separations are reported as the 24-bit colour image they become.
    case 3:
    case 4: info.BitsPerPixel = 24; break;
    default: return RESULT_BAD_FORMAT;
    }

    // A sign that cannot be read here is no "+": a stream cut inside the parameter block
    // reads as a foreign header, not a short one.
    std::uint8_t sign = 0;
    io.Seek(fd, kLineCount.offset, Begin);
    io.Read(fd, &sign, kSignLength);
    if (sign != kPlusSign) return RESULT_BAD_FORMAT;

    std::uint8_t countText[kCountTextLength];
    if (!ReadExact(io, fd, countText, kCountTextLength)) return RESULT_READ_FAILED;
    const std::int64_t lineCount = ParseCountText(countText);
    if (!CountFits(lineCount)) return RESULT_BAD_FORMAT;
    header.LineCount = static_cast<std::uint32_t>(lineCount);

    sign = 0;
    io.Seek(fd, kPixelsPerLine.offset, Begin);
    if (!ReadExact(io, fd, &sign, kSignLength)) return RESULT_READ_FAILED;
    if (sign != kPlusSign) return RESULT_BAD_FORMAT;

    io.Seek(fd, TextOffset(kPixelsPerLine), Begin);
    if (!ReadExact(io, fd, countText, kCountTextLength)) return RESULT_READ_FAILED;
    const std::int64_t pixelsPerLine = ParseCountText(countText);
    if (!CountFits(pixelsPerLine)) return RESULT_BAD_FORMAT;
    header.PixelsPerLine = static_cast<std::uint32_t>(pixelsPerLine);

    // From here the stream holds every byte asked for: the count text above ends at 1080.
    const double unitsPerInch = units == kUnitsMillimetres ? kMillimetresPerInch : 1.0;
    if (const std::int32_t status =
            ReadSize(io, fd, kHeightUnits, unitsPerInch, header.HeightUnits);
        status != RESULT_OK)
        return status;
    if (const std::int32_t status = ReadSize(io, fd, kWidthUnits, unitsPerInch, header.WidthUnits);
        status != RESULT_OK)
        return status;

    info.Height = static_cast<std::int32_t>(header.LineCount);
    info.Width = static_cast<std::int32_t>(header.PixelsPerLine);
    info.XResolution = Resolution(header.PixelsPerLine, header.WidthUnits);
    info.YResolution = Resolution(header.LineCount, header.HeightUnits);
    info.Format = kFormatNumber;
    return RESULT_OK;
}

}  // namespace Tessarine::Kernel::Codecs::Sct
