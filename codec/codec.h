// The plug-in's one public class: the SCT codec as the host kernel sees it.
#pragma once

#include <cstdint>

#include "codec/status.h"
#include "host/export.h"
#include "host/kernel.h"

namespace Tessarine::Kernel::Codecs {

// Stateless: any number of calls, in any order, from any number of threads.
// Each entry point returns RESULT_INVALID_PARAMETER for a null record or one of another type.
class TESSARINE_SCT_API Codec : public Interfaces::DefaultCodec {
public:
    // INFODISPATCH: probe the header of the host's open stream.
    std::int32_t fltInfo(const Interfaces::DISPATCH* pDispatch) override;
    // LOADDISPATCH: decode the named file row by row into the host's callback.
    std::int32_t fltLoad(const Interfaces::DISPATCH* pDispatch) override;
    // SAVEDISPATCH: write a 24-bit bitmap as a three-separation file.
    std::int32_t fltSave(const Interfaces::DISPATCH* pDispatch) override;

    Codec();
};

}  // namespace Tessarine::Kernel::Codecs
