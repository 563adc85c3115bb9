/*
 * Takes four-separation lines from raw samples to converted pixels. PrepareConversion must succeed
 * first, since it fills the record that Start passes to ClrInit; ConvertLine then uses the handle
 * Start kept, once per line, until End frees it. The loader prepares the record at every depth but
 * starts the engine only at 32 bits, so End has to accept an engine that never started.
 */
#include "load/cmyk.h"

#include <new>

#include "host/status.h"
#include "kernels/line_kernels.h"
#include "sct/layout.h"

namespace Tessarine::Kernel::Codecs::Sct {

using namespace ColorConversion;

std::int32_t PrepareConversion(ConversionParameters& parameters) {
    auto& record = parameters.record;
    record.SetInt32(ClrParameters::kOffsetSize, static_cast<std::int32_t>(ClrParameters::kSize));
    record.SetInt32(ClrParameters::kOffsetVersion, ClrParameters::kVersion);
    record.SetInt32(ClrParameters::kOffsetSourceSpace, ClrParameters::kSourceSpace);
    record.SetInt32(ClrParameters::kOffsetSourceBits, ClrParameters::kSourceBits);

    parameters.first.reset(new (std::nothrow) ClrFirstBlock());
    if (!parameters.first) return RESULT_NO_MEMORY;
    parameters.first->nValue = ClrFirstBlock::kValue;
    // The record gets a bare address; ownership stays with the unique_ptr.
    record.SetAddress(ClrParameters::kOffsetFirstBlock, parameters.first.get());

    parameters.second.reset(new (std::nothrow) ClrSecondBlock());
    if (!parameters.second) return RESULT_NO_MEMORY;
    parameters.second->nStructSize = static_cast<std::int32_t>(sizeof(ClrSecondBlock));
    parameters.second->nFormat = kFormatNumber;
    parameters.second->nValue = ClrSecondBlock::kValue;
    record.SetAddress(ClrParameters::kOffsetSecondBlock, parameters.second.get());
    return RESULT_OK;
}

std::int32_t ColorEngine::Start(ConversionParameters& parameters) {
    ClrHandle handle = nullptr;
    const std::int32_t status = ClrInit(&handle, kClrInitMode, 0, &parameters.record);
    if (status != RESULT_OK) return status;
    // Stored only after success, so a failed start leaves End with nothing to free.
    handle_ = handle;
    started_ = true;
    return RESULT_OK;
}

std::int32_t ColorEngine::ConvertLine(const std::uint8_t* const separations[4],
                                      std::uint8_t* cmykRow, std::uint8_t* pixelRow,
                                      std::int32_t pixels) {
    // Samples 10, 20, 30, 40 from separations[0] to [3] become 225, 235, 245, 215.
    LineKernels::InvertInterleave4(separations[2], separations[1], separations[0], separations[3],
                                   cmykRow, static_cast<std::size_t>(pixels));
    return ClrConvert(handle_, cmykRow, pixelRow, pixels, 1, 0, 0);
}

void ColorEngine::End() {
    if (!started_) return;
    // Cleared before ClrFree, so if that raises, the destructor's End won't free the handle again.
    started_ = false;
    ClrFree(handle_);
}

}  // namespace Tessarine::Kernel::Codecs::Sct
