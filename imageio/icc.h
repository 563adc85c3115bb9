// What an embedded ICC profile says of itself, read without a colour engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tessarine::ImageIo {

// The profile's description tag, as version 2 (ASCII) or version 4 (UTF-16, here in UTF-8;
// a surrogate pair as "?") writes it; empty when there is none or the profile is malformed.
inline std::string IccDescription(const std::uint8_t* profile, std::size_t size) {
    const auto u32 = [profile](std::size_t at) {
        return std::uint32_t{profile[at]} << 24 | std::uint32_t{profile[at + 1]} << 16 |
               std::uint32_t{profile[at + 2]} << 8 | profile[at + 3];
    };
    const auto is = [profile](std::size_t at, const char* word) {
        for (std::size_t i = 0; i < 4; ++i)
            if (profile[at + i] != static_cast<std::uint8_t>(word[i])) return false;
        return true;
    };
    if (profile == nullptr || size < 132) return "";
    const std::uint64_t tags = u32(128);
    if (tags > (size - 132) / 12) return "";
    for (std::size_t i = 0; i < tags; ++i) {
        const std::size_t entry = 132 + 12 * i;
        if (!is(entry, "desc")) continue;
        const std::uint64_t at = u32(entry + 4), length = u32(entry + 8);
        if (at > size || length > size - at || length < 12) return "";
        std::string text;
        if (is(at, "desc")) {
            const std::uint64_t count = u32(at + 8);
            if (count > length - 12) return "";
            for (std::size_t k = 0; k < count && profile[at + 12 + k] != 0; ++k)
                text.push_back(static_cast<char>(profile[at + 12 + k]));
        } else if (is(at, "mluc") && length >= 28) {
            // The first record: language, country, length, offset from the tag.
            const std::uint64_t bytes = u32(at + 20), from = u32(at + 24);
            if (from > length || bytes > length - from) return "";
            for (std::size_t k = 0; k + 1 < bytes; k += 2) {
                const unsigned unit =
                    unsigned{profile[at + from + k]} << 8 | profile[at + from + k + 1];
                if (unit == 0) break;
                if (unit < 0x80) {
                    text.push_back(static_cast<char>(unit));
                } else if (unit < 0x800) {
                    text.push_back(static_cast<char>(0xC0 | unit >> 6));
                    text.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
                } else if (unit < 0xD800 || unit > 0xDFFF) {
                    text.push_back(static_cast<char>(0xE0 | unit >> 12));
                    text.push_back(static_cast<char>(0x80 | (unit >> 6 & 0x3F)));
                    text.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
                } else if (unit < 0xDC00) {
                    text.push_back('?');
                }
            }
        }
        return text;
    }
    return "";
}

}  // namespace Tessarine::ImageIo
