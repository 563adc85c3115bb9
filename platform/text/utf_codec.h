// Code point steps shared by the UTF conversions: one step of UTF-16 in, its UTF-8 bytes out,
// with the escaped bytes of a name that was not UTF-8 given back as they were.
#pragma once

#include <cstddef>
#include <string_view>

namespace Tessarine::Platform::Utf {

// A byte that does not decode as UTF-8 travels in UTF-16 as the lone low surrogate
// U+DC80 + byte. Bytes below 0x80 always decode, so U+DC80..U+DCFF cover every such byte.
inline constexpr char16_t kEscapeBase = 0xDC00;
inline constexpr char16_t kFirstEscape = 0xDC80;
inline constexpr char16_t kLastEscape = 0xDCFF;

// Writes the UTF-8 bytes of a code point (no surrogate, at most U+10FFFF); returns how many.
inline int EncodeUtf8(char32_t c, char (&out)[4]) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | c >> 6);
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | c >> 12);
        out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | c >> 18);
    out[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// The UTF-8 bytes of the code point at text[index], moving index past it; returns how many.
// A pair comes first: a high surrogate before U+DC80..U+DCFF is a character, not an escape.
// An escape gives its byte back; any other unpaired surrogate gives "?".
inline int NextUtf8(std::u16string_view text, std::size_t& index, char (&out)[4]) {
    const char16_t unit = text[index++];
    if (unit < 0xD800 || unit > 0xDFFF) return EncodeUtf8(unit, out);
    if (unit <= 0xDBFF && index < text.size()) {
        const char16_t low = text[index];
        if (low >= 0xDC00 && low <= 0xDFFF) {
            ++index;
            return EncodeUtf8(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (low - 0xDC00), out);
        }
    }
    out[0] =
        unit >= kFirstEscape && unit <= kLastEscape ? static_cast<char>(unit - kEscapeBase) : '?';
    return 1;
}

}  // namespace Tessarine::Platform::Utf
