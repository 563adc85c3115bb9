// The default code page of this platform is UTF-8, and names are bytes: an escaped byte of a
// name that was not UTF-8 comes back as that byte.
#include "host/text_conversion.h"

#include <cstring>

#include "platform/text/utf.h"
#include "platform/text/utf_codec.h"

namespace Tessarine::Kernel::Text {

std::int32_t WideToDefaultCodePage(const char16_t* pszWide, char* pszNarrow,
                                   std::int32_t nCapacity) {
    if (pszWide == nullptr || pszNarrow == nullptr || nCapacity <= 0) return 0;
    const std::u16string_view wide = Platform::Utf16View(pszWide);
    const auto capacity = static_cast<std::size_t>(nCapacity);
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < wide.size()) {
        char bytes[4];
        const auto count = static_cast<std::size_t>(Platform::Utf::NextUtf8(wide, i, bytes));
        if (count > capacity - used) return 0;
        std::memcpy(pszNarrow + used, bytes, count);
        used += count;
    }
    if (used == capacity) return 0;  // no room for the NUL
    pszNarrow[used++] = '\0';
    return static_cast<std::int32_t>(used);
}

}  // namespace Tessarine::Kernel::Text
