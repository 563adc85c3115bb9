// The image saver behind fltSave.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

namespace Tessarine::Kernel::Codecs::Sct {

// Writes the request's 24-bit bitmap as a three-separation file without pad bytes. Every
// exit closes the stream, then releases the host's save preparation, then its own buffers.
std::int32_t SctSave(const Interfaces::SAVEDISPATCH& request);

// Splits count 24-bit pixels by byte: byte 3i of pixel i goes to first[i], 3i + 1 to
// second[i], 3i + 2 to third[i].
void SplitPixels(const std::uint8_t* pixels, std::uint8_t* first, std::uint8_t* second,
                 std::uint8_t* third, std::size_t count);

}  // namespace Tessarine::Kernel::Codecs::Sct
