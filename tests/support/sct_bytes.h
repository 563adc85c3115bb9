// SCT files built as bytes: a valid header to change one field of, and data areas. Used by the
// tests and the benchmark; it needs nothing of a test framework.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace SctTest {

using Bytes = std::vector<std::uint8_t>;

struct HeaderFields {
    std::string title = "test image";
    std::int32_t lines = 2;
    std::int32_t pixels = 3;
    std::uint8_t separations = 3;
    std::uint8_t units = 1;  // inches
    std::uint8_t mask0 = 0;
    std::uint8_t mask1 = 7;
    std::string heightUnits = "+.10000000E+01";  // sign and 13-character size text
    std::string widthUnits = "+.10000000E+01";
};

// A 2048-byte header; counts as "+" and the zero-padded 11-character text.
Bytes MakeHeader(const HeaderFields& fields);

// Overwrites bytes at offset (growing the buffer if needed).
void Put(Bytes& bytes, std::int64_t offset, std::string_view text);
void PutByte(Bytes& bytes, std::int64_t offset, std::uint8_t value);
// "+" and the count text of value, at a count field's offset.
void PutCount(Bytes& bytes, std::int64_t fieldOffset, std::int64_t value);

// Sample of separation `s` (0-based) of pixel i of line `line`.
using SampleFn = std::function<std::uint8_t(std::int32_t line, std::int32_t s, std::int32_t i)>;
// A distinctive default: every sample differs from its neighbours.
std::uint8_t DefaultSample(std::int32_t line, std::int32_t s, std::int32_t i);

// lines x separations runs of `pixels` samples, each followed by `pad` bytes of padValue.
Bytes MakeDataArea(std::int32_t lines, std::int32_t pixels, std::int32_t separations,
                   std::int32_t pad = 0, const SampleFn& sample = DefaultSample,
                   std::uint8_t padValue = 0xEE);

// Header and data area together.
Bytes MakeFile(const HeaderFields& fields, std::int32_t pad = 0,
               const SampleFn& sample = DefaultSample);

// UTF-16 of an ASCII/UTF-8 name, for pszFile.
std::u16string Name(std::string_view utf8);

}  // namespace SctTest
