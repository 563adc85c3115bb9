// UTF-8 and UTF-16 in both directions, replacing what cannot be converted.
#include "platform/text/utf.h"

#include "platform/text/utf_codec.h"

namespace Tessarine::Platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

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
        // Length and the range of the second byte, which rules out overlong forms,
        // surrogates and values past U+10FFFF.
        int length = 0;
        unsigned char low = 0x80, high = 0xBF;
        char32_t code = 0;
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
        ++i;
        if (length == 0) {
            result.push_back(kReplacement);
            continue;
        }
        // A broken sequence is replaced once; decoding resumes at the byte that broke it.
        bool complete = true;
        for (int k = 1; k < length; ++k) {
            const unsigned char next = i < utf8.size() ? static_cast<unsigned char>(utf8[i]) : 0;
            const bool valid =
                i < utf8.size() && (k == 1 ? next >= low && next <= high : IsContinuation(next));
            if (!valid) {
                complete = false;
                break;
            }
            code = code << 6 | (next & 0x3F);
            ++i;
        }
        if (!complete) {
            result.push_back(kReplacement);
        } else if (code < 0x10000) {
            result.push_back(static_cast<char16_t>(code));
        } else {
            code -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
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
        const int count = Utf::EncodeUtf8(Utf::NextFromUtf16(utf16, i), bytes);
        result.append(bytes, static_cast<std::size_t>(count));
    }
    return result;
}

std::u16string_view Utf16View(const char16_t* text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

}  // namespace Tessarine::Platform
