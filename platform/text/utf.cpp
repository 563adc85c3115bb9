// UTF-8 and UTF-16 in both directions; bytes that are not UTF-8 travel as escapes.
#include "platform/text/utf.h"

#include "platform/text/utf_codec.h"

namespace Tessarine::Platform {
namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid sequence at utf8[i], or 0 if its lead byte starts none. Only the
// shortest form of a code point up to U+10FFFF that is not a surrogate counts as valid.
std::size_t SequenceAt(std::string_view utf8, std::size_t i, char32_t& code) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // Length and the range of the second byte, which rules out overlong forms, surrogates
    // and values past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0 || utf8.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(utf8[i + k]);
        if (k == 1 ? next < low || next > high : !IsContinuation(next)) return 0;
        code = code << 6 | (next & 0x3F);
    }
    return length;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string result;
    result.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            result.push_back(lead);
            ++i;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = SequenceAt(utf8, i, code);
        if (length == 0) {
            // Only the lead byte is escaped: decoding resumes at the next byte, so a valid
            // sequence after a broken one is still read as the character it is.
            result.push_back(static_cast<char16_t>(Utf::kEscapeBase + lead));
            ++i;
        } else if (code < 0x10000) {
            result.push_back(static_cast<char16_t>(code));
            i += length;
        } else {
            code -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
            i += length;
        }
    }
    return result;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string result;
    result.reserve(utf16.size());
    std::size_t i = 0;
    while (i < utf16.size()) {
        char bytes[4];
        const int count = Utf::NextUtf8(utf16, i, bytes);
        result.append(bytes, static_cast<std::size_t>(count));
    }
    return result;
}

std::u16string_view Utf16View(const char16_t* text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

}  // namespace Tessarine::Platform
