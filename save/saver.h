// The image saver behind fltSave.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

namespace Tessarine::Kernel::Codecs::Sct {

// Writes the request's 24-bit bitmap as a three-separation file without pad bytes. Every
// exit closes the stream, then releases the host's save preparation, then its own buffers.
// A request without its file name, stream operations, bitmap or save preparation, or whose
// bitmap's rows are too short for its width or have no row buffer to be fetched into, gives
// RESULT_INVALID_PARAMETER before the file is opened.
std::int32_t SctSave(const Interfaces::SAVEDISPATCH& request);

}  // namespace Tessarine::Kernel::Codecs::Sct
