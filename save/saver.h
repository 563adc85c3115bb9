// The image saver behind fltSave.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

namespace Tessarine::Kernel::Codecs::Sct {

// Writes the request's 24-bit bitmap as a three-separation file without pad bytes. Every
// exit closes the stream, then releases the host's save preparation, then its own buffers.
std::int32_t SctSave(const Interfaces::SAVEDISPATCH& request);

}  // namespace Tessarine::Kernel::Codecs::Sct
