/*
 * Narrows each host record to the type its entry point handles, then passes it to the matching Sct
 * function and returns that status unchanged.
 */
#include "codec/codec.h"

#include "load/loader.h"
#include "save/saver.h"
#include "sct/probe.h"

namespace Tessarine::Kernel::Codecs {

using namespace Interfaces;

std::int32_t Codec::fltInfo(const DISPATCH* pDispatch) {
    // The pointer cast yields null for a null record as well as a mismatched one, so one test
    // covers both.
    const auto* request = dynamic_cast<const INFODISPATCH*>(pDispatch);
    if (request == nullptr) return RESULT_INVALID_PARAMETER;
    return Sct::SctInfo(*request);
}

std::int32_t Codec::fltLoad(const DISPATCH* pDispatch) {
    const auto* request = dynamic_cast<const LOADDISPATCH*>(pDispatch);
    if (request == nullptr) return RESULT_INVALID_PARAMETER;
    return Sct::SctLoad(*request);
}

std::int32_t Codec::fltSave(const DISPATCH* pDispatch) {
    const auto* request = dynamic_cast<const SAVEDISPATCH*>(pDispatch);
    if (request == nullptr) return RESULT_INVALID_PARAMETER;
    return Sct::SctSave(*request);
}

Codec::Codec() : DefaultCodec() {}

}  // namespace Tessarine::Kernel::Codecs
