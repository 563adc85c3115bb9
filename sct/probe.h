// The header probe behind fltInfo.
#pragma once

#include <cstdint>

#include "host/kernel.h"

namespace Tessarine::Kernel::Codecs::Sct {

// Checks the header of the host's open stream and fills the request's FILEINFO. Reads only
// header bytes and leaves the stream open. Returns RESULT_OK, RESULT_READ_FAILED or
// RESULT_BAD_FORMAT; on failure only BitsPerPixel may have been set. A request without its
// stream operations or FILEINFO gives RESULT_INVALID_PARAMETER, untouched.
std::int32_t SctInfo(const Interfaces::INFODISPATCH& request);

}  // namespace Tessarine::Kernel::Codecs::Sct
