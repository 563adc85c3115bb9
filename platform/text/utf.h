// UTF-8 and UTF-16 as this platform's hosts need them: command-line names in, file paths out.
#pragma once

#include <string>
#include <string_view>

namespace Tessarine::Platform {

// Malformed input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
// An unpaired surrogate becomes "?", as the system's default character.
std::string Utf16ToUtf8(std::u16string_view utf16);
// For NUL-terminated names.
std::u16string_view Utf16View(const char16_t* text);

}  // namespace Tessarine::Platform
