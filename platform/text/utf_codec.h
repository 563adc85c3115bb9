// Code point steps shared by the UTF conversions: one UTF-16 code point in, UTF-8 bytes out.
#pragma once

#include <cstddef>
#include <string_view>

namespace Tessarine::Platform::Utf {

// The code point at text[index], moving index past it; an unpaired surrogate gives "?".
inline char32_t NextFromUtf16(std::u16string_view text, std::size_t& index) {
    const char32_t unit = text[index++];
    if (unit < 0xD800 || unit > 0xDFFF) return unit;
    if (unit <= 0xDBFF && index < text.size()) {
        const char32_t low = text[index];
        if (low >= 0xDC00 && low <= 0xDFFF) {
            ++index;
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return U'?';
}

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

}  // namespace Tessarine::Platform::Utf
