/*
 * Builds SCT files in memory from a few header fields and a sample function. Fields are written at
 * the offsets named in sct/layout.h into a zeroed block of fixed size, and the data area is
 * generated sample by sample and appended. The byte writers grow the buffer when a write ends past
 * it, so they also serve to patch a finished header.
 */
#include "tests/support/sct_bytes.h"

#include <cstdio>

#include "platform/text/utf.h"
#include "sct/layout.h"

namespace SctTest {

namespace Sct = Tessarine::Kernel::Codecs::Sct;

void Put(Bytes& bytes, std::int64_t offset, std::string_view text) {
    if (bytes.size() < offset + text.size()) bytes.resize(offset + text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(text[i]);
}

void PutByte(Bytes& bytes, std::int64_t offset, std::uint8_t value) {
    if (bytes.size() < static_cast<std::size_t>(offset) + 1) bytes.resize(offset + 1);
    bytes[offset] = value;
}

void PutCount(Bytes& bytes, std::int64_t fieldOffset, std::int64_t value) {
    char text[32];
    // The width of 11 includes a minus sign: 3 becomes "+00000000003" and -5 becomes
    // "+-0000000005", both 12 characters.
    std::snprintf(text, sizeof text, "+%011lld", static_cast<long long>(value));
    Put(bytes, fieldOffset, text);
}

Bytes MakeHeader(const HeaderFields& fields) {
    Bytes bytes(Sct::kHeaderSize, 0);
    Put(bytes, Sct::kTitle.offset, fields.title.substr(0, Sct::kTitle.length));
    Put(bytes, Sct::kSignature.offset, "CT");
    PutByte(bytes, Sct::kUnits.offset, fields.units);
    PutByte(bytes, Sct::kSeparationCount.offset, fields.separations);
    PutByte(bytes, Sct::kSeparationMask.offset, fields.mask0);
    PutByte(bytes, Sct::kSeparationMask.offset + 1, fields.mask1);
    Put(bytes, Sct::kHeightUnits.offset, fields.heightUnits);
    Put(bytes, Sct::kWidthUnits.offset, fields.widthUnits);
    PutCount(bytes, Sct::kLineCount.offset, fields.lines);
    PutCount(bytes, Sct::kPixelsPerLine.offset, fields.pixels);
    // A text that ran past the end would have grown the buffer; cutting it back keeps the data
    // area starting exactly at kHeaderSize in MakeFile.
    bytes.resize(Sct::kHeaderSize);
    return bytes;
}

std::uint8_t DefaultSample(std::int32_t line, std::int32_t s, std::int32_t i) {
    return static_cast<std::uint8_t>(line * 31 + s * 67 + i * 7 + 1);
}

Bytes MakeDataArea(std::int32_t lines, std::int32_t pixels, std::int32_t separations,
                   std::int32_t pad, const SampleFn& sample, std::uint8_t padValue) {
    Bytes bytes;
    // Widening lines first makes the whole product std::size_t. For 2 lines, 3 separations, 3
    // pixels and pad 1 it is 6 runs of 4, 24 bytes.
    bytes.reserve(static_cast<std::size_t>(lines) * separations * (pixels + pad));
    for (std::int32_t line = 0; line < lines; ++line)
        for (std::int32_t s = 0; s < separations; ++s) {
            for (std::int32_t i = 0; i < pixels; ++i) bytes.push_back(sample(line, s, i));
            for (std::int32_t p = 0; p < pad; ++p) bytes.push_back(padValue);
        }
    return bytes;
}

Bytes MakeFile(const HeaderFields& fields, std::int32_t pad, const SampleFn& sample) {
    Bytes bytes = MakeHeader(fields);
    const Bytes data = MakeDataArea(fields.lines, fields.pixels, fields.separations, pad, sample);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

std::u16string Name(std::string_view utf8) { return Tessarine::Platform::Utf8ToUtf16(utf8); }

}  // namespace SctTest
