// The readers of the parameter block: the probe's, which tests every field it reads, and the
// loader's, which reads the four fields a load needs. Each follows its own order of seeks, reads
// and tests, since that order decides which status a damaged file yields.
#pragma once

#include <cstdint>

#include "host/kernel.h"
#include "host/status.h"
#include "sct/layout.h"
#include "sct/number_text.h"

namespace Tessarine::Kernel::Codecs::Sct {

// The fields the probe tests, in the order it tests them.
enum class HeaderField : std::uint8_t {
    Signature,
    Units,
    SeparationCount,
    SeparationMask,
    LineCountSign,
    LineCount,
    PixelsPerLineSign,
    PixelsPerLine,
    HeightSign,
    HeightUnits,
    WidthSign,
    WidthUnits,
};

// "the units byte": the field as a message names it.
const char* FieldName(HeaderField field);
// What the field must hold: "0 (millimetres) or 1 (inches)".
const char* FieldRequirement(HeaderField field);

// The test a header failed.
struct HeaderFault {
    std::int32_t status = RESULT_OK;  // else RESULT_READ_FAILED or RESULT_BAD_FORMAT
    HeaderField field = HeaderField::Signature;
    std::int64_t offset = 0;     // the first byte of what was read for the test
    bool streamEnded = false;    // fewer bytes came than were asked for
    std::uint8_t found[2] = {};  // the bytes read, for the byte fields and the signs
};

// Everything the probe read, as far as it got.
struct HeaderRecord {
    SCTHEADER header;  // its HeightUnits and WidthUnits converted to inches
    std::uint8_t units = 0;
    SizeText heightText{};
    SizeText widthText{};
    CountText lineCountText{};
    CountText pixelsPerLineText{};
    double heightValue = 0.0;  // the size texts' values, in units
    double widthValue = 0.0;
    std::int64_t lineCountValue = 0;  // the count texts' values, before their range test
    std::int64_t pixelsPerLineValue = 0;
    std::int32_t bitsPerPixel = 0;  // what an information request reports: 8 or 24
    std::int32_t xResolution = 0;   // pixels per inch, once every test passed
    std::int32_t yResolution = 0;
    // The same quotients unrounded: what the header states, for a host that can keep it.
    double xDpi = 0.0;
    double yDpi = 0.0;
    HeaderFault fault;
};

// The most pixels a line the loader takes: a padded run of pixels + 1 must stay a 32-bit count.
inline constexpr std::int64_t kMaxLoadPixelsPerLine = 2147483646;

// What an audit finds wrong with a header that the probe passed. The codec keeps its reading of
// such a header; a host that vouches for a file should not.
enum class AuditProblem : std::uint8_t {
    None,
    MalformedText,  // a count or size text that holds more, or less, than its number
    NoLines,
    NoPixels,
    TooManyPixels,  // more pixels a line than the loader takes
};
struct HeaderAudit {
    AuditProblem problem = AuditProblem::None;
    HeaderField field = HeaderField::LineCount;  // the text at fault
};
// The first problem, in the probe's order of the fields.
HeaderAudit AuditHeader(const HeaderRecord& record);

// Reads and tests the parameter block of an open stream as the probe does, from the signature to
// the physical sizes; only Seek and Read are used. Returns RESULT_OK, RESULT_READ_FAILED or
// RESULT_BAD_FORMAT. `bitsPerPixel`, when given, receives the depth as soon as the separation
// count has passed, before the remaining tests, as a host's FILEINFO does.
std::int32_t ReadHeader(Interfaces::KernelCodecsRedirects& io, Interfaces::StreamHandle stream,
                        HeaderRecord& record, std::int32_t* bitsPerPixel = nullptr);

// The loader's reading: the separation count and mask, then both count texts, without the probe's
// other tests. A count of 0, a mask that fails its test or a header cut short gives
// RESULT_READ_FAILED; a count other than 1, 3 or 4, or counts the loader cannot work with (lines
// outside the signed 32-bit range, pixels per line negative or too many for one padded run), give
// RESULT_BAD_FORMAT. Fills SeparationCount, SeparationMask, LineCount and PixelsPerLine.
std::int32_t ReadLoaderHeader(Interfaces::KernelCodecsRedirects& io,
                              Interfaces::StreamHandle stream, SCTHEADER& header);

// The title field, which neither the probe nor the loader reads: its bytes up to the first NUL
// (all 80 when there is none). The count of them, or -1 when the stream ends before byte 80.
std::int32_t ReadTitle(Interfaces::KernelCodecsRedirects& io, Interfaces::StreamHandle stream,
                       std::uint8_t (&title)[kTitle.length]);

// The loader's counts as the signed 32-bit numbers it works with.
inline std::int32_t Lines(const SCTHEADER& header) {
    return static_cast<std::int32_t>(header.LineCount);
}
inline std::int32_t Pixels(const SCTHEADER& header) {
    return static_cast<std::int32_t>(header.PixelsPerLine);
}

}  // namespace Tessarine::Kernel::Codecs::Sct
