// The colour engine as a build without LittleCMS makes it (the WebAssembly one): no managed
// mode, refused where a host asks for it, and the other modes as ever. This program compiles
// the engine's source itself, without the option.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "host/color_conversion.h"
#include "host/status.h"
#include "load/cmyk.h"
#include "platform/color/engine_settings.h"

namespace {

using namespace Tessarine::ColorConversion;
using Tessarine::Kernel::Codecs::RESULT_OK;
using Tessarine::Kernel::Codecs::RESULT_OPEN_FAILED;
namespace Sct = Tessarine::Kernel::Codecs::Sct;

struct Prepared {
    Sct::ConversionParameters parameters;
    Prepared() { EXPECT_EQ(Sct::PrepareConversion(parameters), RESULT_OK); }
};

TEST(ColorEngineWithoutLcms, RefusesTheManagedModeEvenWithAProfileItCouldUse) {
    std::string error;
    EXPECT_FALSE(CheckCmykProfile(kDefaultCmykProfile, error));
    EXPECT_EQ(error, "this build has no colour management");
    SetEngineSettings({CmykOutput::Managed, kDefaultCmykProfile});
    Prepared prepared;
    ClrHandle handle = &prepared;
    EXPECT_EQ(ClrInit(&handle, 2, 0, &prepared.parameters.record), RESULT_OPEN_FAILED);
    EXPECT_EQ(handle, nullptr);
    SetEngineSettings({});
}

TEST(ColorEngineWithoutLcms, KeepsTheInksAndTheFormula) {
    const std::array<std::uint8_t, 8> source = {225, 235, 245, 215, 0, 0, 0, 0};
    for (const CmykOutput output : {CmykOutput::Inks, CmykOutput::Uncalibrated}) {
        SetEngineSettings({output, {}});
        Prepared prepared;
        ClrHandle handle = nullptr;
        ASSERT_EQ(ClrInit(&handle, 2, 0, &prepared.parameters.record), RESULT_OK);
        std::array<std::uint8_t, 8> pixels{};
        ASSERT_EQ(ClrConvert(handle, source.data(), pixels.data(), 2, 1, 0, 0), RESULT_OK);
        if (output == CmykOutput::Inks) {
            EXPECT_EQ(pixels, source);
        } else {
            EXPECT_EQ(pixels[7], 255);  // the formula's opaque fourth byte
        }
        EXPECT_EQ(ClrFree(handle), RESULT_OK);
    }
    SetEngineSettings({});
}

}  // namespace
