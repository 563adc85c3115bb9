// The image loader behind fltLoad.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

namespace Tessarine::Kernel::Codecs::Sct {

// Opens the named file, prepares the request's bitmap and hands every line to the row
// callback as one row. The stream is closed and every buffer released on every exit. A request
// without its file name, stream operations, bitmap or row callback gives
// RESULT_INVALID_PARAMETER before any host call.
std::int32_t SctLoad(const Interfaces::LOADDISPATCH& request);

}  // namespace Tessarine::Kernel::Codecs::Sct
