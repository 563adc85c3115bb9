// The image saver behind fltSave.
#pragma once

#include <cstdint>

#include "host/kernel.h"

namespace Tessarine::Kernel::Codecs::Sct {

// Writes the request's 24-bit bitmap as a three-separation file without pad bytes. Every
// exit closes the stream, then releases the host's save preparation, then its own buffers.
std::int32_t SctSave(const Interfaces::SAVEDISPATCH& request);

// Splits 24-bit pixels into the line's runs: byte 3i + 2, then 3i + 1, then 3i of each pixel.
void SplitPixels(const std::uint8_t* pixels, std::uint8_t* first, std::uint8_t* second,
                 std::uint8_t* third, std::size_t count);

}  // namespace Tessarine::Kernel::Codecs::Sct
