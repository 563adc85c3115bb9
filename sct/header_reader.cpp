/*
 * Reads and judges the file header in two separate ways. ReadHeader walks the fields through a
 * ProbeReading, which stores values in the caller's HeaderRecord and, at the first failed test,
 * the fault with its field and offset; AuditHeader then applies stricter rules to a record that
 * passed, without touching the stream. ReadLoaderHeader reads just the separation fields and the
 * two counts, and answers with a bare status. Several reads follow one another without a Seek, so
 * the order of the calls is part of the result.
 */
#include "sct/header_reader.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <tuple>
#include <type_traits>

#include "host/status.h"
#include "sct/separations.h"
#include "sct/stream_io.h"

namespace Tessarine::Kernel::Codecs::Sct {
namespace {

using Interfaces::KernelCodecsRedirects;
using Interfaces::StreamHandle;
using Interfaces::SeekOrigin::Begin;

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// The first byte must be 0 and the second must not be: 00 0F passes, while 01 0F and 00 00 fail.
bool MaskValid(const std::uint8_t (&mask)[2]) { return mask[0] == 0 && mask[1] != 0; }

// Pixels per inch, truncated toward zero and held to the 32-bit range.
std::int32_t Resolution(std::uint32_t count, double inches) {
    // For example, 1000 pixels over 3 inches give 333.33 and so 333. The bounds are tested while
    // the value is still a double, because converting one outside the 32-bit range is undefined; a
    // very small size can even make the quotient infinite. The size has passed Size, so it is
    // neither 0 nor NaN.
    const double quotient = std::trunc(static_cast<double>(count) / inches);
    if (quotient >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (quotient <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(quotient);
}

// The probe's walk through the header: each test that fails records its field and ends it.
class ProbeReading {
public:
    ProbeReading(KernelCodecsRedirects& io, StreamHandle stream, HeaderRecord& record)
        : io_(io), stream_(stream), record_(record) {}

    // Reads `count` bytes at the stream's position; false, with the fault recorded as a short
    // read, when fewer came.
    bool Read(HeaderField field, std::int64_t offset, void* to, std::int32_t count) {
        // The offset serves the fault report only and does not move the stream, so the caller must
        // have it in position.
        if (ReadExact(io_, stream_, to, count)) return true;
        Fail(RESULT_READ_FAILED, field, offset).streamEnded = true;
        return false;
    }

    // A sign byte. Where its read count is not tested, a sign that cannot be read is no "+".
    bool Sign(HeaderField field, std::int64_t offset, bool countTested) {
        // Starts as 0, so a sign that was not read fails the comparison with "+" below.
        std::uint8_t sign = 0;
        io_.Seek(stream_, offset, Begin);
        const bool whole = ReadExact(io_, stream_, &sign, kSignLength);
        // A missing byte thus has two outcomes: RESULT_READ_FAILED where the count is tested,
        // otherwise RESULT_BAD_FORMAT with streamEnded set to tell it from a wrong sign.
        if (!whole && countTested) {
            Fail(RESULT_READ_FAILED, field, offset).streamEnded = true;
            return false;
        }
        if (sign == kPlusSign) return true;
        HeaderFault& fault = Fail(RESULT_BAD_FORMAT, field, offset);
        fault.streamEnded = !whole;
        fault.found[0] = sign;
        return false;
    }

    // A count text, which must be a count that FILEINFO can carry: 0 to 2^31 - 1.
    bool Count(HeaderField field, Field signedField, CountText& kept, std::int64_t& value,
               std::uint32_t& count) {
        std::uint8_t text[kCountTextLength];
        if (!Read(field, TextOffset(signedField), text, kCountTextLength)) return false;
        // Kept before the value is judged, so the record still shows the text of a count that is
        // refused.
        std::memcpy(kept.data(), text, kCountTextLength);
        value = ParseCountText(text);
        if (value < 0 || value > kInt32Max) {
            Fail(RESULT_BAD_FORMAT, field, TextOffset(signedField));
            return false;
        }
        // Loses nothing after the range test, and the result also fits the signed fields of
        // FILEINFO.
        count = static_cast<std::uint32_t>(value);
        return true;
    }

    // A size text in `units`, converted to inches, which must give a resolution: finite, not 0.
    bool Size(HeaderField field, Field signedField, SizeText& text, double& value, double& inches) {
        std::uint8_t bytes[kSizeTextLength];
        if (!Read(field, TextOffset(signedField), bytes, kSizeTextLength)) return false;
        std::memcpy(text.data(), bytes, kSizeTextLength);
        value = ParseSizeText(bytes);
        // A size of 254 in millimetres becomes 10 inches; in inches it stays as it is.
        inches = record_.units == kUnitsMillimetres ? value / kMillimetresPerInch : value;
        // The converted size is tested, not the text's value, because it is the one ReadHeader
        // divides by.
        if (std::isfinite(inches) && inches != 0.0) return true;
        Fail(RESULT_BAD_FORMAT, field, TextOffset(signedField));
        return false;
    }

    // Overwrites the record's single fault and stops nothing itself, so a caller must end the walk
    // after it. The reference lets the caller add the bytes found or the streamEnded mark.
    HeaderFault& Fail(std::int32_t status, HeaderField field, std::int64_t offset) {
        HeaderFault& fault = record_.fault;
        fault.status = status;
        fault.field = field;
        fault.offset = offset;
        return fault;
    }

    // Asked for after a failure, so ReadHeader returns the same status that the record carries.
    std::int32_t status() const { return record_.fault.status; }

private:
    KernelCodecsRedirects& io_;
    StreamHandle stream_;
    HeaderRecord& record_;
};

}  // namespace

// The switch has no default, which lets a compiler warn about a field added without a name; the
// last return serves values outside the enumeration.
const char* FieldName(HeaderField field) {
    switch (field) {
    case HeaderField::Signature: return "the signature";
    case HeaderField::Units: return "the units byte";
    case HeaderField::SeparationCount: return "the separation count";
    case HeaderField::SeparationMask: return "the separation mask";
    case HeaderField::LineCountSign: return "the sign of the line count";
    case HeaderField::LineCount: return "the line count";
    case HeaderField::PixelsPerLineSign: return "the sign of the pixels per line";
    case HeaderField::PixelsPerLine: return "the pixels per line";
    case HeaderField::HeightSign: return "the sign of the height";
    case HeaderField::HeightUnits: return "the height";
    case HeaderField::WidthSign: return "the sign of the width";
    case HeaderField::WidthUnits: return "the width";
    }
    return "a header field";
}

// The wording repeats limits that the tests apply, such as the two units values and the 2147483647
// of Count, so a changed test needs its text changed here too.
const char* FieldRequirement(HeaderField field) {
    switch (field) {
    case HeaderField::Signature: return "\"CT\"";
    case HeaderField::Units: return "0 (millimetres) or 1 (inches)";
    case HeaderField::SeparationCount: return "1, 3 or 4";
    case HeaderField::SeparationMask: return "0 and then a non-zero byte";
    case HeaderField::LineCountSign:
    case HeaderField::PixelsPerLineSign:
    case HeaderField::HeightSign:
    case HeaderField::WidthSign: return "\"+\"";
    case HeaderField::LineCount:
    case HeaderField::PixelsPerLine: return "a count from 0 to 2147483647";
    case HeaderField::HeightUnits:
    case HeaderField::WidthUnits: return "a finite number other than 0";
    }
    return "valid";
}

// The order of the tests decides which fault is reported when several fields are bad, and whether
// a stream cut short counts as unreadable or as a wrong format. Values read before a failure stay
// in the record.
std::int32_t ReadHeader(KernelCodecsRedirects& io, StreamHandle stream, HeaderRecord& record,
                        std::int32_t* bitsPerPixel) {
    ProbeReading reading(io, stream, record);
    SCTHEADER& header = record.header;

    io.Seek(stream, kSignature.offset, Begin);
    if (!reading.Read(HeaderField::Signature, kSignature.offset, header.Signature,
                      kSignature.length))
        return reading.status();
    if (header.Signature[0] != kSignatureText[0] || header.Signature[1] != kSignatureText[1]) {
        // Fail runs first, as an argument of memcpy, and its fault then receives both signature
        // bytes as they were found.
        std::memcpy(
            reading.Fail(RESULT_BAD_FORMAT, HeaderField::Signature, kSignature.offset).found,
            header.Signature, sizeof header.Signature);
        return reading.status();
    }

    io.Seek(stream, kUnits.offset, Begin);
    if (!reading.Read(HeaderField::Units, kUnits.offset, &record.units, kUnits.length))
        return reading.status();
    if (record.units != kUnitsMillimetres && record.units != kUnitsInches) {
        reading.Fail(RESULT_BAD_FORMAT, HeaderField::Units, kUnits.offset).found[0] = record.units;
        return reading.status();
    }

    // The count is tested for 0 as soon as it is read; its other values only after the mask.
    const auto separationCountBad = [&] {
        // Shared by the early test for 0 and the later test of the kind, so both report the same
        // field, offset and byte found.
        reading.Fail(RESULT_BAD_FORMAT, HeaderField::SeparationCount, kSeparationCount.offset)
            .found[0] = header.SeparationCount;
        return reading.status();
    };
    // No Seek comes before this read or the mask's: both rely on the units byte, the count and the
    // mask lying one behind another.
    if (!reading.Read(HeaderField::SeparationCount, kSeparationCount.offset,
                      &header.SeparationCount, kSeparationCount.length))
        return reading.status();
    // A count of 0 in a stream that ends right behind it is therefore a wrong format, not a failed
    // read.
    if (header.SeparationCount == 0) return separationCountBad();

    if (!reading.Read(HeaderField::SeparationMask, kSeparationMask.offset, header.SeparationMask,
                      kSeparationMask.length))
        return reading.status();
    if (!MaskValid(header.SeparationMask)) {
        std::memcpy(
            reading.Fail(RESULT_BAD_FORMAT, HeaderField::SeparationMask, kSeparationMask.offset)
                .found,
            header.SeparationMask, sizeof header.SeparationMask);
        return reading.status();
    }

    // Judged after the mask, so a count of 2 with the mask 00 00 is reported as a bad mask.
    const SeparationKind kind = DescribeSeparations(header.SeparationCount);
    if (!kind.valid) return separationCountBad();
    record.bitsPerPixel = kind.infoBitsPerPixel;
    // Handed out before the rest of the header is tested, so the caller has the depth even if a
    // later field fails. A null pointer means the caller does not want it.
    if (bitsPerPixel != nullptr) *bitsPerPixel = record.bitsPerPixel;

    // A stream cut inside the parameter block has no sign here: it reads as a foreign header.
    if (!reading.Sign(HeaderField::LineCountSign, kLineCount.offset, false) ||
        !reading.Count(HeaderField::LineCount, kLineCount, record.lineCountText,
                       record.lineCountValue, header.LineCount) ||
        !reading.Sign(HeaderField::PixelsPerLineSign, kPixelsPerLine.offset, true))
        return reading.status();
    // Count does not seek by itself; the other texts are read from where Sign left the stream,
    // right behind the sign byte.
    io.Seek(stream, TextOffset(kPixelsPerLine), Begin);
    if (!reading.Count(HeaderField::PixelsPerLine, kPixelsPerLine, record.pixelsPerLineText,
                       record.pixelsPerLineValue, header.PixelsPerLine))
        return reading.status();

    // From here the stream holds every byte asked for: the count text above ends at 1080.
    if (!reading.Sign(HeaderField::HeightSign, kHeightUnits.offset, false) ||
        !reading.Size(HeaderField::HeightUnits, kHeightUnits, record.heightText, record.heightValue,
                      header.HeightUnits) ||
        !reading.Sign(HeaderField::WidthSign, kWidthUnits.offset, false) ||
        !reading.Size(HeaderField::WidthUnits, kWidthUnits, record.widthText, record.widthValue,
                      header.WidthUnits))
        return reading.status();

    // Width goes with the pixels per line and height with the line count. The resolutions are
    // truncated while the dpi values keep their fraction: 2000 pixels over 6.5 inches give 307 and
    // about 307.69.
    record.xResolution = Resolution(header.PixelsPerLine, header.WidthUnits);
    record.yResolution = Resolution(header.LineCount, header.HeightUnits);
    record.xDpi = static_cast<double>(header.PixelsPerLine) / header.WidthUnits;
    record.yDpi = static_cast<double>(header.LineCount) / header.HeightUnits;
    return RESULT_OK;
}

// Returns the first problem found: the form of all four texts comes before the values of the
// counts. It expects a record that ReadHeader accepted, since the texts are filled in on that
// walk.
HeaderAudit AuditHeader(const HeaderRecord& record) {
    // Views a text's characters as bytes with the length fixed in the type, taken from the text's
    // own array type, so one lambda serves both count and size texts.
    const auto bytes = [](const auto& text) {
        return std::span<const std::uint8_t, std::tuple_size_v<std::decay_t<decltype(text)>>>(
            reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    if (!IsWellFormedCountText(bytes(record.lineCountText)))
        return {AuditProblem::MalformedText, HeaderField::LineCount};
    if (!IsWellFormedCountText(bytes(record.pixelsPerLineText)))
        return {AuditProblem::MalformedText, HeaderField::PixelsPerLine};
    if (!IsWellFormedSizeText(bytes(record.heightText)))
        return {AuditProblem::MalformedText, HeaderField::HeightUnits};
    if (!IsWellFormedSizeText(bytes(record.widthText)))
        return {AuditProblem::MalformedText, HeaderField::WidthUnits};
    // ReadHeader lets counts of 0 through, so an image without lines or pixels is refused here.
    if (record.header.LineCount == 0) return {AuditProblem::NoLines, HeaderField::LineCount};
    if (record.header.PixelsPerLine == 0)
        return {AuditProblem::NoPixels, HeaderField::PixelsPerLine};
    // The same limit as in ReadLoaderHeader, so the audit names beforehand a width that the loader
    // would answer with RESULT_BAD_FORMAT.
    if (record.header.PixelsPerLine > kMaxLoadPixelsPerLine)
        return {AuditProblem::TooManyPixels, HeaderField::PixelsPerLine};
    return {};
}

// Fills the separation count, the mask and the two counts; the other header fields keep what the
// caller had in them. Signature, units, signs and sizes are not looked at. On a failure, fields
// read earlier may already be changed.
std::int32_t ReadLoaderHeader(KernelCodecsRedirects& io, StreamHandle stream, SCTHEADER& header) {
    io.Seek(stream, kSeparationCount.offset, Begin);
    if (!ReadExact(io, stream, &header.SeparationCount, kSeparationCount.length))
        return RESULT_READ_FAILED;
    // Here a count of 0 or a bad mask gives RESULT_READ_FAILED, where ReadHeader gives
    // RESULT_BAD_FORMAT; a non-zero count of an unknown kind gives RESULT_BAD_FORMAT in both.
    if (header.SeparationCount == 0) return RESULT_READ_FAILED;
    if (!ReadExact(io, stream, header.SeparationMask, kSeparationMask.length))
        return RESULT_READ_FAILED;
    if (!MaskValid(header.SeparationMask)) return RESULT_READ_FAILED;
    if (!DescribeSeparations(header.SeparationCount).valid) return RESULT_BAD_FORMAT;

    std::uint8_t text[kCountTextLength];
    io.Seek(stream, TextOffset(kLineCount), Begin);
    if (!ReadExact(io, stream, text, kCountTextLength)) return RESULT_READ_FAILED;
    // Parsed before the next read, which reuses the same text buffer.
    const std::int64_t lines = ParseCountText(text);
    io.Seek(stream, TextOffset(kPixelsPerLine), Begin);
    if (!ReadExact(io, stream, text, kCountTextLength)) return RESULT_READ_FAILED;
    const std::int64_t pixels = ParseCountText(text);

    // Counts work as signed 32-bit numbers. A padded run is pixels + 1 samples, which must still
    // be a count that one Read and the engine's pixel count can carry.
    if (lines < std::numeric_limits<std::int32_t>::min() || lines > kInt32Max)
        return RESULT_BAD_FORMAT;
    if (pixels < 0 || pixels > kMaxLoadPixelsPerLine) return RESULT_BAD_FORMAT;
    // Passing through the signed type keeps a negative count's bits: -5 is stored as 4294967291
    // and turns back into -5 when cast to a signed 32-bit number.
    header.LineCount = static_cast<std::uint32_t>(static_cast<std::int32_t>(lines));
    header.PixelsPerLine = static_cast<std::uint32_t>(pixels);
    return RESULT_OK;
}

std::int32_t ReadTitle(KernelCodecsRedirects& io, StreamHandle stream,
                       std::uint8_t (&title)[kTitle.length]) {
    io.Seek(stream, kTitle.offset, Begin);
    // -1 tells an unreadable title from an empty one, which gives 0.
    if (!ReadExact(io, stream, title, kTitle.length)) return -1;
    const void* end = std::memchr(title, 0, kTitle.length);
    // A title that fills the field has no NUL behind it, so callers must go by the returned
    // length. "abc" followed by NULs gives 3.
    return end == nullptr
               ? kTitle.length
               : static_cast<std::int32_t>(static_cast<const std::uint8_t*>(end) - title);
}

}  // namespace Tessarine::Kernel::Codecs::Sct
