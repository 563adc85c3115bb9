// The image loader behind fltLoad.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

namespace Tessarine::Kernel::Codecs::Sct {

// Opens the named file, prepares the request's bitmap and hands every line to the row
// callback as one row. The stream is closed and every buffer released on every exit.
std::int32_t SctLoad(const Interfaces::LOADDISPATCH& request);

// Joins three separation runs into pixels: pixel i is s3[i], s2[i], s1[i].
void JoinSeparations(const std::uint8_t* s1, const std::uint8_t* s2, const std::uint8_t* s3,
                     std::uint8_t* pixelRow, std::size_t pixels);

}  // namespace Tessarine::Kernel::Codecs::Sct
