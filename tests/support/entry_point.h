// The entry point a request fixture hands its record to: its own, or another, which must refuse
// a record of the wrong type however real its fields.
#pragma once

#include <cstdint>

#include "codec/codec.h"

namespace SctTest {

using EntryPoint = std::int32_t (Tessarine::Kernel::Codecs::Codec::*)(
    const Tessarine::Kernel::Codecs::Interfaces::DISPATCH*);

}  // namespace SctTest
