// The system's conversion of wide-character text to 8-bit text in its default code page.
// Declaration only; the platform defines it.
#pragma once

#include <cstdint>

#include "host/export.h"

namespace Tessarine::Kernel::Text {

// Converts the NUL-terminated UTF-16 pszWide, its NUL included, into pszNarrow, which holds
// nCapacity bytes. A character the code page lacks becomes its default character, "?".
// Returns the bytes written, NUL included, or 0 when the result does not fit.
TESSARINE_KERNEL_API std::int32_t WideToDefaultCodePage(const char16_t* pszWide, char* pszNarrow,
                                                        std::int32_t nCapacity);

}  // namespace Tessarine::Kernel::Text
