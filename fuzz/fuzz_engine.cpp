// The colour engine the fuzz harnesses load with: it checks the record and every call the
// loader makes, copies pixels unchanged, and counts handles so a harness can see each one freed.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/harness.h"
#include "host/color_conversion.h"

namespace SctFuzz {

EngineCounts& Engine() {
    static EngineCounts counts;
    return counts;
}

namespace {

struct Handle {
    std::int32_t format;
};

std::vector<Handle*>& Handles() {
    static std::vector<Handle*> handles;
    return handles;
}

bool Live(void* handle) {
    const auto& handles = Handles();
    return std::find(handles.begin(), handles.end(), handle) != handles.end();
}

std::int32_t Int32At(const void* address, std::size_t offset) {
    std::int32_t value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(address) + offset, sizeof value);
    return value;
}

}  // namespace
}  // namespace SctFuzz

namespace Tessarine::ColorConversion {

std::int32_t ClrInit(ClrHandle* phClr, std::int32_t nMode, std::int32_t nReserved,
                     ClrParameters* pParameters) {
    using P = ClrParameters;
    FUZZ_CHECK(phClr != nullptr && pParameters != nullptr);
    FUZZ_CHECK(nMode == 2 && nReserved == 0);
    FUZZ_CHECK(pParameters->GetInt32(P::kOffsetSize) == 1600);
    FUZZ_CHECK(pParameters->GetInt32(P::kOffsetVersion) == 2);
    FUZZ_CHECK(pParameters->GetInt32(P::kOffsetSourceSpace) == 2);
    FUZZ_CHECK(pParameters->GetInt32(P::kOffsetSourceBits) == 8);
    const void* first = pParameters->GetAddress(P::kOffsetFirstBlock);
    const void* second = pParameters->GetAddress(P::kOffsetSecondBlock);
    FUZZ_CHECK(first != nullptr && second != nullptr);
    FUZZ_CHECK(SctFuzz::Int32At(first, 0) == 50);
    FUZZ_CHECK(SctFuzz::Int32At(second, 0) == 12 && SctFuzz::Int32At(second, 4) == 250 &&
               SctFuzz::Int32At(second, 8) == 1);
    auto* handle = new SctFuzz::Handle{250};
    SctFuzz::Handles().push_back(handle);
    *phClr = handle;
    auto& counts = SctFuzz::Engine();
    ++counts.inits;
    ++counts.live;
    return 1;
}

std::int32_t ClrConvert(ClrHandle hClr, const std::uint8_t* pSource, std::uint8_t* pDestination,
                        std::int32_t nPixels, std::int32_t nRows, std::int32_t nReserved1,
                        std::int32_t nReserved2) {
    FUZZ_CHECK(SctFuzz::Live(hClr));
    FUZZ_CHECK(nPixels >= 0 && nRows == 1 && nReserved1 == 0 && nReserved2 == 0);
    FUZZ_CHECK(pSource != nullptr && pDestination != nullptr);
    // Every source byte is read and every destination byte written, so AddressSanitizer
    // sees a row that is too short for the pixel count.
    std::memcpy(pDestination, pSource, 4 * static_cast<std::size_t>(nPixels));
    ++SctFuzz::Engine().converts;
    return 1;
}

std::int32_t ClrFree(ClrHandle hClr) {
    FUZZ_CHECK(SctFuzz::Live(hClr));
    auto& handles = SctFuzz::Handles();
    handles.erase(std::find(handles.begin(), handles.end(), hClr));
    delete static_cast<SctFuzz::Handle*>(hClr);
    auto& counts = SctFuzz::Engine();
    ++counts.frees;
    --counts.live;
    return 1;
}

}  // namespace Tessarine::ColorConversion
