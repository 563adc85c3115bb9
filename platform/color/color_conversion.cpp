// The stand-in colour engine: ink amounts (yellow, magenta, cyan, black) to blue, green, red
// and an opaque fourth byte, with a check of the parameter record a codec hands in. Its host
// may instead ask for the ink amounts themselves, or for sRGB through a CMYK profile.
#include "host/color_conversion.h"

#include <cstring>

#include "platform/color/engine_settings.h"
#include "platform/color/stand_in_engine.h"
// A build without LittleCMS (the WebAssembly one) has no managed mode: it fails ClrInit, and
// has no sRGB profile to give.
#if TESSARINE_WITH_LCMS
#include <lcms2.h>

#include "platform/color/managed_cmyk.h"
#endif

namespace Tessarine::ColorConversion {
namespace {

thread_local EngineSettings tSettings;

void CopyInks(const void*, const std::uint8_t* source, std::uint8_t* destination,
              std::size_t count) {
    std::memmove(destination, source, 4 * count);
}

#if TESSARINE_WITH_LCMS
void ConvertManaged(const void* context, const std::uint8_t* source, std::uint8_t* destination,
                    std::size_t count) {
    static_cast<const ManagedCmyk*>(context)->Convert(source, destination, count);
}
#endif

}  // namespace

void SetEngineSettings(const EngineSettings& settings) { tSettings = settings; }

EngineSettings GetEngineSettings() { return tSettings; }

bool CheckCmykProfile(const std::string& path, std::string& error) {
#if TESSARINE_WITH_LCMS
    return ManagedCmyk::For(path, error) != nullptr;
#else
    (void)path;
    error = "this build has no colour management";
    return false;
#endif
}

std::vector<std::uint8_t> SrgbProfileBytes() {
#if !TESSARINE_WITH_LCMS
    return {};
#else
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    if (profile == nullptr) return {};
    std::vector<std::uint8_t> bytes;
    cmsUInt32Number size = 0;
    if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
    }
    cmsCloseProfile(profile);
    return bytes;
#endif
}

std::int32_t ClrInit(ClrHandle* phClr, std::int32_t nMode, std::int32_t nReserved,
                     ClrParameters* pParameters) {
    const std::int32_t status = StandIn::Init(phClr, nMode, nReserved, pParameters);
    if (status != Kernel::Codecs::RESULT_OK) return status;
    auto* engine = static_cast<StandIn::Engine*>(*phClr);
    switch (tSettings.output) {
    case CmykOutput::Uncalibrated: break;
    case CmykOutput::Inks: engine->convert = CopyInks; break;
    case CmykOutput::Managed: {
#if TESSARINE_WITH_LCMS
        std::string error;
        auto transform = ManagedCmyk::For(tSettings.profile, error);
        if (transform == nullptr) {
            StandIn::Free(engine);
            *phClr = nullptr;
            return Kernel::Codecs::RESULT_OPEN_FAILED;
        }
        engine->convert = ConvertManaged;
        engine->context = transform.get();
        engine->owner = std::move(transform);
        break;
#else
        StandIn::Free(engine);
        *phClr = nullptr;
        return Kernel::Codecs::RESULT_OPEN_FAILED;
#endif
    }
    }
    return Kernel::Codecs::RESULT_OK;
}

std::int32_t ClrConvert(ClrHandle hClr, const std::uint8_t* pSource, std::uint8_t* pDestination,
                        std::int32_t nPixels, std::int32_t nRows, std::int32_t nReserved1,
                        std::int32_t nReserved2) {
    return StandIn::Convert(hClr, pSource, pDestination, nPixels, nRows, nReserved1, nReserved2);
}

std::int32_t ClrFree(ClrHandle hClr) { return StandIn::Free(hClr); }

}  // namespace Tessarine::ColorConversion
