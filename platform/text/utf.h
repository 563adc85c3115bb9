// UTF-8 and UTF-16 as this platform's hosts need them: command-line names in, file paths out.
// Names are bytes here, often not UTF-8, so the round trip through UTF-16 keeps every byte.
#pragma once

#include <string>
#include <string_view>

namespace Tessarine::Platform {

// A byte that is not part of a valid UTF-8 sequence (a stray, truncated, overlong, surrogate
// or out-of-range form) becomes the lone surrogate U+DC80 + byte. Valid UTF-8 never yields
// U+DC80..U+DCFF (it cannot encode surrogates), so every such unit stands for one byte.
std::u16string Utf8ToUtf16(std::string_view utf8);
// U+DC80..U+DCFF alone gives its byte back, so Utf16ToUtf8(Utf8ToUtf16(bytes)) == bytes for
// any bytes. Any other unpaired surrogate becomes "?", as the system's default character.
std::string Utf16ToUtf8(std::u16string_view utf16);
// For NUL-terminated names.
std::u16string_view Utf16View(const char16_t* text);

}  // namespace Tessarine::Platform
